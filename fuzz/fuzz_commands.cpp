// Any byte stream from a controller, cut into receives at places the input
// chooses, through repeated polls: every outcome is either controls inside
// their ranges or a Failure of kind Fail.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/failure.h"
#include "protocol/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte seeds the sizes of the receives.
    unsigned cut = data[0];
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    std::size_t offset = 0;
    int quietPolls = 0;
    InputBuffer input([&](char* into, std::size_t capacity) {
        if (capacity > kReceiveChunk) __builtin_trap();
        if (offset == left) return Received{quietPolls++ < 2 ? ReceiveStatus::NothingYet : ReceiveStatus::EndOfStream, 0};
        cut = cut * 1103515245u + 12345u;
        std::size_t n = 1 + (cut >> 16) % 1500;
        if (n > capacity) n = capacity;
        if (n > left - offset) n = left - offset;
        std::memcpy(into, bytes + offset, n);
        offset += n;
        return Received{ReceiveStatus::Data, n};
    });
    ControlState control;
    try {
        for (int poll = 0; poll < 100000; ++poll) {
            pollCommands(input, control);
            if (control.accel < -1 || control.accel > 1 || control.turn < -2 || control.turn > 2) __builtin_trap();
        }
    } catch (const Failure& f) {
        if (f.kind() != ErrorKind::Fail) __builtin_trap();
    }
    return 0;
}
