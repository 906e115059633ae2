/*
 * Computes the playback time of each server message in one pass, carrying the last time shown and
 * the start of the current run. Sums saturate, so extreme stamps cannot overflow.
 */
#include "game_time.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

#include "protocol/message_reader.h"
#include "replay_document.h"

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b alone picks the
    // limit.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    // An overflowing product has no zero factor, so equal signs mean it was too large.
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::vector<std::int64_t> gameTimesMs(const std::vector<RecordedMessage>& serverMessages) {
    std::vector<std::int64_t> times;
    times.reserve(serverMessages.size());
    std::int64_t now = 0;
    std::int64_t runStart = -1;  // -1: between runs
    for (const RecordedMessage& m : serverMessages) {
        const wire::Message parsed = parseRecordedMessage(m.bytes);
        std::int64_t stamp = 0;
        bool inRun = true;
        if (std::holds_alternative<wire::InitMessage>(parsed)) {
            inRun = false;
        } else if (const auto* t = std::get_if<wire::TelemetryMessage>(&parsed)) {
            stamp = t->timeMs;
        } else if (const auto* e = std::get_if<wire::EventMessage>(&parsed)) {
            stamp = e->timeMs;
        } else if (const auto* end = std::get_if<wire::RunEndMessage>(&parsed)) {
            stamp = end->timeMs;
        }
        if (inRun) {
            // The first message after the "I" or a run's end fixes the start: if that end was
            // shown at 1500, the run starts at 2500 and stamp 100 is shown at 2600.
            if (runStart < 0) runStart = saturatingAdd(now, kPauseBeforeRunMs);
            now = std::max(now, saturatingAdd(runStart, stamp));
        }
        times.push_back(now);
        if (std::holds_alternative<wire::RunEndMessage>(parsed)) runStart = -1;
    }
    return times;
}
