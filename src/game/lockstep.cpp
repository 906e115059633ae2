/*
 * Matches the answers counted in the controller's bytes with telemetry in the order sent. Bytes
 * are counted once, as they arrive from the source or the waiter; the waiter's then queue until
 * receive() hands them on. awaitAnswers() reads ahead until no telemetry earlier than the poll is
 * open, or a fault or the end of the stream makes waiting pointless.
 */
#include "game/lockstep.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/failure.h"

void AnswerCounter::scan(const char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count && !faulty_; ++i) {
        const char c = bytes[i];
        if (c == ';') {
            if (length_ == 0) {
                ++answers_;
            } else {
                // Validity is all that matters here: the poll applies it.
                ControlState scratch;
                faulty_ = !applyCommand(std::string_view(command_, length_), scratch);
            }
            length_ = 0;
        } else if (length_ == sizeof command_) {
            faulty_ = true;  // the poll raises "bogus command exceeds max length" here
        } else {
            command_[length_++] = c;
        }
    }
}

Lockstep::Lockstep(Receiver source, Waiter wait) : source_(std::move(source)), wait_(std::move(wait)) {}

Received Lockstep::receive(char* into, std::size_t capacity) {
    // readAhead() has counted these bytes, so they are not counted again. They go before the end
    // check because the stream may have ended behind them.
    if (!ahead_.empty()) return {ReceiveStatus::Data, ahead_.take(into, capacity)};
    if (ended_) return {ReceiveStatus::EndOfStream, 0};
    const Received received = source_(into, capacity);
    if (received.status == ReceiveStatus::Data) count(into, received.count);
    if (received.status == ReceiveStatus::EndOfStream) ended_ = true;
    return received;
}

void Lockstep::telemetrySent(const TelemetryMark& mark) {
    if (counter_.answers() > answersUsed_) {
        ++answersUsed_;  // answered before it was sent
    } else {
        unanswered_.push_back(mark);
    }
}

std::optional<TelemetryMark> Lockstep::awaited(Time pollDue) const {
    if (ended_ || counter_.faulty() || unanswered_.empty()) return std::nullopt;
    // Marks are in the order sent, so the front is the earliest. One due at 100 lets a poll due at
    // 100 run but holds one due at 110.
    if (unanswered_.front().due >= pollDue) return std::nullopt;
    return unanswered_.front();
}

void Lockstep::awaitAnswers(Time pollDue) {
    while (const auto mark = awaited(pollDue)) readAhead(*mark);
}

void Lockstep::readAhead(const TelemetryMark& awaited) {
    char chunk[kReceiveChunk];
    const Received received = wait_(awaited, chunk, kReceiveChunk);
    if (received.status == ReceiveStatus::Data && received.count > 0) {
        ahead_.append(std::string_view(chunk, received.count));
        if (ahead_.size() > kReadAheadLimit) {
            raise(ErrorKind::Fail, "more than " + std::to_string(kReadAheadLimit) + " bytes read ahead of the game");
        }
        count(chunk, received.count);
    }
    if (received.status == ReceiveStatus::EndOfStream) ended_ = true;
}

// Surplus answers stay unused for telemetrySent() to match: with two marks open, 4 answers used
// and 7 counted, both marks go, answersUsed_ becomes 6 and the seventh answers the next telemetry.
void Lockstep::count(const char* bytes, std::size_t n) {
    counter_.scan(bytes, n);
    while (!unanswered_.empty() && counter_.answers() > answersUsed_) {
        unanswered_.pop_front();
        ++answersUsed_;
    }
}
