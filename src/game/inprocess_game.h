#pragma once
// The whole game in-process, in lockstep with its caller: the lockstep game
// that `velsork-fast --lockstep` serves (the run sequence on a VirtualClock,
// its input through a Lockstep), with an in-memory connection in place of
// the socket and the result lines kept in memory in place of standard
// output. For the same map, seed and answers it sends the same bytes.
//
// The caller is the controller: it answers every "T" before the game goes
// on. An answer is the controller's commands for that telemetry (zero or
// more, each ended by ";"); the game appends the empty command ";" that
// closes it, as a lockstep controller does. Answers are fed only between
// whole event steps (every event due at one virtual time), and the game
// stops after the step that sent a "T"; so the Lockstep, before each poll,
// finds the answers to every "T" sent before the poll already in memory and
// never has to wait.
//
// Not thread-safe; distinct games share nothing but their const World and
// the map's read-only indexes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "game/byte_backlog.h"
#include "game/lockstep.h"
#include "game/map_indexes.h"
#include "game/run_sequence.h"
#include "game/virtual_clock.h"
#include "protocol/commands.h"
#include "protocol/messages.h"
#include "sim/random_source.h"
#include "world/world.h"

class InProcessGame {
public:
    // Sends "I" and queues the first run; nothing is returned until step().
    // `indexes` are the map's, shared with other games on it (see
    // MapIndexes); without them the game builds its own.
    InProcessGame(std::shared_ptr<const World> world, SeedPair seed = {},
                  std::shared_ptr<const MapIndexes> indexes = nullptr);
    InProcessGame(const InProcessGame&) = delete;
    InProcessGame& operator=(const InProcessGame&) = delete;

    // Feeds the answer to the latest "T" handed out (there must be none
    // before the first "T": `commands` is then empty), then appends to `out`
    // every byte the server sends up to and including the next "T", or up to
    // the end of the game. Bytes the same event step sent after that "T" are
    // kept for the next call. After the end it appends nothing.
    // Raises Fail as the server would (an illegal command, one too long); the
    // game is over then, and later calls hand out what it sent before the
    // failure. Raises Fail (before feeding anything) for an answer that holds
    // an empty command, which would end it early, for one not ended by ";",
    // and for one given before the first "T".
    void step(std::string_view commands, std::string& out);

    // True once the last run has ended and every byte has been handed out
    // (or a step has failed).
    bool finished() const { return over_ && pending_.empty(); }
    // How many "T" messages step() has handed out.
    std::int64_t telemetryCount() const { return telemetryCount_; }

    // The lines `server` prints on standard output ("starting round\n",
    // "Round 1: reached home; score = 5970\n", ...) since the last take.
    std::string takeResultLines();

    const RunSequence& sequence() const { return sequence_; }
    const World& world() const { return *world_; }

private:
    // The in-memory connection: the answers given and not yet received.
    Received supplyInput(char* into, std::size_t capacity);
    // Moves the bytes through the first complete "T" of pending_ to `out`;
    // false when pending_ holds none.
    bool handOutTelemetry(std::string& out);

    std::shared_ptr<const World> world_;
    VirtualClock clock_;
    OutputBuffer output_;
    Lockstep lockstep_;
    InputBuffer input_;
    RandomSource random_;
    RunSequence sequence_;

    std::string pending_;          // sent by the game, not handed out yet
    std::size_t pendingScanned_ = 0;  // pending_ before this holds no "T"
    ByteBacklog answers_;          // the controller's answers not yet received
    std::string resultLines_;
    std::int64_t telemetryCount_ = 0;
    bool over_ = false;
};
