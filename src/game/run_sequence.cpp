#include "game/run_sequence.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/failure.h"
#include "sim/behaviours.h"
#include "sim/physics_step.h"

namespace {

// The martians first decide together with the first physics step, then
// every kBehaviourPeriod: at run times 10, 60, 110 ... ms, never together
// with a telemetry message.
constexpr Time kFirstBehaviourDelay = fromMillis(10);

}  // namespace

RunSequence::RunSequence(const World& world, Clock& clock, OutputBuffer& output, InputBuffer& input,
                         RandomSource& random, DisplayMode mode, GameHooks hooks,
                         std::shared_ptr<const MapIndexes> indexes)
    : world_(world),
      clock_(clock),
      output_(output),
      input_(input),
      random_(random),
      mode_(mode),
      hooks_(std::move(hooks)),
      view_(makeViewEllipse(world.vehicleParams)),
      indexes_(indexes ? std::move(indexes)
                       : std::make_shared<const MapIndexes>(world.objects, MapIndexes::Texts::PerGame)),
      sweepIndexes_(indexes_->viewGrid) {}

void RunSequence::startRuns() {
    runCount_ = static_cast<std::int32_t>(world_.runs.size());
    sendInit(output_, world_);
    queue_.insert({clock_.now() + kInterRunDelay, EventAction::StartRun});
    prepareNextRun();
}

// Builds the next run's objects during the pause before it, so that its
// start (and with it the first telemetry message) is not delayed by the
// work, which grows with the number of objects. Building them depends on
// nothing that changes in the meantime. A run with an unknown behaviour
// name is left to its start, where building it fails.
void RunSequence::prepareNextRun() {
    nextRun_.reset();
    if (runCounter_ >= runCount_) return;
    const RunDesc& desc = world_.runs[static_cast<std::size_t>(runCounter_)];
    for (const EnemyDesc& enemy : desc.enemies) {
        if (!behaviourByName(enemy.behaviour)) return;
    }
    nextRun_.emplace(makeRun(world_, desc, indexes_->obstacles));
    if (indexes_->texts) return;
    // The texts of the objects its first telemetry will show, from a sweep
    // of a copy of the run (the run itself stays as made).
    Run start = *nextRun_;
    sensorSweep(start, view_, sweepIndexes_);
    objectTexts_.keepSeen(start);
}

void RunSequence::runDueEvents() {
    output_.hold();
    try {
        ::runDueEvents(queue_, clock_.now(), [this](const Event& event) { dispatch(event); });
    } catch (...) {
        output_.release();
        throw;
    }
    output_.release();
}

void RunSequence::runAhead() {
    aheadTime_ = clock_.now();
    ahead_ = true;
    // The kept messages wait in the hold until they leave.
    output_.hold();
    while (!queue_.empty() && queue_.earliest().action != EventAction::CommandPoll &&
           !waitsForKeptBytes(queue_.earliest())) {
        const Event event = queue_.removeEarliest();
        aheadTime_ = std::max(aheadTime_, event.due);
        try {
            dispatch(event);
        } catch (...) {
            keepHeldMessages();
            kept_.keepFailure(aheadTime_, std::current_exception());
            // The game ends with the failure: nothing after it may run.
            queue_.clear();
            break;
        }
        keepHeldMessages();
        // Kept output that is due goes first: the work ahead must not delay it.
        if (!kept_.empty() && clock_.now() >= kept_.firstDue()) break;
    }
    ahead_ = false;
}

// A telemetry message, or a run's start and its first one, is made only
// once the kept bytes have left, so the game holds at most one of these
// large messages at a time, as event by event.
bool RunSequence::waitsForKeptBytes(const Event& next) const {
    if (kept_.keptBytes() == 0) return false;
    return next.action == EventAction::Telemetry || next.action == EventAction::OneShotTelemetry ||
           next.action == EventAction::StartRun;
}

std::optional<Time> RunSequence::nextDue() const {
    if (!kept_.empty()) return kept_.firstDue();
    if (!queue_.empty()) return queue_.earliest().due;
    return std::nullopt;
}

void RunSequence::runDueEventsAhead() {
    const Time now = clock_.now();
    output_.hold();
    try {
        kept_.releaseDueBy(now, [this](KeptOutput::Piece piece) { emitKept(std::move(piece)); });
        // Events run only once every kept piece has left (they come after
        // all of them): then everything held leaves together at the end.
        ::runDueEvents(queue_, now, [this](const Event& event) { dispatch(event); });
    } catch (...) {
        dueBytes_ = 0;
        output_.release();
        throw;
    }
    if (kept_.empty()) {
        output_.release();
    } else {
        output_.releaseFirst(dueBytes_);
    }
    dueBytes_ = 0;
    runAhead();
}

// A kept piece leaves as its event would have left it: its bytes with the
// rest of the step's, a line after the bytes before it.
void RunSequence::emitKept(KeptOutput::Piece piece) {
    switch (piece.kind) {
        case KeptOutput::Kind::Bytes: dueBytes_ += piece.bytes; break;
        case KeptOutput::Kind::Line:
            output_.releaseFirst(dueBytes_);
            dueBytes_ = 0;
            hooks_.writeLine(std::string(piece.text));
            break;
        case KeptOutput::Kind::Finish:
            dueBytes_ = 0;
            finish();
            break;
        case KeptOutput::Kind::Failure: std::rethrow_exception(piece.failure);
    }
}

void RunSequence::writeLine(const std::string& line) {
    if (ahead_) {
        keepHeldMessages();
        kept_.keepLine(aheadTime_, line);
        return;
    }
    output_.release();
    hooks_.writeLine(line);
    output_.hold();
}

void RunSequence::finish() {
    if (ahead_) {
        keepHeldMessages();
        kept_.keepFinish(aheadTime_);
        return;
    }
    output_.release();
    hooks_.finished();
}

void RunSequence::keepHeldMessages() { kept_.keepBytes(aheadTime_, output_.heldSize() - kept_.keptBytes()); }

Time RunSequence::workTime() { return ahead_ ? aheadTime_ : clock_.now(); }

void RunSequence::dispatch(const Event& event) {
    switch (event.action) {
        case EventAction::StartRun: startRun(event.due); break;
        case EventAction::Telemetry: telemetry(event.due, true); break;
        case EventAction::OneShotTelemetry: telemetry(event.due, false); break;
        case EventAction::CommandPoll: commandPoll(event.due); break;
        case EventAction::BehaviourStep: behaviour(event.due); break;
        case EventAction::PhysicsStep: physics(event.due); break;
        case EventAction::TimeLimit: timeLimitReached(); break;
    }
}

// Runs at the scheduled start T0 of the next run: fresh run objects, the
// announcement, and the run's five events in this order (the order decides
// which of several simultaneous events runs first).
void RunSequence::startRun(Time t0) {
    runOver_ = false;
    runClock_ = t0;
    runStart_ = t0;
    ++runCounter_;
    queue_.clear();
    // The finished run is kept (in nextRun_) until the next preparation, so
    // that releasing it does not delay this start either.
    if (nextRun_) {
        std::swap(run_, nextRun_);
    } else {
        run_.emplace(makeRun(world_, world_.runs[static_cast<std::size_t>(runCounter_ - 1)], indexes_->obstacles));
    }
    if (mode_ == DisplayMode::Text) {
        writeLine("starting round\n");
    } else if (hooks_.runStarted) {
        hooks_.runStarted(*run_);
    }
    queue_.insert({t0, EventAction::Telemetry});
    queue_.insert({t0 + kCommandPollPeriod, EventAction::CommandPoll});
    queue_.insert({t0 + kFirstBehaviourDelay, EventAction::BehaviourStep});
    queue_.insert({t0 + kPhysicsPeriod, EventAction::PhysicsStep});
    queue_.insert({t0 + world_.timeLimit, EventAction::TimeLimit});
}

// A sensor sweep with the vehicle as it is now, then "T". The periodic one
// re-queues itself on its 100 ms grid; the one after a bounce does not.
void RunSequence::telemetry(Time scheduled, bool recurring) {
    if (runOver_) return;
    sensorSweep(*run_, view_, sweepIndexes_);
    if (indexes_->texts) {
        sendTelemetry(output_, scheduled - runStart_, *run_, *indexes_->texts);
    } else {
        sendTelemetry(output_, scheduled - runStart_, *run_, objectTexts_);
    }
    lastTelemetry_ = scheduled - runStart_;
    if (lockstep_) lockstep_->telemetrySent({runCounter_, lastTelemetry_, scheduled});
    if (recurring) queue_.insert({scheduled + kTelemetryPeriod, EventAction::Telemetry});
}

// A failure of the poll (a bad command, the end of the stream) carries
// where it happened: the poll's run time and the latest telemetry before it.
void RunSequence::commandPoll(Time scheduled) {
    if (runOver_) return;
    try {
        if (lockstep_) lockstep_->awaitAnswers(scheduled);
        pollCommands(input_, run_->vehicle.control);
    } catch (const Failure& f) {
        std::string where = f.where().empty() ? "" : f.where() + "; ";
        where += "command poll at " + std::to_string(toMillis(scheduled - runStart_)) + " ms of run " +
                 std::to_string(runCounter_) + ", after T " + std::to_string(toMillis(lastTelemetry_));
        throw Failure(f.kind(), f.message(), where);
    }
    queue_.insert({scheduled + kCommandPollPeriod, EventAction::CommandPoll});
}

void RunSequence::behaviour(Time scheduled) {
    if (runOver_) return;
    behaviourStep(run_->enemies, run_->vehicle.motion, world_, random_);
    queue_.insert({scheduled + kBehaviourPeriod, EventAction::BehaviourStep});
}

void RunSequence::physics(Time scheduled) {
    if (runOver_) return;
    runClock_ += kPhysicsPeriod;
    const Time elapsed = runClock_ - runStart_;
    const CollisionReport report = physicsStep(*run_);
    switch (report.result) {
        case StepResult::Bounced:
            sendEvent(output_, 'B', elapsed);
            queue_.insert({runClock_, EventAction::OneShotTelemetry});
            break;
        case StepResult::Ended:
            runOver_ = true;
            sendEvent(output_, outcomeLetter(report.outcome), elapsed);
            endRun(report.outcome, scoreFor(report.outcome, elapsed, world_.timeLimit), elapsed);
            return;
        case StepResult::Nothing:
            break;
    }
    queue_.insert({scheduled + kPhysicsPeriod, EventAction::PhysicsStep});
}

// The time limit sends no event letter and leaves the run-over flag alone;
// the end of the run clears the queue all the same.
void RunSequence::timeLimitReached() {
    const Time limit = world_.timeLimit;
    endRun(Outcome::TimeLimitExceeded, scoreFor(Outcome::TimeLimitExceeded, limit, limit), limit);
}

void RunSequence::endRun(Outcome outcome, Time score, Time elapsed) {
    std::string line = "Round " + std::to_string(runCounter_) + ": " + outcomeText(outcome) + "; score = ";
    appendMillis(line, score);
    line += '\n';
    writeLine(line);
    results_.push_back({outcome, score});
    sendRunEnd(output_, elapsed, score);

    queue_.clear();
    if (runCounter_ < runCount_) {
        // Read the clock only now: the pause counts from the end of this work.
        queue_.insert({workTime() + kInterRunDelay, EventAction::StartRun});
        prepareNextRun();
    } else if (mode_ == DisplayMode::Text) {
        finish();
    }
}
