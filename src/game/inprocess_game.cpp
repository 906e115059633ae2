#include "game/inprocess_game.h"

#include <algorithm>
#include <utility>

#include "base/failure.h"

InProcessGame::InProcessGame(std::shared_ptr<const World> world, SeedPair seed,
                             std::shared_ptr<const MapIndexes> indexes)
    : world_(std::move(world)),
      output_([this](const char* bytes, std::size_t count) { pending_.append(bytes, count); }),
      lockstep_([this](char* into, std::size_t capacity) { return supplyInput(into, capacity); },
                [this](const TelemetryMark& awaited, char* into, std::size_t capacity) {
                    const Received received = supplyInput(into, capacity);
                    // Every "T" handed out is answered before the next step,
                    // so a poll never waits for one that has not been.
                    if (received.status == ReceiveStatus::NothingYet) {
                        raise(ErrorKind::Fail, "in-process game: a poll waits for the answer to T " +
                                                   std::to_string(toMillis(awaited.elapsed)) + " of run " +
                                                   std::to_string(awaited.run) + ", never handed out");
                    }
                    return received;
                }),
      input_([this](char* into, std::size_t capacity) { return lockstep_.receive(into, capacity); }),
      random_(seed),
      sequence_(*world_, clock_, output_, input_, random_, DisplayMode::Text, [this] {
          GameHooks hooks;
          hooks.writeLine = [this](const std::string& line) { resultLines_ += line; };
          // After the last run the queue is empty: step() stops.
          hooks.finished = [this] { over_ = true; };
          return hooks;
      }(), std::move(indexes)) {
    sequence_.useLockstep(lockstep_);
    sequence_.startRuns();
}

Received InProcessGame::supplyInput(char* into, std::size_t capacity) {
    if (answers_.empty()) return {ReceiveStatus::NothingYet, 0};
    return {ReceiveStatus::Data, answers_.take(into, capacity)};
}

bool InProcessGame::handOutTelemetry(std::string& out) {
    // Messages are printable ASCII ended by ";": one starts after each ";".
    std::size_t start = pendingScanned_;
    while (start < pending_.size()) {
        const std::size_t end = pending_.find(';', start);
        if (end == std::string::npos) break;
        if (pending_[start] == 'T') {
            out.append(pending_, 0, end + 1);
            pending_.erase(0, end + 1);
            pendingScanned_ = 0;
            ++telemetryCount_;
            return true;
        }
        start = end + 1;
    }
    pendingScanned_ = start;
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
        answers_.append(commands);
        answers_.append(';');
    }
    // A "T" already waiting (two in one event step) is handed out first.
    if (handOutTelemetry(out)) return;
    try {
        while (!over_) {
            // Every run queues either the next run or the end of the game.
            if (sequence_.queue().empty()) raise(ErrorKind::Fail, "event queue ran empty");
            runVirtualStep(sequence_.queue(), clock_, [this] { sequence_.runDueEvents(); });
            if (handOutTelemetry(out)) return;
        }
    } catch (...) {
        // What the game sent before the failure is handed out by the next calls.
        over_ = true;
        throw;
    }
    out += pending_;
    pending_.clear();
}

std::string InProcessGame::takeResultLines() { return std::exchange(resultLines_, {}); }
