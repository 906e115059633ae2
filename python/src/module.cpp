// The extension module velsork._velsork: the game core, the protocol reader
// and the environments' C++ side, for the Python package in velsork/.
// Every call that plays the game releases the interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <optional>
#include <string>
#include <utility>

#include "base/failure.h"
#include "env_core.h"
#include "game/inprocess_game.h"
#include "protocol/message_reader.h"
#include "protocol/messages.h"
#include "render.h"
#include "shared_map.h"
#include "sim/collisions.h"
#include "sim/run.h"
#include "vector_core.h"
#include "world/map_file.h"

namespace py = pybind11;

namespace {

// A seed pair as Python gives it: a tuple of two numbers.
using PySeed = std::pair<std::uint32_t, std::uint32_t>;

// pybind11 has already refused numbers outside 0 to 4294967295 when it built the pair.
SeedPair gameSeed(const PySeed& seed) { return {seed.first, seed.second}; }

// Moves whichever record the variant holds into a new Python object. The record's type must be
// registered in the module below, or the cast fails at run time; a new message type therefore
// needs a class there as well.
py::object toPython(wire::Message&& message) {
    return std::visit([](auto&& record) { return py::cast(std::move(record)); }, std::move(message));
}

// Parses until the reader has no whole message left. Empty input gives an empty list; a message
// that fails to parse, or a tail without its ";", throws, and the records read so far are dropped
// with the list.
py::list parseAll(std::string_view bytes) {
    wire::MessageReader reader;
    reader.append(bytes);
    py::list out;
    while (auto text = reader.next()) out.append(toPython(wire::parseMessage(*text)));
    if (reader.partial()) throw wire::ProtocolError("unfinished message at the end: \"" + reader.pending() + "\"");
    return out;
}

// The reprs below and the tests' "fixed" function share this wrapper around appendFixed(), which
// itself appends to a string.
std::string fmtFixed(double x, int decimals) {
    std::string s;
    appendFixed(s, x, decimals);
    return s;
}

// Gives for example "(1.000, 2.000, 3.000), (4.000, 5.000, 6.000)", without the outer brackets,
// and an empty text for an empty list.
std::string circlesText(const std::vector<wire::SeenCircle>& circles) {
    std::string s;
    for (const auto& c : circles) {
        if (!s.empty()) s += ", ";
        s += "(" + fmtFixed(c.x, 3) + ", " + fmtFixed(c.y, 3) + ", " + fmtFixed(c.r, 3) + ")";
    }
    return s;
}

// Formats with the server's own writers, for the tests of the reader.
std::string formatted(const std::function<void(OutputBuffer&)>& write) {
    // Declared before the buffer, whose sink appends to it by reference, so it outlives the
    // buffer.
    std::string text;
    OutputBuffer out([&](const char* bytes, std::size_t count) { text.append(bytes, count); });
    write(out);
    // The buffer may still hold bytes back; without the flush the returned text could lack its
    // end.
    out.flushOutput();
    return text;
}

// A telemetry message as the server writes it for these values: the
// vehicle, then every object given in the order boulders, craters, home,
// martians (circles as (x, y, r), martians as (x, y, dir, speed)).
py::bytes formatTelemetry(std::int64_t elapsedNs, int accel, int turn, double x, double y, double dir, double speed,
                          const std::vector<std::array<double, 3>>& boulders,
                          const std::vector<std::array<double, 3>>& craters, bool home,
                          const std::vector<std::array<double, 4>>& martians) {
    // A throwaway world and run are filled by hand, with no simulation behind them, just far
    // enough for sendTelemetry() to read them. The caller must give accel and turn numbers that
    // the two enums hold.
    World world;
    world.halfSize = 1e9;
    ::Run run;
    // The run points at the local world, so both have to stay alive until the message is formatted
    // at the end.
    run.world = &world;
    run.vehicle.motion = makeMotionState(x, y, dir, speed);
    // Stored again after makeMotionState(), so that the direction formatted is the number the
    // caller gave, whatever that function makes of it. The martians below get the same treatment.
    run.vehicle.motion.dir = dir;
    run.vehicle.control.accel = static_cast<AccelState>(accel);
    run.vehicle.control.turn = static_cast<TurnState>(turn);
    const auto addObject = [&](ObjectKind kind, double ox, double oy, double r) {
        world.objects.push_back({kind, {{ox, oy}, r}});
    };
    for (const auto& b : boulders) addObject(ObjectKind::Boulder, b[0], b[1], b[2]);
    for (const auto& c : craters) addObject(ObjectKind::Crater, c[0], c[1], c[2]);
    if (home) addObject(ObjectKind::Home, 0.0, 0.0, kHomeRadius);
    // An entity refers to its object by position in world.objects, so this loop comes after the
    // last object is added and keeps their order.
    for (std::uint32_t k = 0; k < world.objects.size(); ++k) {
        run.entities.push_back({entityKindOf(world.objects[k].kind), k, true});
    }
    for (std::size_t i = 0; i < martians.size(); ++i) {
        EnemyState enemy;
        enemy.id = static_cast<std::int32_t>(i);
        enemy.motion = makeMotionState(martians[i][0], martians[i][1], martians[i][2], martians[i][3]);
        enemy.motion.dir = martians[i][2];
        run.enemies.push_back(enemy);
        // A martian's index points into run.enemies, not into world.objects, and starts again from
        // 0: with three objects and two martians the entities carry 0, 1, 2, 0, 1.
        run.entities.push_back({EntityKind::Martian, static_cast<std::uint32_t>(i), true});
    }
    // The seen list holds indexes into run.entities. Listing them all puts every object in view
    // without any test of the vehicle's sight.
    for (std::uint32_t e = 0; e < run.entities.size(); ++e) run.seen.push_back(e);
    return py::bytes(formatted([&](OutputBuffer& out) { sendTelemetry(out, elapsedNs, run); }));
}

// Runs f() with the interpreter lock released and `mutex` held: the
// object's calls from several Python threads take turns, and a thread
// waiting for its turn does not hold the interpreter. f must not touch
// Python objects.
template <class F>
auto serialised(std::mutex& mutex, F&& f) {
    // The order of these two guards matters. The interpreter lock goes before the mutex is waited
    // for, and on leaving, by return or exception, the mutex is freed before the interpreter lock
    // is taken back. The other way round, one thread could hold the mutex while waiting for the
    // interpreter and another the reverse, and both would hang.
    py::gil_scoped_release unlocked;
    std::lock_guard lock(mutex);
    // The return type is plain auto, so the result comes back by value, made while the mutex is
    // still held.
    return f();
}

// A loaded map and its indexes (see SharedMap), shared read-only by every
// game played on it.
struct PyWorld {
    std::shared_ptr<const World> world;
    std::shared_ptr<const MapIndexes> indexes;  // built from world->objects
};

PyWorld pyWorld(SharedMap map) { return {std::move(map.world), std::move(map.indexes)}; }

// The same objects with other runs: the indexes stay the base's.
PyWorld worldWithRuns(const PyWorld& base, std::vector<RunDesc> runs) {
    // The whole world is copied because games may be sharing the base, which must not change under
    // them. The indexes can be shared since they depend on the objects, and these are copied
    // unchanged.
    auto copy = std::make_shared<World>(*base.world);
    copy->runs = std::move(runs);
    return {std::move(copy), base.indexes};
}

// Negative numbers are refused rather than counted from the end as Python lists do. The reference
// returned points into `world` and lives no longer than it.
const RunDesc& runOf(const World& world, int run) {
    if (run < 0 || run >= static_cast<int>(world.runs.size())) {
        throw py::index_error("no run " + std::to_string(run) + " in the map (it has " +
                              std::to_string(world.runs.size()) + ")");
    }
    return world.runs[static_cast<std::size_t>(run)];
}

// True when a vehicle at (x, y) stands inside the terrain and at least
// `clearance` away from the edge of every object, home included.
bool isFreeStart(const World& world, double x, double y, double clearance) {
    // The margin applies to the terrain's border as well: with a halfSize of 50 and a clearance of
    // 2, x = 48 is accepted and x = 48.5 is not.
    if (std::abs(x) > world.halfSize - clearance || std::abs(y) > world.halfSize - clearance) return false;
    for (const WorldObject& object : world.objects) {
        const Obstacle& o = object.obstacle;
        // For a crater of radius 3 at (30, 20) and a clearance of 2 the centre must be 5 away:
        // (35, 20) is just accepted, (34, 20) is refused. Martians play no part, as they belong to
        // the runs.
        if (std::hypot(x - o.pos.x, y - o.pos.y) < o.r + clearance) return false;
    }
    return true;
}

// A game's start as Python gives it: (map, seed pair, first run, map number).
using PyStart = std::tuple<PyWorld, PySeed, int, int>;

// Copies the shared pointers, not the map, so many environments can start on one world cheaply.
GameStart startOf(const PyStart& start) {
    const auto& [world, seed, firstRun, map] = start;
    return {world.world, gameSeed(seed), firstRun, map, world.indexes};
}

// Reads the triple in the order in which the "limits" property of _World gives it: distance,
// speed, time in seconds.
ObservationLimits limitsOf(const std::array<double, 3>& limits) { return {limits[0], limits[1], limits[2]}; }

// The check comes here so that a bad count raises ValueError in Python before any array is sized
// from the shape.
ObservationShape shapeOf(int boulders, int craters, int martians) {
    const ObservationShape shape{boulders, craters, martians};
    checkShape(shape);
    return shape;
}

// One game driven by raw command text and answering with raw message bytes, without episodes or
// observations. Each public method goes through serialised(), the plain getters too, since another
// thread may be inside step() at that moment.
class PyGame {
public:
    PyGame(const PyWorld& world, PySeed seed) : game_(world.world, gameSeed(seed), world.indexes) {}

    py::bytes step(const std::string& commands) {
        // The answer is gathered in a C++ string, because the Python bytes object may be made only
        // after the interpreter lock is back.
        std::string out = serialised(mutex_, [&] {
            std::string bytes;
            game_.step(commands, bytes);
            return bytes;
        });
        return py::bytes(out);
    }
    bool finished() { return serialised(mutex_, [&] { return game_.finished(); }); }
    std::int64_t telemetryCount() { return serialised(mutex_, [&] { return game_.telemetryCount(); }); }
    std::string takeResultLines() { return serialised(mutex_, [&] { return game_.takeResultLines(); }); }
    py::array_t<std::uint8_t> render() {
        // The array is allocated and its pointer taken while the interpreter lock is held; the
        // drawing then writes plain memory without it. The shape is rows, columns, then the three
        // colour bytes.
        py::array_t<std::uint8_t> rgb({kRenderHeight, kRenderWidth, 3});
        std::uint8_t* data = rgb.mutable_data();
        serialised(mutex_, [&] {
            renderScene(game_.sequence(), data);
            return 0;
        });
        return rgb;
    }

private:
    std::mutex mutex_;
    InProcessGame game_;
};

// One EnvCore for Python. The methods follow one pattern: Python arguments are converted and
// arrays allocated first, the core works inside serialised() on plain pointers and C++ values, and
// Python results are built once the interpreter lock is back. Code moved between these phases can
// touch Python objects without the lock.
class PyEnvCore {
public:
    PyEnvCore(const PyStart& first, int boulders, int craters, int martians, const std::array<double, 3>& limits,
              bool newGameEachEpisode)
        : core_(startOf(first), shapeOf(boulders, craters, martians), limitsOf(limits), newGameEachEpisode) {}

    // start: the start of a new game, or None.
    py::array_t<float> reset(const std::optional<PyStart>& start) {
        // The size is fixed when the core is built, so it can be read without the mutex.
        py::array_t<float> obs(core_.observationSize());
        float* data = obs.mutable_data();
        std::optional<GameStart> s;
        if (start) s = startOf(*start);
        serialised(mutex_, [&] {
            core_.reset(s, data);
            return 0;
        });
        return obs;
    }

    // (obs, reward, terminated, outcome, score, state()), read at once.
    py::tuple step(int action) {
        py::array_t<float> obs(core_.observationSize());
        float* data = obs.mutable_data();
        struct Stepped {
            EnvStep result;
            State state;
        };
        // Both calls share one hold of the mutex. With two holds another thread could step in
        // between, and the state would describe its step instead of this one. If step() throws,
        // for example after the end of an episode, the locks are undone and pybind11 raises the
        // error in Python.
        const Stepped s = serialised(mutex_, [&] { return Stepped{core_.step(action, data), currentState()}; });
        // The outcome goes out as its number, which outcome_name() turns into words. The score
        // means something only when terminated is true; until then it is 0.
        return py::make_tuple(std::move(obs), s.result.reward, s.result.terminated,
                              static_cast<int>(s.result.outcome), s.result.scoreMs, toPython(s.state));
    }

    void setPending(const PyStart& pending) {
        // A start set earlier and not yet used is replaced.
        GameStart start = startOf(pending);
        serialised(mutex_, [&] {
            core_.setPendingStart(std::move(start));
            return 0;
        });
    }
    bool hasPending() { return serialised(mutex_, [&] { return core_.hasPendingStart(); }); }

    py::array_t<std::uint8_t> render() {
        py::array_t<std::uint8_t> rgb({kRenderHeight, kRenderWidth, 3});
        std::uint8_t* data = rgb.mutable_data();
        const bool drawn = serialised(mutex_, [&] {
            // There is no game until the first reset. The lambda reports that with false, and the
            // array, never filled, is dropped when the error is thrown.
            if (!core_.game()) return false;
            renderScene(core_.game()->sequence(), data);
            return true;
        });
        if (!drawn) throw std::logic_error("render before the first reset: call reset() first");
        return rgb;
    }

    // What the info of a step holds: (telemetry bytes, events, run index,
    // map number, seed pair).
    py::tuple state() { return toPython(serialised(mutex_, [&] { return currentState(); })); }
    // The lambda returns a copy, so the record Python holds does not change with later steps.
    wire::TelemetryMessage telemetry() { return serialised(mutex_, [&] { return core_.telemetry(); }); }
    wire::InitMessage init() { return serialised(mutex_, [&] { return core_.init(); }); }
    std::string takeResultLines() {
        // Before the first reset this gives an empty string, where render() raises.
        return serialised(mutex_, [&] { return core_.game() ? core_.game()->takeResultLines() : std::string(); });
    }
    int observationSize() const { return core_.observationSize(); }

private:
    // Holds C++ types alone, so that it can be filled while the interpreter lock is released;
    // toPython() makes the tuple from it afterwards.
    struct State {
        std::string telemetry, events;
        int run = 0;
        int map = 0;
        PySeed seed;
    };
    // With the lock held.
    State currentState() const {
        return State{core_.telemetryText(), core_.events(), core_.runIndex(), core_.mapIndex(),
                     {core_.seed().a, core_.seed().b}};
    }
    static py::tuple toPython(const State& s) {
        // Telemetry goes out as bytes, as received from the game, while the event letters become a
        // str. Needs the interpreter lock.
        return py::make_tuple(py::bytes(s.telemetry), s.events, s.run, s.map, s.seed);
    }

    std::mutex mutex_;
    EnvCore core_;
};

// Several environments behind one mutex: a call that concerns a single environment also waits for
// a running step of the whole set. Results come as arrays with one row or entry per environment,
// in the order of the starts given to the constructor.
class PyVectorCore {
public:
    PyVectorCore(const std::vector<PyStart>& starts, int boulders, int craters,
                 int martians, const std::array<double, 3>& limits, bool newGameEachEpisode, int threads)
        : core_(startsOf(starts), shapeOf(boulders, craters, martians), limitsOf(limits), newGameEachEpisode,
                threads),
          obsSize_(core_.env(0).observationSize()) {}

    // starts: one (world, seed, first run) or None per environment, or an
    // empty list; mask: which to reset, or None for all. Rows not reset are
    // zero.
    py::array_t<float> reset(const std::vector<std::optional<PyStart>>& starts,
                             std::optional<py::array_t<bool, py::array::c_style | py::array::forcecast>> mask) {
        const py::ssize_t n = core_.size();
        std::vector<std::optional<GameStart>> own;
        // An absent start becomes an empty optional instead of being skipped, so position i in the
        // list still means environment i.
        for (const auto& start : starts) {
            if (start) {
                own.push_back(startOf(*start));
            } else {
                own.emplace_back();
            }
        }
        const bool* m = nullptr;
        if (mask) {
            // The core gets a bare pointer and no length, so a mask of another shape has to be
            // stopped here.
            if (mask->ndim() != 1 || mask->shape(0) != n) {
                throw py::value_error("reset_mask must have shape (" + std::to_string(n) + ",)");
            }
            // Points into the array held by `mask`, which lives until this method returns. A null
            // pointer stands for resetting all of them.
            m = mask->data();
        }
        py::array_t<float> obs({n, static_cast<py::ssize_t>(obsSize_)});
        float* data = obs.mutable_data();
        // A new array's memory is not initialised, and the rows the mask leaves out would
        // otherwise show whatever was there.
        std::fill(data, data + n * obsSize_, 0.0f);
        serialised(mutex_, [&] {
            core_.reset(own, m, data);
            return 0;
        });
        return obs;
    }

    // Lists and arrays of other number types are converted to contiguous int64 first, so data()
    // can be read as a plain C array.
    py::tuple step(py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> actions) {
        const py::ssize_t n = core_.size();
        if (actions.ndim() != 1 || actions.shape(0) != n) {
            throw py::value_error("actions must have shape (" + std::to_string(n) + ",)");
        }
        // Every output array is created here, before the interpreter lock is released. They are
        // new on each call, so results Python kept from an earlier step are not overwritten.
        py::array_t<float> obs({n, static_cast<py::ssize_t>(obsSize_)});
        py::array_t<double> rewards(n);
        py::array_t<bool> terminated(n);
        py::array_t<bool> truncated(n);
        py::array_t<std::int8_t> outcomes(n);
        py::array_t<std::int64_t> scores(n);
        py::array_t<std::int8_t> eventCounts(n);
        py::array_t<std::int64_t> runs(n);
        py::array_t<std::int64_t> maps(n);
        py::array_t<bool> lacksStart(n);
        // Filled by position, and several neighbours have the same pointer type, as scores, runs
        // and maps do: a swapped pair would compile and silently exchange two results. The order
        // must follow the fields of VectorStep.
        const VectorStep out{obs.mutable_data(),         rewards.mutable_data(), terminated.mutable_data(),
                             truncated.mutable_data(),    outcomes.mutable_data(), scores.mutable_data(),
                             eventCounts.mutable_data(), runs.mutable_data(),     maps.mutable_data(),
                             lacksStart.mutable_data()};
        const std::int64_t* a = actions.data();
        serialised(mutex_, [&] {
            core_.step(a, out);
            return 0;
        });
        // Whether any environment saw events or took its start: the caller
        // looks at those arrays only then.
        bool anyEvents = false;
        bool anyLacking = false;
        // Runs after the mutex is free, which is fine because these arrays belong to this call
        // alone. For event counts 0, 2, 0 anyEvents becomes true at i = 1 and stays so.
        for (py::ssize_t i = 0; i < n; ++i) {
            anyEvents = anyEvents || out.eventCounts[i] > 0;
            anyLacking = anyLacking || out.lacksStart[i];
        }
        // Twelve values that the caller unpacks by position, so a new one changes the interface
        // for the Python side.
        return py::make_tuple(obs, rewards, terminated, truncated, outcomes, scores, eventCounts, runs, maps,
                              lacksStart, anyEvents, anyLacking);
    }

    void setPending(int i, const PyStart& pending) {
        // A wrong index raises IndexError before anything is locked or converted; negative indexes
        // are not counted from the end.
        checkIndex(i);
        GameStart start = startOf(pending);
        serialised(mutex_, [&] {
            env(i).setPendingStart(std::move(start));
            return 0;
        });
    }
    bool hasPending(int i) {
        checkIndex(i);
        return serialised(mutex_, [&] { return env(i).hasPendingStart(); });
    }
    py::bytes telemetryBytes(int i) {
        checkIndex(i);
        // The text is copied under the mutex, and the bytes object is made from that copy once the
        // interpreter lock is back.
        return py::bytes(serialised(mutex_, [&] { return env(i).telemetryText(); }));
    }
    std::string events(int i) {
        checkIndex(i);
        return serialised(mutex_, [&] { return env(i).events(); });
    }
    // (run indexes, map numbers) of every environment.
    py::tuple runIndices() {
        py::array_t<std::int64_t> runs(core_.size());
        py::array_t<std::int64_t> maps(core_.size());
        std::int64_t* r = runs.mutable_data();
        std::int64_t* m = maps.mutable_data();
        // One hold for the whole loop, so the numbers of all environments come from the same
        // moment, never half from before a step and half from after it.
        serialised(mutex_, [&] {
            for (int i = 0; i < core_.size(); ++i) {
                r[i] = core_.env(i).runIndex();
                m[i] = core_.env(i).mapIndex();
            }
            return 0;
        });
        return py::make_tuple(runs, maps);
    }
    py::array_t<std::uint8_t> render(int i) {
        checkIndex(i);
        py::array_t<std::uint8_t> rgb({kRenderHeight, kRenderWidth, 3});
        std::uint8_t* data = rgb.mutable_data();
        const bool drawn = serialised(mutex_, [&] {
            // Null for an environment never reset yet, which can happen beside running ones when a
            // reset mask left it out.
            const InProcessGame* game = env(i).game();
            if (!game) return false;
            renderScene(game->sequence(), data);
            return true;
        });
        if (!drawn) throw std::logic_error("render before the first reset: call reset() first");
        return rgb;
    }
    int size() const { return core_.size(); }
    int threads() const { return core_.threads(); }

private:
    // Static because it runs in the constructor's initialiser list, before core_ exists.
    static std::vector<GameStart> startsOf(const std::vector<PyStart>& starts) {
        std::vector<GameStart> out;
        for (const PyStart& start : starts) out.push_back(startOf(start));
        return out;
    }
    // Environment i; checkIndex(i) has been called first, with the
    // interpreter lock held.
    EnvCore& env(int i) { return core_.env(i); }
    void checkIndex(int i) const {
        if (i < 0 || i >= core_.size()) {
            throw py::index_error("no environment " + std::to_string(i) + " (there are " +
                                  std::to_string(core_.size()) + ")");
        }
    }

    std::mutex mutex_;
    VectorCore core_;
    // Read from core_ in the initialiser list, so it has to stay declared after core_: members are
    // initialised in the order of declaration.
    int obsSize_;
};

}  // namespace

// Runs once, when Python first imports the module. The message records are registered ahead of the
// classes and functions that return them.
PYBIND11_MODULE(_velsork, m) {
    m.doc() = "Velsork's game core and protocol reader (use the velsork package)";
    m.attr("__version__") = VELSORK_VERSION;
    // Lets Python code check its counts against the same limit that checkShape() enforces.
    m.attr("MAX_OBSERVED_OBJECTS") = kMaxObservedObjects;

    // Static, because the translator below outlives this function and, being passed as a plain
    // function pointer, cannot capture anything. The base classes let callers catch these errors
    // as ValueError and RuntimeError.
    static py::exception<wire::ProtocolError> protocolError(m, "ProtocolError", PyExc_ValueError);
    static py::exception<Failure> gameError(m, "GameError", PyExc_RuntimeError);
    // An exception that neither handler matches leaves the lambda, and pybind11 tries its other
    // translators. That is how std::invalid_argument still arrives as ValueError.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const wire::ProtocolError& e) {
            protocolError(e.what());
        } catch (const Failure& e) {
            // The kind's name goes in front of the message, since the Python exception has no
            // separate field for it.
            gameError((std::string(kindName(e.kind())) + ": " + e.message()).c_str());
        }
    });

    // Fields of the message records are read-only in Python. Each message class also has a "kind",
    // here a constant, so that a caller can sort a mixed list from parse() by that letter instead
    // of by type.
    py::class_<wire::InitMessage>(m, "InitMessage", "\"I\": the map's size and the vehicle's abilities")
        .def_readonly("width", &wire::InitMessage::width)
        .def_readonly("height", &wire::InitMessage::height)
        .def_readonly("time_limit_ms", &wire::InitMessage::timeLimitMs)
        .def_readonly("rear_view", &wire::InitMessage::rearView)
        .def_readonly("front_view", &wire::InitMessage::frontView)
        .def_readonly("max_speed", &wire::InitMessage::maxSpeed)
        .def_readonly("turn", &wire::InitMessage::turn)
        .def_readonly("hard_turn", &wire::InitMessage::hardTurn)
        .def_property_readonly("kind", [](const wire::InitMessage&) { return "I"; })
        .def("__repr__", [](const wire::InitMessage& i) {
            return "InitMessage(width=" + fmtFixed(i.width, 3) + ", time_limit_ms=" + std::to_string(i.timeLimitMs) +
                   ", max_speed=" + fmtFixed(i.maxSpeed, 3) + ")";
        });

    py::class_<wire::Control>(m, "Control", "The control state: accel -1..1, turn -2..2 (positive turns left)")
        .def_readonly("accel", &wire::Control::accel)
        .def_readonly("turn", &wire::Control::turn)
        .def("__eq__", [](const wire::Control& a, const wire::Control& b) { return a == b; })
        .def("__repr__", [](const wire::Control& c) {
            return "Control(accel=" + std::to_string(c.accel) + ", turn=" + std::to_string(c.turn) + ")";
        });

    py::class_<wire::SeenCircle>(m, "SeenCircle", "A boulder, crater or home in view: centre and radius")
        .def_readonly("x", &wire::SeenCircle::x)
        .def_readonly("y", &wire::SeenCircle::y)
        .def_readonly("r", &wire::SeenCircle::r)
        .def("__repr__", [](const wire::SeenCircle& c) {
            return "SeenCircle(" + fmtFixed(c.x, 3) + ", " + fmtFixed(c.y, 3) + ", " + fmtFixed(c.r, 3) + ")";
        });

    py::class_<wire::SeenMartian>(m, "SeenMartian", "A martian in view")
        .def_readonly("x", &wire::SeenMartian::x)
        .def_readonly("y", &wire::SeenMartian::y)
        .def_readonly("dir", &wire::SeenMartian::dir)
        .def_readonly("speed", &wire::SeenMartian::speed)
        .def("__repr__", [](const wire::SeenMartian& s) {
            return "SeenMartian(" + fmtFixed(s.x, 3) + ", " + fmtFixed(s.y, 3) + ", " + fmtFixed(s.dir, 1) + ", " +
                   fmtFixed(s.speed, 3) + ")";
        });

    // The object lists are converted to new Python lists at each access: changing such a list
    // leaves the message as it was, and a loop is cheaper if it fetches the list once.
    py::class_<wire::TelemetryMessage>(m, "TelemetryMessage", "\"T\": the vehicle and the objects in view")
        .def_readonly("time_ms", &wire::TelemetryMessage::timeMs)
        .def_readonly("control", &wire::TelemetryMessage::control)
        .def_readonly("x", &wire::TelemetryMessage::x)
        .def_readonly("y", &wire::TelemetryMessage::y)
        .def_readonly("dir", &wire::TelemetryMessage::dir)
        .def_readonly("speed", &wire::TelemetryMessage::speed)
        .def_readonly("boulders", &wire::TelemetryMessage::boulders)
        .def_readonly("craters", &wire::TelemetryMessage::craters)
        .def_readonly("home_seen", &wire::TelemetryMessage::homeSeen)
        .def_readonly("martians", &wire::TelemetryMessage::martians)
        .def_property_readonly("kind", [](const wire::TelemetryMessage&) { return "T"; })
        .def("__repr__", [](const wire::TelemetryMessage& t) {
            // Circles are written out in full, martians only counted.
            return "TelemetryMessage(time_ms=" + std::to_string(t.timeMs) + ", x=" + fmtFixed(t.x, 3) +
                   ", y=" + fmtFixed(t.y, 3) + ", dir=" + fmtFixed(t.dir, 1) + ", speed=" + fmtFixed(t.speed, 3) +
                   ", boulders=[" + circlesText(t.boulders) + "], craters=[" + circlesText(t.craters) +
                   "], home_seen=" + (t.homeSeen ? "True" : "False") +
                   ", martians=" + std::to_string(t.martians.size()) + ")";
        });

    // One class serves four kinds of message, so "kind" is the letter itself here, not a constant.
    // The char is made into a string of length one.
    py::class_<wire::EventMessage>(m, "EventMessage", "\"B\" bounce, \"C\" crater, \"K\" martian, \"S\" home")
        .def_property_readonly("letter", [](const wire::EventMessage& e) { return std::string(1, e.letter); })
        .def_property_readonly("kind", [](const wire::EventMessage& e) { return std::string(1, e.letter); })
        .def_readonly("time_ms", &wire::EventMessage::timeMs)
        .def("__repr__", [](const wire::EventMessage& e) {
            // The leading std::string is needed: a string literal plus a char would be pointer
            // arithmetic, not joined text.
            return std::string("EventMessage('") + e.letter + "', time_ms=" + std::to_string(e.timeMs) + ")";
        });

    // The score is in milliseconds, as EnvCore takes it over into scoreMs unchanged.
    py::class_<wire::RunEndMessage>(m, "RunEndMessage", "\"E\": the end of a run and its score (lower is better)")
        .def_readonly("time_ms", &wire::RunEndMessage::timeMs)
        .def_readonly("score", &wire::RunEndMessage::score)
        .def_property_readonly("kind", [](const wire::RunEndMessage&) { return "E"; })
        .def("__repr__", [](const wire::RunEndMessage& e) {
            return "RunEndMessage(time_ms=" + std::to_string(e.timeMs) + ", score=" + std::to_string(e.score) + ")";
        });

    // Takes bytes and refuses str. The view reads the bytes object's own memory, which the
    // parameter keeps alive during the call.
    m.def("parse", [](py::bytes data) { return parseAll(std::string_view(data)); }, py::arg("data"),
          "Every message in `data` (whole messages, each ended by \";\") as typed records.");
    m.def("parse_message", [](py::bytes data) { return toPython(wire::parseMessage(std::string_view(data))); },
          py::arg("message"), "One whole message, its \";\" included, as a typed record.");

    // Has no mutex of its own: these calls never release the interpreter lock, which makes threads
    // take turns.
    py::class_<wire::MessageReader>(m, "MessageReader", "Cuts a received byte stream into messages")
        .def(py::init<>())
        .def("append", [](wire::MessageReader& r, py::bytes data) { r.append(std::string_view(data)); })
        .def("next", [](wire::MessageReader& r) -> std::optional<py::bytes> {
            auto text = r.next();
            if (!text) return std::nullopt;
            // Copies the message into a Python object of its own, so it stays valid whatever is
            // appended to the reader later.
            return py::bytes(*text);
        }, "The next whole message (\";\" included), or None until more bytes arrive.")
        .def_property_readonly("partial", &wire::MessageReader::partial);

    // Both ways of making one, from a path and from text, go through sharedMap(), so the world and
    // its indexes come as a pair. Nothing here changes a world afterwards; the methods that alter
    // runs return a new object.
    py::class_<PyWorld>(m, "_World", "A loaded map")
        .def_static("load", [](const std::string& path) {
            return pyWorld(sharedMap(path));
        })
        .def_static("parse", [](const std::string& text) {
            return pyWorld(sharedMap(std::make_shared<const World>(parseWorld(text))));
        })
        .def_property_readonly("runs", [](const PyWorld& w) { return w.world->runs.size(); })
        .def_property_readonly("half_size", [](const PyWorld& w) { return w.world->halfSize; })
        .def_property_readonly("limits", [](const PyWorld& w) {
            const ObservationLimits l = limitsOf(*w.world);
            // Arrives in Python as a list of three floats and can be handed back as the limits
            // argument of the environments.
            return std::array<double, 3>{l.distance, l.speed, l.timeS};
        }, "(distance, speed, time in s) that bound every observation of the map")
        .def("only_run", [](const PyWorld& w, int run) {
            // In the new map the run has index 0. To keep reporting its old number, the caller
            // passes that as the first run of the start tuple.
            return worldWithRuns(w, {runOf(*w.world, run)});
        }, "The map with run `run` (0-based) alone")
        .def("with_start", [](const PyWorld& w, int run, double x, double y, double dir) {
            // A copy, so the run's martians are kept and the original map keeps its vehicle. The
            // new start has speed 0.
            RunDesc desc = runOf(*w.world, run);
            desc.vehicle = makeMotionState(x, y, dir, 0.0);
            return worldWithRuns(w, {std::move(desc)});
        }, "The map with run `run` alone, its vehicle starting at (x, y) heading dir degrees")
        .def("is_free", [](const PyWorld& w, double x, double y, double clearance) {
            return isFreeStart(*w.world, x, y, clearance);
        }, "Whether (x, y) lies in the terrain, `clearance` away from its edge and from every object's");

    // No call guard releases the interpreter lock in these bindings, because the methods create
    // Python objects around their locked part and release it themselves in serialised().
    py::class_<PyGame>(m, "_Game")
        .def(py::init<const PyWorld&, PySeed>())
        .def("step", &PyGame::step)
        .def_property_readonly("finished", &PyGame::finished)
        .def_property_readonly("telemetry_count", &PyGame::telemetryCount)
        .def("take_result_lines", &PyGame::takeResultLines)
        .def("render", &PyGame::render);

    // The argument types given to py::init must match the constructor. Python calls reset() with a
    // start tuple or None, and None continues with the next run or the pending start as EnvCore
    // decides.
    py::class_<PyEnvCore>(m, "_EnvCore")
        .def(py::init<const PyStart&, int, int, int, const std::array<double, 3>&, bool>())
        .def("reset", &PyEnvCore::reset)
        .def("step", &PyEnvCore::step)
        .def("set_pending", &PyEnvCore::setPending)
        .def_property_readonly("has_pending", &PyEnvCore::hasPending)
        .def("render", &PyEnvCore::render)
        .def("state", &PyEnvCore::state, "(telemetry bytes, events, run index, map number, seed pair)")
        .def_property_readonly("telemetry", &PyEnvCore::telemetry)
        .def_property_readonly("init", &PyEnvCore::init)
        .def_property_readonly("observation_size", &PyEnvCore::observationSize)
        .def("take_result_lines", &PyEnvCore::takeResultLines);

    // No defaults or argument names are declared, so reset() needs both its arguments, by
    // position: an empty list and None reset every environment without naming a start.
    py::class_<PyVectorCore>(m, "_VectorCore")
        .def(py::init<const std::vector<PyStart>&, int, int, int, const std::array<double, 3>&, bool, int>())
        .def("reset", &PyVectorCore::reset)
        .def("step", &PyVectorCore::step)
        .def("set_pending", &PyVectorCore::setPending)
        .def("has_pending", &PyVectorCore::hasPending)
        .def_property_readonly("threads", &PyVectorCore::threads)
        .def_property_readonly("size", &PyVectorCore::size)
        .def("telemetry_bytes", &PyVectorCore::telemetryBytes)
        .def("events", &PyVectorCore::events)
        .def("run_indices", &PyVectorCore::runIndices, "(run indexes, map numbers)")
        .def("render", &PyVectorCore::render);

    // Gives the bounds without building an environment. They come from the same function that
    // EnvCore clips with, so a space declared from them contains its observations.
    m.def("observation_bounds", [](int boulders, int craters, int martians, const std::array<double, 3>& limits) {
        const ObservationShape shape = shapeOf(boulders, craters, martians);
        py::array_t<float> low(observationSize(shape));
        py::array_t<float> high(observationSize(shape));
        observationBounds(shape, limitsOf(limits), low.mutable_data(), high.mutable_data());
        return py::make_tuple(low, high);
    });
    // Not clipped, unlike what the environments return: a value outside the bounds, or a NaN,
    // shows here as it is.
    m.def("observation", [](const wire::TelemetryMessage& t, int boulders, int craters, int martians) {
        const ObservationShape shape = shapeOf(boulders, craters, martians);
        py::array_t<float> obs(observationSize(shape));
        std::vector<std::pair<float, int>> order;
        writeObservation(t, shape, order, obs.mutable_data());
        return obs;
    });
    // A number that stands for no outcome gives an empty string, not an error.
    m.def("outcome_name", [](int code) { return outcomeName(static_cast<EpisodeOutcome>(code)); });
    // A lambda called on the spot builds the list, one bytes object per action, so Python finds
    // the command text of action i at index i.
    m.attr("ACTION_COMMANDS") = [] {
        py::list commands;
        for (const char* c : kActionCommands) commands.append(py::bytes(c));
        return commands;
    }();

    // Lets the tests write messages with the server's own code and read them back with the parser,
    // so a change of format on one side shows up.
    py::module_ testing = m.def_submodule("_formatter", "The server's message writers, for the reader's tests");
    testing.def("fixed", &fmtFixed);
    testing.def("init", [](double halfSize, std::int64_t timeLimitNs, double rear, double front, double maxSpeed,
                           double turn, double hardTurn) {
        // Sets the fields this function has arguments for; the others keep their defaults. The
        // time limit is given in nanoseconds, the unit limitsOf() also divides from.
        World world;
        world.halfSize = halfSize;
        world.timeLimit = timeLimitNs;
        world.vehicleParams.rearView = rear;
        world.vehicleParams.frontView = front;
        world.vehicleParams.maxSpeed = maxSpeed;
        world.vehicleParams.turn = turn;
        world.vehicleParams.hardTurn = hardTurn;
        return py::bytes(formatted([&](OutputBuffer& out) { sendInit(out, world); }));
    });
    testing.def("telemetry", &formatTelemetry);
    // pybind11 accepts a string of one character for `letter` and refuses a longer one. Which
    // letter it is goes unchecked here, so tests can also write letters that mean nothing.
    testing.def("event", [](char letter, std::int64_t elapsedNs) {
        return py::bytes(formatted([&](OutputBuffer& out) { sendEvent(out, letter, elapsedNs); }));
    });
    testing.def("run_end", [](std::int64_t elapsedNs, std::int64_t scoreNs) {
        return py::bytes(formatted([&](OutputBuffer& out) { sendRunEnd(out, elapsedNs, scoreNs); }));
    });
}
