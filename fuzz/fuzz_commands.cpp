// Any byte stream from a controller, cut into receives at places the input
// chooses, through repeated polls until the stream ends. The result must
// match a byte-at-a-time reading of the same stream that knows nothing of
// receives: the controls after every poll, and the failure that ends it
// (the first bogus or illegal command, otherwise "EOF").

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "protocol/commands.h"

namespace {

struct Expected {
    std::vector<ControlState> afterPoll;  // controls at the end of each poll
    std::string failure;                  // message of the failure that ends the stream
    ControlState atFailure;               // controls when it is raised
};

int clampStep(int value, int step, int low, int high) {
    const int next = value + step;
    return next < low ? low : next > high ? high : next;
}

// The stream read in one piece. Every poll before the last ends at an empty
// command; the last one ends when the bytes run out.
Expected readWhole(std::string_view stream) {
    Expected expected;
    ControlState control;
    std::string command;
    for (const char c : stream) {
        if (c != ';') {
            if (command.size() == 4) {
                expected.failure = "bogus command exceeds max length";
                expected.atFailure = control;
                return expected;
            }
            command += c;
            continue;
        }
        int accel = 0;
        int turn = 0;
        bool legal = true;
        if (command == "a" || command == "al" || command == "ar") accel = 1;
        if (command == "b" || command == "bl" || command == "br") accel = -1;
        if (command == "l" || command == "al" || command == "bl") turn = 1;
        if (command == "r" || command == "ar" || command == "br") turn = -1;
        if (command.empty()) {
            expected.afterPoll.push_back(control);
        } else if (accel == 0 && turn == 0) {
            legal = false;
        }
        if (!legal) {
            expected.failure = "illegal command \"" + command + "\"";
            expected.atFailure = control;
            return expected;
        }
        control.accel = clampStep(control.accel, accel, -1, 1);
        control.turn = clampStep(control.turn, turn, -2, 2);
        command.clear();
    }
    // The poll that finds nothing more, and the one that meets the end.
    expected.afterPoll.push_back(control);
    expected.failure = "EOF";
    expected.atFailure = control;
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte seeds the sizes of the receives.
    unsigned cut = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t offset = 0;
    bool quietPollDone = false;
    InputBuffer input([&](char* into, std::size_t capacity) {
        if (capacity > kReceiveChunk) __builtin_trap();
        if (offset == stream.size()) {
            // Once nothing-yet, then the end of the stream.
            return Received{std::exchange(quietPollDone, true) ? ReceiveStatus::EndOfStream : ReceiveStatus::NothingYet,
                            0};
        }
        cut = cut * 1103515245u + 12345u;
        std::size_t n = 1 + (cut >> 16) % 1500;
        if (n > capacity) n = capacity;
        if (n > stream.size() - offset) n = stream.size() - offset;
        std::memcpy(into, stream.data() + offset, n);
        offset += n;
        return Received{ReceiveStatus::Data, n};
    });

    const Expected expected = readWhole(stream);
    ControlState control;
    std::size_t polls = 0;
    try {
        for (;;) {
            pollCommands(input, control);
            if (polls >= expected.afterPoll.size()) __builtin_trap();
            const ControlState& want = expected.afterPoll[polls];
            if (control.accel != want.accel || control.turn != want.turn) __builtin_trap();
            ++polls;
        }
    } catch (const Failure& f) {
        if (f.kind() != ErrorKind::Fail || f.message() != expected.failure) __builtin_trap();
        if (control.accel != expected.atFailure.accel || control.turn != expected.atFailure.turn) __builtin_trap();
    }
    return 0;
}
