#include "game_time.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>

#include "protocol/message_reader.h"

std::vector<std::int64_t> gameTimesMs(const std::vector<RecordedMessage>& serverMessages) {
    std::vector<std::int64_t> times;
    times.reserve(serverMessages.size());
    std::int64_t now = 0;
    std::int64_t runStart = -1;  // -1: between runs
    for (const RecordedMessage& m : serverMessages) {
        wire::Message parsed;
        try {
            parsed = wire::parseMessage(m.bytes);
        } catch (const wire::ProtocolError& e) {
            throw std::runtime_error("unreadable message \"" + m.bytes + "\": " + e.what());
        }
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
            if (runStart < 0) runStart = now + kPauseBeforeRunMs;
            now = std::max(now, runStart + stamp);
        }
        times.push_back(now);
        if (std::holds_alternative<wire::RunEndMessage>(parsed)) runStart = -1;
    }
    return times;
}
