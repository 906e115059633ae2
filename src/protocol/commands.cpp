/*
 * Cuts the controller's bytes into commands and lets each one step the vehicle's two controls.
 * pollCommands alternates nextCommand and applyCommand until it gets an empty view; InputBuffer
 * receives more only once its buffered bytes hold no complete command. A returned view points into
 * that buffer, so it must be applied before the next call moves the bytes.
 */
#include "protocol/commands.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/failure.h"

namespace {

// Bytes a command may have before its ";". An unfinished command waiting
// for more input is never longer, so the buffer holds it plus one receive.
constexpr std::size_t kLongestCommand = 4;

// Steps stop at the ends of the range: from -1, three "a" commands give 0, 1 and again 1.
AccelState accelUp(AccelState accel) { return std::min(accel + 1, 1); }
AccelState accelDown(AccelState accel) { return std::max(accel - 1, -1); }
TurnState turnLeft(TurnState turn) { return std::min(turn + 1, 2); }
TurnState turnRight(TurnState turn) { return std::max(turn - 1, -2); }

}  // namespace

InputBuffer::InputBuffer(Receiver receive)
    : receive_(std::move(receive)), bytes_(kLongestCommand + kReceiveChunk) {}

std::string_view InputBuffer::nextCommand() {
    for (;;) {
        std::size_t i = start_;
        std::size_t n = count_;
        std::size_t len = 0;
        while (n > 0) {
            if (bytes_[i] == ';') {
                const std::string_view command(bytes_.data() + start_, len);
                start_ = i + 1;
                count_ = n - 1;
                return command;
            }
            // Tested after the ";", so "abcd;" still passes with len 4, while the "e" of "abcde"
            // is a fifth byte and raises.
            if (len > 3) {
                raise(ErrorKind::Fail, "bogus command exceeds max length",
                      "\"" + std::string(bytes_.data() + start_, len + 1) + "\"");
            }
            ++i;
            --n;
            ++len;
        }

        // Every unconsumed byte belongs to the unfinished command (len of
        // them, at most kLongestCommand): move it to the front and receive
        // behind it, then scan it again from its first byte.
        std::memmove(bytes_.data(), bytes_.data() + start_, len);
        // Set before receiving, so that a return on NothingYet keeps the unfinished command for
        // the next call.
        start_ = 0;
        count_ = len;
        const Received received = receive_(bytes_.data() + len, kReceiveChunk);
        switch (received.status) {
            case ReceiveStatus::NothingYet:
                return {};
            // Complete commands that arrived before the close have been handed out by now; an
            // unfinished one is dropped.
            case ReceiveStatus::EndOfStream:
                raise(ErrorKind::Fail, "EOF", "the controller closed the connection");
            case ReceiveStatus::Data:
                count_ = len + received.count;
                break;
        }
    }
}

bool applyCommand(std::string_view command, ControlState& control) {
    if (command == "a") {
        control.accel = accelUp(control.accel);
    } else if (command == "l") {
        control.turn = turnLeft(control.turn);
    } else if (command == "al") {
        control = {turnLeft(control.turn), accelUp(control.accel)};
    } else if (command == "bl") {
        control = {turnLeft(control.turn), accelDown(control.accel)};
    } else if (command == "br") {
        control = {turnRight(control.turn), accelDown(control.accel)};
    } else if (command == "ar") {
        control = {turnRight(control.turn), accelUp(control.accel)};
    } else if (command == "r") {
        control.turn = turnRight(control.turn);
    } else if (command == "b") {
        control.accel = accelDown(control.accel);
    } else {
        return false;
    }
    return true;
}

void pollCommands(InputBuffer& input, ControlState& control) {
    for (;;) {
        const std::string_view command = input.nextCommand();
        // With "a;;l;" this poll applies "a" and stops at the empty command; "l;" stays buffered
        // for the next poll.
        if (command.empty()) return;
        if (!applyCommand(command, control)) {
            raise(ErrorKind::Fail, "illegal command \"" + std::string(command) + "\"");
        }
    }
}
