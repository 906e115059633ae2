#pragma once
// Lockstep play: game time waits for the controller instead of running on a
// clock. Before each command poll the game waits until every telemetry
// message sent at an earlier game time than the poll has been answered. An
// answer is the controller's commands for that telemetry followed by one
// empty command ";", so the answers are counted in the controller's byte
// stream, one per empty command, however the polls consume it. The empty
// command also ends a poll, which makes a lockstep answer a valid real-time
// answer: the poll then reads what has arrived exactly as in real time.
//
// Lockstep sits between the controller's bytes and the InputBuffer: it reads
// ahead while waiting, counts every byte that passes, and hands the bytes
// on unchanged. How to wait (a socket and the wall clock, or anything else)
// is the owner's: the Waiter, a receive that may wait.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "base/time.h"
#include "game/byte_backlog.h"
#include "protocol/commands.h"

// One telemetry message the game has sent.
struct TelemetryMark {
    std::int32_t run = 0;  // the run's number, from 1
    Time elapsed = 0;      // its time stamp: run time
    Time due = 0;          // the game time it was sent at
};

// Counts the answers in a byte stream fed piece by piece: one per empty
// command. Also notes a fault that a poll will raise when it reaches it (a
// fifth byte before a ";", or a complete command that is none of the eight):
// the controller's later answers no longer matter then.
class AnswerCounter {
public:
    void scan(const char* bytes, std::size_t count);
    std::int64_t answers() const { return answers_; }
    bool faulty() const { return faulty_; }

private:
    char command_[4] = {};
    std::size_t length_ = 0;  // bytes of the unfinished command, at most 4
    std::int64_t answers_ = 0;
    bool faulty_ = false;
};

// The most bytes the game holds read ahead and not yet taken by a poll. A
// controller that sends more without the answer waited for ends the game as
// a bad command does: Fail, "more than 1048576 bytes read ahead of the
// game".
constexpr std::size_t kReadAheadLimit = std::size_t{1} << 20;

class Lockstep {
public:
    // Called while `awaited` is unanswered: one receive from the same
    // stream as the source that may wait for bytes. NothingYet only makes
    // the caller call again; the owner that gives up on the controller does
    // not return.
    using Waiter = std::function<Received(const TelemetryMark& awaited, char* into, std::size_t capacity)>;

    // `source` receives without waiting (as in real time), `wait` with.
    Lockstep(Receiver source, Waiter wait);

    // The InputBuffer's receiver: the bytes read ahead first, then the source.
    Received receive(char* into, std::size_t capacity);

    // The run sequence reports every telemetry message, in the order sent.
    void telemetrySent(const TelemetryMark& mark);

    // The earliest telemetry sent before `pollDue` and not answered yet;
    // nullopt when the poll due then may run: everything before it is
    // answered, or no answer can come any more (the stream has ended or
    // holds a fault, which the poll will meet as in real time).
    std::optional<TelemetryMark> awaited(Time pollDue) const;

    // Before the poll due at `pollDue`: waits and reads ahead until
    // awaited(pollDue) is nullopt. Raises Fail when the bytes read ahead
    // grow past kReadAheadLimit.
    void awaitAnswers(Time pollDue);

private:
    // One receive of the waiter into the read-ahead bytes.
    void readAhead(const TelemetryMark& awaited);
    void count(const char* bytes, std::size_t n);

    Receiver source_;
    Waiter wait_;
    AnswerCounter counter_;
    std::int64_t answersUsed_ = 0;      // answers matched to telemetry, or waiting for one
    std::deque<TelemetryMark> unanswered_;
    ByteBacklog ahead_;                 // read ahead, not yet handed on
    bool ended_ = false;                // the source has reported the end of its stream
};
