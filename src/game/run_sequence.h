#pragma once
// The sequence of runs: the initial message, every run's start and its five
// events, the end of a run with its result line, the pauses between runs.
// Free of sockets and of a real clock: messages go through the output
// buffer, commands come through the input buffer, time comes from a Clock,
// and what leaves the game core (standard output lines, the end of the
// process, the viewer's redraw state) goes through hooks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/clock.h"
#include "game/event_queue.h"
#include "game/kept_output.h"
#include "game/lockstep.h"
#include "game/map_indexes.h"
#include "protocol/commands.h"
#include "protocol/messages.h"
#include "protocol/sensor_view.h"
#include "sim/collisions.h"
#include "sim/random_source.h"
#include "sim/run.h"
#include "world/world.h"

constexpr Time kInterRunDelay = fromSeconds(1);
constexpr Time kTelemetryPeriod = fromMillis(100);

struct RunResult {
    Outcome outcome = Outcome::ReachedHome;
    Time score = 0;
};

enum class DisplayMode { Text, Window };

struct GameHooks {
    // One line of standard output, "\n" included; must be flushed at once.
    std::function<void(const std::string& line)> writeLine;
    // Text mode, after the last run: close the connection, then the listening
    // socket, then end the process with status 0. Does not return.
    std::function<void()> finished;
    // Window mode, at every run start once the run's entities exist.
    std::function<void(const Run& run)> runStarted;
};

class RunSequence {
public:
    // `indexes` are the map's shared indexes, built from world.objects (or
    // the same objects); without them the sequence builds its own.
    RunSequence(const World& world, Clock& clock, OutputBuffer& output, InputBuffer& input,
                RandomSource& random, DisplayMode mode, GameHooks hooks,
                std::shared_ptr<const MapIndexes> indexes = nullptr);

    // Sends "I" and queues the first run one second ahead. Called once.
    void startRuns();

    // Lockstep play: every command poll first waits for the answers to the
    // telemetry sent before it (Lockstep::awaitAnswers), and every telemetry
    // message is reported to `lockstep`, which must outlive the sequence and
    // be the input buffer's receiver. Each event step must hold the events
    // of one due time (runVirtualLoop's do). Call before startRuns.
    void useLockstep(Lockstep& lockstep) { lockstep_ = &lockstep; }

    // The event step: reads the clock once and runs every due event. The
    // messages of the step leave together when its last event has run (or
    // earlier, just before a line goes to standard output, before the end
    // of the game, or when an event raises), in the order they were made:
    // so no poll of a step can see the answer to a message of the same step.
    void runDueEvents();

    // Real-time play ahead of the clock (text mode, not lockstep). Until
    // the next command poll, nothing the controller sends can change the
    // game, so the events before it run at once, each at its own due time
    // (or the clock's, when that is later) as far as the game can tell; what
    // they send, write or end is kept and leaves at that time, through
    // runDueEventsAhead. The process thus wakes at the polls and at the
    // rare outputs between them, not at every physics step, and everything
    // leaves in the same order, as the same pieces and at the same times as
    // if each event had run at its due time; a poll still sees only what
    // arrived by its due time, and never the answer to a message of its own
    // step.
    //
    // Runs ahead: the events up to the next command poll, one after the
    // other, until kept output is due by the clock (or an event fails: the
    // failure leaves at its time, and nothing runs after it). A telemetry
    // message or a run's start waits until the kept bytes have left.
    void runAhead();
    // The earliest time something is due: kept output, else the next event.
    // Empty once the game has ended.
    std::optional<Time> nextDue() const;
    // The real-time event step: reads the clock once (t); what was kept for
    // t or earlier leaves, then the events due by t run, their messages
    // leaving with the kept bytes at the end of the step (or as
    // runDueEvents says); then runAhead.
    void runDueEventsAhead();

    const EventQueue& queue() const { return queue_; }

    // Read by the viewer between events.
    const World& world() const { return world_; }
    const std::vector<RunResult>& results() const { return results_; }
    std::int32_t runCounter() const { return runCounter_; }
    std::int32_t runCount() const { return runCount_; }
    const Run* currentRun() const { return run_ ? &*run_ : nullptr; }  // null before the first run
    Time runStart() const { return runStart_; }
    Time runClock() const { return runClock_; }
    const ViewEllipse& view() const { return view_; }

private:
    void dispatch(const Event& event);
    void startRun(Time t0);
    void telemetry(Time scheduled, bool recurring);
    void commandPoll(Time scheduled);
    void behaviour(Time scheduled);
    void physics(Time scheduled);
    void timeLimitReached();
    void endRun(Outcome outcome, Time score, Time elapsed);
    void prepareNextRun();
    // Sends the held messages, then the line: the two streams keep their order.
    // Ahead of the clock, keeps both instead.
    void writeLine(const std::string& line);
    // After the last run in text mode: the held messages, then the end.
    void finish();
    // When the work of an event is done: the clock, or ahead of it the time
    // the event stands for.
    Time workTime();
    void emitKept(KeptOutput::Piece piece);
    // Ahead of the clock: the messages held so far join the kept output.
    void keepHeldMessages();
    bool waitsForKeptBytes(const Event& next) const;

    const World& world_;
    Clock& clock_;
    OutputBuffer& output_;
    InputBuffer& input_;
    RandomSource& random_;
    DisplayMode mode_;
    GameHooks hooks_;
    Lockstep* lockstep_ = nullptr;
    EventQueue queue_;
    ViewEllipse view_;
    std::shared_ptr<const MapIndexes> indexes_;  // the map's, read-only
    SweepIndexes sweepIndexes_;                  // the sensor sweep's: the shared grid and this game's scratch
    ObjectTexts objectTexts_;                    // the objects' telemetry text, kept once made, unless the map's

    std::int32_t runCounter_ = 0;
    std::int32_t runCount_ = 0;
    std::vector<RunResult> results_;
    bool runOver_ = true;
    Time runStart_ = 0;
    Time runClock_ = 0;
    Time lastTelemetry_ = 0;  // time stamp of the run's latest "T", for failure reasons
    std::optional<Run> run_;
    std::optional<Run> nextRun_;  // the run to start next, built during the pause before it; or the last one

    bool ahead_ = false;   // an event runs ahead of the clock
    Time aheadTime_ = 0;   // the time it stands for: never before its due time or the one before
    KeptOutput kept_;      // what the events run ahead left, in order; its bytes are the first held
    std::size_t dueBytes_ = 0;  // within a real-time step: the first held bytes, kept and now due
};
