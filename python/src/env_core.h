#pragma once
// One environment: a lockstep in-process game played one run per episode,
// its telemetry turned into a fixed-size observation vector.
//
// Episodes: the runs of the map in order, in one game, as the server plays
// them (so the martians' random source runs on across runs); after the last
// run the next episode starts a new game with the same seed. A reset with a
// seed starts a new game from the first run; a reset with a run index starts
// a new game on a map that holds only that run.
//
// Actions: 0 no command, 1..8 the commands a, b, l, r, al, ar, bl, br.
//
// Reward: minus the run time the step took, in seconds, from the telemetry
// answered to the next one; the step that ends the run gets minus (score -
// time of the telemetry answered). So an episode's rewards add up to minus
// the run's score in seconds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/inprocess_game.h"
#include "protocol/message_reader.h"
#include "shared_map.h"
#include "world/world.h"

constexpr int kActionCount = 9;
// The command text of each action, "" for no command.
extern const char* const kActionCommands[kActionCount];

// How many of the nearest visible objects of each kind the observation holds.
struct ObservationShape {
    int boulders = 4;
    int craters = 4;
    int martians = 4;
};

// Observation layout (float32), each object group nearest first, by the
// distance from the vehicle to the object's edge (a martian: its centre),
// positions in the vehicle's frame (forward, left), unused slots all zero:
constexpr int kVehicleFields = 12;  // time_s x y cos sin speed accel turn home_seen home_fwd home_left home_dist
constexpr int kCircleFields = 4;    // fwd left r present
constexpr int kMartianFields = 6;   // fwd left cos(rel dir) sin(rel dir) speed present
int observationSize(const ObservationShape& shape);
// The observation of one telemetry message into obs[observationSize]
// (`order` is scratch space, kept to spare allocations).
void writeObservation(const wire::TelemetryMessage& t, const ObservationShape& shape,
                      std::vector<std::pair<float, int>>& order, float* obs);
// The bounds of every entry (infinite where the value has no bound).
void observationBounds(const ObservationShape& shape, float* low, float* high);

// 0 while the run goes on, else the outcome of the run.
enum class EpisodeOutcome : std::int8_t { None = 0, ReachedHome, CrashedIntoCrater, KilledByMartian, TimeLimitExceeded };
const char* outcomeName(EpisodeOutcome outcome);  // "reached home", ...; "" for None

struct EnvStep {
    double reward = 0.0;
    bool terminated = false;
    EpisodeOutcome outcome = EpisodeOutcome::None;
    std::int64_t scoreMs = 0;  // valid when terminated
};

class EnvCore {
public:
    // Every game of the environment plays on `map` (shared with others).
    EnvCore(SharedMap map, SeedPair seed, ObservationShape shape);

    // Starts the next episode and writes its first observation. `seed`
    // replaces the game's seed and starts a new game; `run` (0-based) starts
    // a new game on that run alone. A reset in the middle of a run plays it
    // out with no commands first.
    void reset(std::optional<SeedPair> seed, std::optional<int> run, float* obs);
    // One action answers the current telemetry; writes the next observation
    // (at the end of the run: the last one again, the server sends no more).
    EnvStep step(int action, float* obs);

    bool episodeOver() const { return episodeOver_; }
    // The current telemetry, raw and parsed.
    const std::string& telemetryText() const { return telemetryText_; }
    const wire::TelemetryMessage& telemetry() const { return telemetry_; }
    const wire::InitMessage& init() const { return init_; }
    // The event letters (B, C, K, S) the last step saw, in order.
    const std::string& events() const { return events_; }
    int runIndex() const { return runIndex_; }        // 0-based index in the map
    const InProcessGame& game() const { return *game_; }
    InProcessGame& game() { return *game_; }
    int observationSize() const { return obsSize_; }
    const ObservationShape& shape() const { return shape_; }

private:
    void newGame(std::optional<int> run);
    // Steps the game and reads what it sent. True when the run ended.
    bool advance(const char* commands, EnvStep& result);

    std::shared_ptr<const World> world_;
    std::shared_ptr<const MapIndexes> indexes_;  // world_'s, and so every single-run copy's
    std::map<int, std::shared_ptr<const World>> singleRunWorlds_;
    SeedPair seed_;
    ObservationShape shape_;
    int obsSize_ = 0;
    std::unique_ptr<InProcessGame> game_;
    std::optional<int> singleRun_;  // the run the current game holds alone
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
