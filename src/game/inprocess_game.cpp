#include "game/inprocess_game.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/failure.h"

InProcessGame::InProcessGame(std::shared_ptr<const World> world, GameSeed seed)
    : world_(std::move(world)),
      output_([this](const char* bytes, std::size_t count) { receiveOutput(bytes, count); }),
      input_([this](char* into, std::size_t capacity) { return supplyInput(into, capacity); }),
      random_(seed.a, seed.b),
      sequence_(*world_, clock_, output_, input_, random_, DisplayMode::Text, [this] {
          GameHooks hooks;
          hooks.writeLine = [this](const std::string& line) { resultLines_ += line; };
          // After the last run the queue is empty: the loop in step() stops.
          hooks.finished = [this] { over_ = true; };
          return hooks;
      }()) {
    sequence_.startRuns();
}

void InProcessGame::receiveOutput(const char* bytes, std::size_t count) {
    if (count == 0) return;
    // Every message is flushed on its own, so a message starts only at the
    // start of a flushed piece that follows a ";".
    if (atMessageStart_ && bytes[0] == 'T') telemetrySent_ = true;
    atMessageStart_ = bytes[count - 1] == ';';
    pending_.append(bytes, count);
}

Received InProcessGame::supplyInput(char* into, std::size_t capacity) {
    const std::size_t available = inputBytes_.size() - inputRead_;
    if (available == 0) return {ReceiveStatus::NothingYet, 0};
    const std::size_t count = std::min(available, capacity);
    std::memcpy(into, inputBytes_.data() + inputRead_, count);
    inputRead_ += count;
    if (inputRead_ == inputBytes_.size()) {
        inputBytes_.clear();
        inputRead_ = 0;
    }
    return {ReceiveStatus::Data, count};
}

bool InProcessGame::handOutTelemetry(std::string& out) {
    std::size_t start = 0;
    while (start < pending_.size()) {
        const std::size_t end = pending_.find(';', start);
        if (end == std::string::npos) return false;
        if (pending_[start] == 'T') {
            out.append(pending_, 0, end + 1);
            pending_.erase(0, end + 1);
            ++telemetryCount_;
            return true;
        }
        start = end + 1;
    }
    return false;
}

void InProcessGame::step(std::string_view commands, std::string& out) {
    if (telemetryCount_ == 0 && !commands.empty()) {
        raise(ErrorKind::Fail, "answer before the first telemetry");
    }
    if (!commands.empty() && commands.back() != ';') raise(ErrorKind::Fail, "answer not ended by \";\"");
    if (commands.find(";;") != std::string_view::npos || (!commands.empty() && commands.front() == ';')) {
        raise(ErrorKind::Fail, "empty command in answer");
    }
    if (telemetryCount_ > 0 && !over_) {
        inputBytes_.append(commands);
        inputBytes_ += ';';
    }
    // A "T" already waiting (two in one event step) is handed out first.
    if (handOutTelemetry(out)) return;
    try {
        while (!over_) {
            const EventQueue& queue = sequence_.queue();
            // Every run queues either the next run or the end of the game.
            if (queue.empty()) raise(ErrorKind::Fail, "event queue ran empty");
            clock_.now_ = std::max(clock_.now_, queue.earliest().due);
            telemetrySent_ = false;
            sequence_.runDueEvents();
            if (telemetrySent_ && handOutTelemetry(out)) return;
        }
    } catch (...) {
        // What the game sent before the failure is still handed out.
        over_ = true;
        throw;
    }
    out += pending_;
    pending_.clear();
}

std::string InProcessGame::takeResultLines() { return std::exchange(resultLines_, {}); }
