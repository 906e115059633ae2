// The extension module velsork._velsork: the game core, the protocol reader
// and the environments' C++ side, for the Python package in velsork/.
// Every call that plays the game releases the interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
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

SeedPair gameSeed(const PySeed& seed) { return {seed.first, seed.second}; }

py::object toPython(wire::Message&& message) {
    return std::visit([](auto&& record) { return py::cast(std::move(record)); }, std::move(message));
}

py::list parseAll(std::string_view bytes) {
    wire::MessageReader reader;
    reader.append(bytes);
    py::list out;
    while (auto text = reader.next()) out.append(toPython(wire::parseMessage(*text)));
    if (reader.partial()) throw wire::ProtocolError("unfinished message at the end: \"" + reader.pending() + "\"");
    return out;
}

std::string fmtFixed(double x, int decimals) {
    std::string s;
    appendFixed(s, x, decimals);
    return s;
}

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
    std::string text;
    OutputBuffer out([&](const char* bytes, std::size_t count) { text.append(bytes, count); });
    write(out);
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
    World world;
    world.halfSize = 1e9;
    ::Run run;
    run.world = &world;
    run.vehicle.motion = makeMotionState(x, y, dir, speed);
    run.vehicle.motion.dir = dir;
    run.vehicle.control.accel = static_cast<AccelState>(accel);
    run.vehicle.control.turn = static_cast<TurnState>(turn);
    const auto addObject = [&](ObjectKind kind, double ox, double oy, double r) {
        world.objects.push_back({kind, {{ox, oy}, r}});
    };
    for (const auto& b : boulders) addObject(ObjectKind::Boulder, b[0], b[1], b[2]);
    for (const auto& c : craters) addObject(ObjectKind::Crater, c[0], c[1], c[2]);
    if (home) addObject(ObjectKind::Home, 0.0, 0.0, kHomeRadius);
    for (std::uint32_t k = 0; k < world.objects.size(); ++k) {
        run.entities.push_back({entityKindOf(world.objects[k].kind), k, true});
    }
    for (std::size_t i = 0; i < martians.size(); ++i) {
        EnemyState enemy;
        enemy.id = static_cast<std::int32_t>(i);
        enemy.motion = makeMotionState(martians[i][0], martians[i][1], martians[i][2], martians[i][3]);
        enemy.motion.dir = martians[i][2];
        run.enemies.push_back(enemy);
        run.entities.push_back({EntityKind::Martian, static_cast<std::uint32_t>(i), true});
    }
    for (std::uint32_t e = 0; e < run.entities.size(); ++e) run.seen.push_back(e);
    return py::bytes(formatted([&](OutputBuffer& out) { sendTelemetry(out, elapsedNs, run); }));
}

class PyEnvCore {
public:
    PyEnvCore(const std::string& mapPath, PySeed seed, int boulders, int craters, int martians)
        : core_(sharedMap(mapPath), gameSeed(seed), ObservationShape{boulders, craters, martians}) {}

    py::array_t<float> reset(std::optional<PySeed> seed, std::optional<int> run) {
        py::array_t<float> obs(core_.observationSize());
        float* data = obs.mutable_data();
        std::optional<SeedPair> s;
        if (seed) s = gameSeed(*seed);
        {
            py::gil_scoped_release unlocked;
            core_.reset(s, run, data);
        }
        return obs;
    }

    py::tuple step(int action) {
        py::array_t<float> obs(core_.observationSize());
        float* data = obs.mutable_data();
        EnvStep result;
        {
            py::gil_scoped_release unlocked;
            result = core_.step(action, data);
        }
        return py::make_tuple(std::move(obs), result.reward, result.terminated, static_cast<int>(result.outcome),
                              result.scoreMs);
    }

    py::array_t<std::uint8_t> render() const {
        py::array_t<std::uint8_t> rgb({kRenderHeight, kRenderWidth, 3});
        renderScene(core_.game().sequence(), rgb.mutable_data());
        return rgb;
    }

    EnvCore& core() { return core_; }

private:
    EnvCore core_;
};

class PyVectorCore {
public:
    PyVectorCore(const std::string& mapPath, int n, PySeed seed, int boulders, int craters, int martians,
                 int threads)
        : core_(sharedMap(mapPath), n, gameSeed(seed), ObservationShape{boulders, craters, martians}, threads),
          obsSize_(core_.env(0).observationSize()) {}

    py::array_t<float> reset(std::optional<PySeed> seed) {
        py::array_t<float> obs({core_.size(), obsSize_});
        float* data = obs.mutable_data();
        std::optional<SeedPair> s;
        if (seed) s = gameSeed(*seed);
        {
            py::gil_scoped_release unlocked;
            core_.reset(s, data);
        }
        return obs;
    }

    py::tuple step(py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> actions) {
        const py::ssize_t n = core_.size();
        if (actions.ndim() != 1 || actions.shape(0) != n) {
            throw py::value_error("actions must have shape (" + std::to_string(n) + ",)");
        }
        py::array_t<float> obs({n, static_cast<py::ssize_t>(obsSize_)});
        py::array_t<double> rewards(n);
        py::array_t<bool> terminated(n);
        py::array_t<bool> truncated(n);
        py::array_t<std::int8_t> outcomes(n);
        py::array_t<std::int64_t> scores(n);
        const VectorStep out{obs.mutable_data(), rewards.mutable_data(), terminated.mutable_data(),
                             truncated.mutable_data(), outcomes.mutable_data(), scores.mutable_data()};
        const std::int64_t* a = actions.data();
        {
            py::gil_scoped_release unlocked;
            core_.step(a, out);
        }
        return py::make_tuple(obs, rewards, terminated, truncated, outcomes, scores);
    }

    VectorCore& core() { return core_; }

private:
    VectorCore core_;
    int obsSize_;
};

}  // namespace

PYBIND11_MODULE(_velsork, m) {
    m.doc() = "Velsork's game core and protocol reader (use the velsork package)";

    static py::exception<wire::ProtocolError> protocolError(m, "ProtocolError", PyExc_ValueError);
    static py::exception<Failure> gameError(m, "GameError", PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const wire::ProtocolError& e) {
            protocolError(e.what());
        } catch (const Failure& e) {
            gameError((std::string(kindName(e.kind())) + ": " + e.message()).c_str());
        }
    });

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
            return "TelemetryMessage(time_ms=" + std::to_string(t.timeMs) + ", x=" + fmtFixed(t.x, 3) +
                   ", y=" + fmtFixed(t.y, 3) + ", dir=" + fmtFixed(t.dir, 1) + ", speed=" + fmtFixed(t.speed, 3) +
                   ", boulders=[" + circlesText(t.boulders) + "], craters=[" + circlesText(t.craters) +
                   "], home_seen=" + (t.homeSeen ? "True" : "False") +
                   ", martians=" + std::to_string(t.martians.size()) + ")";
        });

    py::class_<wire::EventMessage>(m, "EventMessage", "\"B\" bounce, \"C\" crater, \"K\" martian, \"S\" home")
        .def_property_readonly("letter", [](const wire::EventMessage& e) { return std::string(1, e.letter); })
        .def_property_readonly("kind", [](const wire::EventMessage& e) { return std::string(1, e.letter); })
        .def_readonly("time_ms", &wire::EventMessage::timeMs)
        .def("__repr__", [](const wire::EventMessage& e) {
            return std::string("EventMessage('") + e.letter + "', time_ms=" + std::to_string(e.timeMs) + ")";
        });

    py::class_<wire::RunEndMessage>(m, "RunEndMessage", "\"E\": the end of a run and its score (lower is better)")
        .def_readonly("time_ms", &wire::RunEndMessage::timeMs)
        .def_readonly("score", &wire::RunEndMessage::score)
        .def_property_readonly("kind", [](const wire::RunEndMessage&) { return "E"; })
        .def("__repr__", [](const wire::RunEndMessage& e) {
            return "RunEndMessage(time_ms=" + std::to_string(e.timeMs) + ", score=" + std::to_string(e.score) + ")";
        });

    m.def("parse", [](py::bytes data) { return parseAll(std::string_view(data)); }, py::arg("data"),
          "Every message in `data` (whole messages, each ended by \";\") as typed records.");
    m.def("parse_message", [](py::bytes data) { return toPython(wire::parseMessage(std::string_view(data))); },
          py::arg("message"), "One whole message, its \";\" included, as a typed record.");

    py::class_<wire::MessageReader>(m, "MessageReader", "Cuts a received byte stream into messages")
        .def(py::init<>())
        .def("append", [](wire::MessageReader& r, py::bytes data) { r.append(std::string_view(data)); })
        .def("next", [](wire::MessageReader& r) -> std::optional<py::bytes> {
            auto text = r.next();
            if (!text) return std::nullopt;
            return py::bytes(*text);
        }, "The next whole message (\";\" included), or None until more bytes arrive.")
        .def_property_readonly("partial", &wire::MessageReader::partial);

    py::class_<InProcessGame>(m, "_Game")
        .def(py::init([](const std::string& mapPath, PySeed seed) {
            const SharedMap map = sharedMap(mapPath);
            return std::make_unique<InProcessGame>(map.world, gameSeed(seed), map.indexes);
        }))
        .def("step", [](InProcessGame& g, py::bytes commands) {
            std::string out;
            const std::string in(commands);
            {
                py::gil_scoped_release unlocked;
                g.step(in, out);
            }
            return py::bytes(out);
        })
        .def_property_readonly("finished", &InProcessGame::finished)
        .def_property_readonly("telemetry_count", &InProcessGame::telemetryCount)
        .def("take_result_lines", &InProcessGame::takeResultLines)
        .def("render", [](const InProcessGame& g) {
            py::array_t<std::uint8_t> rgb({kRenderHeight, kRenderWidth, 3});
            renderScene(g.sequence(), rgb.mutable_data());
            return rgb;
        });

    py::class_<PyEnvCore>(m, "_EnvCore")
        .def(py::init<const std::string&, PySeed, int, int, int>())
        .def("reset", &PyEnvCore::reset)
        .def("step", &PyEnvCore::step)
        .def("render", &PyEnvCore::render)
        .def_property_readonly("telemetry_bytes", [](PyEnvCore& e) { return py::bytes(e.core().telemetryText()); })
        .def_property_readonly("telemetry", [](PyEnvCore& e) { return e.core().telemetry(); })
        .def_property_readonly("init", [](PyEnvCore& e) { return e.core().init(); })
        .def_property_readonly("events", [](PyEnvCore& e) { return e.core().events(); })
        .def_property_readonly("run_index", [](PyEnvCore& e) { return e.core().runIndex(); })
        .def_property_readonly("observation_size", [](PyEnvCore& e) { return e.core().observationSize(); })
        .def("take_result_lines", [](PyEnvCore& e) { return e.core().game().takeResultLines(); });

    py::class_<PyVectorCore>(m, "_VectorCore")
        .def(py::init<const std::string&, int, PySeed, int, int, int, int>())
        .def("reset", &PyVectorCore::reset)
        .def("step", &PyVectorCore::step)
        .def_property_readonly("threads", [](PyVectorCore& v) { return v.core().threads(); })
        .def("telemetry_bytes", [](PyVectorCore& v, int i) { return py::bytes(v.core().env(i).telemetryText()); })
        .def("run_indices", [](PyVectorCore& v) {
            py::array_t<std::int64_t> runs(v.core().size());
            for (int i = 0; i < v.core().size(); ++i) runs.mutable_data()[i] = v.core().env(i).runIndex();
            return runs;
        });

    m.def("observation_bounds", [](int boulders, int craters, int martians) {
        const ObservationShape shape{boulders, craters, martians};
        py::array_t<float> low(observationSize(shape));
        py::array_t<float> high(observationSize(shape));
        observationBounds(shape, low.mutable_data(), high.mutable_data());
        return py::make_tuple(low, high);
    });
    m.def("observation", [](const wire::TelemetryMessage& t, int boulders, int craters, int martians) {
        const ObservationShape shape{boulders, craters, martians};
        py::array_t<float> obs(observationSize(shape));
        std::vector<std::pair<float, int>> order;
        writeObservation(t, shape, order, obs.mutable_data());
        return obs;
    });
    m.def("outcome_name", [](int code) { return outcomeName(static_cast<EpisodeOutcome>(code)); });
    m.attr("ACTION_COMMANDS") = [] {
        py::list commands;
        for (const char* c : kActionCommands) commands.append(py::bytes(c));
        return commands;
    }();

    py::module_ testing = m.def_submodule("_formatter", "The server's message writers, for the reader's tests");
    testing.def("fixed", &fmtFixed);
    testing.def("init", [](double halfSize, std::int64_t timeLimitNs, double rear, double front, double maxSpeed,
                           double turn, double hardTurn) {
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
    testing.def("event", [](char letter, std::int64_t elapsedNs) {
        return py::bytes(formatted([&](OutputBuffer& out) { sendEvent(out, letter, elapsedNs); }));
    });
    testing.def("run_end", [](std::int64_t elapsedNs, std::int64_t scoreNs) {
        return py::bytes(formatted([&](OutputBuffer& out) { sendRunEnd(out, elapsedNs, scoreNs); }));
    });
}
