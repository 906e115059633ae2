#pragma once
// One environment: a lockstep in-process game played one run per episode,
// its telemetry turned into a fixed-size observation vector.
//
// Episodes: the runs of a game in order, as the server plays them (so the
// martians' random source runs on across runs). A game is started by a
// GameStart (a map, a seed pair, the index of its first run in the map the
// caller knows it by). After the game's last run, the next episode starts a
// new game: the pending start when the caller has left one, else the last
// start again. With `newGameEachEpisode` every episode starts a new game
// (the pending start when there is one): the caller then gives one-run maps.
//
// Actions: 0 no command, 1..8 the commands a, b, l, r, al, ar, bl, br.
//
// Reward: minus the run time the step took, in seconds, from the telemetry
// answered to the next one; the step that ends the run gets minus (score -
// time of the telemetry answered). So an episode's rewards add up to minus
// the run's score in seconds.
//
// Not thread-safe: the caller serialises the calls on one EnvCore.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/inprocess_game.h"
#include "protocol/message_reader.h"
#include "game/map_indexes.h"
#include "world/world.h"

constexpr int kActionCount = 9;
// The command text of each action, "" for no command.
extern const char* const kActionCommands[kActionCount];

// The most objects of one kind an observation may hold: keeps the
// observation's size far from the range of int.
constexpr int kMaxObservedObjects = 4096;

// How many of the nearest visible objects of each kind the observation holds.
struct ObservationShape {
    int boulders = 4;
    int craters = 4;
    int martians = 4;
};
// Throws std::invalid_argument for a count below 0 or above
// kMaxObservedObjects.
void checkShape(const ObservationShape& shape);

// The reach of the values an observation of a map can hold: every entry is
// clipped to the bounds these give (see observationBounds).
struct ObservationLimits {
    double distance = 0.0;  // map units: positions, distances, radii within +-distance
    double speed = 0.0;     // map units per second, vehicle and martians
    double timeS = 0.0;     // run time, seconds
};
// Limits that hold for every telemetry of `world`: distance the terrain's
// diagonal (2 * sqrt(2) * halfSize), speed the larger maxSpeed (at least 1),
// time the time limit.
ObservationLimits limitsOf(const World& world);
// The larger of each field.
ObservationLimits widest(const ObservationLimits& a, const ObservationLimits& b);

// Observation layout (float32), each object group nearest first, by the
// distance from the vehicle to the object's edge (a martian: its centre),
// positions in the vehicle's frame (forward, left), unused slots all zero:
constexpr int kVehicleFields = 12;  // time_s x y cos sin speed accel turn home_seen home_fwd home_left home_dist
constexpr int kCircleFields = 4;    // fwd left r present
constexpr int kMartianFields = 6;   // fwd left cos(rel dir) sin(rel dir) speed present
int observationSize(const ObservationShape& shape);  // after checkShape
// The observation of one telemetry message into obs[observationSize]
// (`order` is scratch space, kept to spare allocations), as the values are.
void writeObservation(const wire::TelemetryMessage& t, const ObservationShape& shape,
                      std::vector<std::pair<float, int>>& order, float* obs);
// Clips obs[i] into [low[i], high[i]]; a NaN becomes 0.
void clipObservation(const float* low, const float* high, int size, float* obs);
// The bounds of every entry: finite, from the limits.
void observationBounds(const ObservationShape& shape, const ObservationLimits& limits, float* low, float* high);

// 0 while the run goes on, else the outcome of the run.
enum class EpisodeOutcome : std::int8_t { None = 0, ReachedHome, CrashedIntoCrater, KilledByMartian, TimeLimitExceeded };
const char* outcomeName(EpisodeOutcome outcome);  // "reached home", ...; "" for None

struct EnvStep {
    double reward = 0.0;
    bool terminated = false;
    EpisodeOutcome outcome = EpisodeOutcome::None;
    std::int64_t scoreMs = 0;  // valid when terminated
};

struct GameStart {
    std::shared_ptr<const World> world;
    SeedPair seed;
    int firstRun = 0;  // the index reported for the world's first run
    int map = 0;       // the caller's number for the map, reported as it is
    // The map's shared indexes, built from world->objects (or the same
    // objects); null: the game builds its own.
    std::shared_ptr<const MapIndexes> indexes;
};

class EnvCore {
public:
    // No game yet: the first reset starts `first`.
    EnvCore(GameStart first, ObservationShape shape, ObservationLimits limits, bool newGameEachEpisode);

    // Starts the next episode and writes its first observation: a new game
    // with `start` when given, else the next run (or a new game, see the
    // header). A reset in the middle of a run plays it out with no commands
    // first, unless a new game starts anyway.
    void reset(const std::optional<GameStart>& start, float* obs);
    // One action answers the current telemetry; writes the next observation
    // (at the end of the run: the last one again, the server sends no more).
    // Throws std::logic_error before the first reset and after the end of
    // the episode.
    EnvStep step(int action, float* obs);

    // The start of the next new game that no reset names; taken by it.
    void setPendingStart(GameStart start) { pending_ = std::move(start); }
    bool hasPendingStart() const { return pending_.has_value(); }

    bool started() const { return game_ != nullptr; }
    bool episodeOver() const { return episodeOver_; }
    // The current telemetry, raw and parsed.
    const std::string& telemetryText() const { return telemetryText_; }
    const wire::TelemetryMessage& telemetry() const { return telemetry_; }
    const wire::InitMessage& init() const { return init_; }
    // The event letters (B, C, K, S) the last step saw, in order.
    const std::string& events() const { return events_; }
    int runIndex() const { return runIndex_; }  // the start's firstRun + runs played before
    const SeedPair& seed() const { return current_.seed; }
    int mapIndex() const { return current_.map; }
    const InProcessGame* game() const { return game_.get(); }
    InProcessGame* game() { return game_.get(); }
    int observationSize() const { return obsSize_; }
    const ObservationShape& shape() const { return shape_; }

private:
    void newGame(GameStart start);
    // Writes the current telemetry's observation, clipped to the bounds.
    void observe(float* obs);
    // Steps the game and reads what it sent. True when the run ended.
    bool advance(const char* commands, EnvStep& result);

    GameStart current_;
    std::optional<GameStart> pending_;
    ObservationShape shape_;
    std::vector<float> low_;  // the observation's bounds
    std::vector<float> high_;
    bool newGameEachEpisode_;
    int obsSize_ = 0;
    std::unique_ptr<InProcessGame> game_;
    int runIndex_ = 0;
    bool episodeOver_ = true;
    bool gameStarting_ = false;     // no telemetry of the new game read yet
    bool nextRunReady_ = false;     // the next run's first telemetry is in hand
    std::int64_t lastTimeMs_ = 0;   // the time of the telemetry being answered
    std::string buffer_;
    std::string telemetryText_;
    std::string events_;
    wire::InitMessage init_;
    wire::TelemetryMessage telemetry_;
    std::string nextTelemetryText_;  // the next run's first, when nextRunReady_
    wire::TelemetryMessage nextTelemetry_;
    std::vector<std::pair<float, int>> order_;  // nearest-first scratch
};
