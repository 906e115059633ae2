#pragma once
// The controller's commands: 0 to 4 bytes ended by ";". Read without
// blocking at every poll; each command steps (never sets) the controls.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "sim/motion.h"

constexpr Time kCommandPollPeriod = fromMillis(50);
constexpr std::size_t kReceiveChunk = 1024;

enum class ReceiveStatus { Data, NothingYet, EndOfStream };

struct Received {
    ReceiveStatus status = ReceiveStatus::NothingYet;
    std::size_t count = 0;  // bytes written, 1 .. capacity, for Data
};

// One non-blocking receive into `into`, at most `capacity` bytes.
using Receiver = std::function<Received(char* into, std::size_t capacity)>;

class InputBuffer {
public:
    explicit InputBuffer(Receiver receive);

    // The next complete command without its ";", or an empty view when none
    // is complete right now (also for the empty command ";"). Raises Fail
    // "bogus command exceeds max length" at a fifth byte before any ";", and
    // Fail "EOF" when the controller has closed its side; where() holds the
    // five bytes, or "the controller closed the connection". The view is
    // valid until the next call.
    std::string_view nextCommand();

private:
    Receiver receive_;
    std::vector<char> bytes_;  // unconsumed bytes live at [start_, start_ + count_)
    std::size_t start_ = 0;
    std::size_t count_ = 0;
};

// Applies one command to the controls. Returns false for anything that is
// not one of "a", "b", "l", "r", "al", "ar", "bl", "br".
bool applyCommand(std::string_view command, ControlState& control);

// One poll: applies every complete command up to the first empty command or
// until nothing more has arrived; raises Fail "illegal command "<bytes>"".
void pollCommands(InputBuffer& input, ControlState& control);
