#pragma once
// The one reader of the messages a Velsork server sends to its controller:
// typed records of every message and the cutting of the byte stream into
// messages. Used by everything that reads the server's side of a game (the
// sample controller, the recorder, the replay, the Python package); it needs
// nothing of the rest of the project.
//
// Every message is one upper-case letter, its fields and a ";", tokens
// separated by exactly one space; every number is followed by one space, so
// a message with numbers ends in " ;". There is no line end: the next
// message starts right after the ";". Lengths and speeds have 3 decimals,
// angles 1 decimal, times are whole milliseconds (a negative time is written
// with "~" instead of "-").

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wire {

// The server broke the message format (or this reader is out of date).
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "I <width> <height> <timeLimit> <rearView> <frontView> <maxSpeed> <turn> <hardTurn> ;"
// Sent once, right after the connection is accepted. The vehicle's
// acceleration and braking are not told.
struct InitMessage {
    double width = 0.0;   // terrain side along x; the terrain is centred on the origin
    double height = 0.0;  // the same value: the terrain is square
    std::int64_t timeLimitMs = 0;
    double rearView = 0.0;   // how far the vehicle sees behind
    double frontView = 0.0;  // how far the vehicle sees ahead
    double maxSpeed = 0.0;   // units per second
    double turn = 0.0;       // degrees per second, normal turn
    double hardTurn = 0.0;   // degrees per second, hard turn
};

// The vehicle's two control states as the control field shows them:
// accel -1 brake, 0 roll, +1 accelerate (letters "b", "-", "a");
// turn -2 hard right, -1 right, 0 straight, +1 left, +2 hard left
// (letters "R", "r", "-", "l", "L").
struct Control {
    int accel = 0;
    int turn = 0;
    bool operator==(const Control&) const = default;
};

// A boulder, crater or home as telemetry reports it: centre and radius.
struct SeenCircle {
    double x = 0.0;
    double y = 0.0;
    double r = 0.0;
};

struct SeenMartian {
    double x = 0.0;
    double y = 0.0;
    double dir = 0.0;  // degrees counter-clockwise from +x
    double speed = 0.0;
};

// "T <ms> <control> <x> <y> <dir> <speed> [groups] ;" every 100 ms of run
// time, and once more right after each bounce. Groups: "b x y r", "c x y r",
// "h 0.000 0.000 5.000", "m x y dir speed", for the objects in view.
struct TelemetryMessage {
    std::int64_t timeMs = 0;  // run time of this message
    Control control;
    double x = 0.0;
    double y = 0.0;
    double dir = 0.0;  // degrees counter-clockwise from +x, within [-180, 180]
    double speed = 0.0;
    std::vector<SeenCircle> boulders;
    std::vector<SeenCircle> craters;
    bool homeSeen = false;
    std::vector<SeenMartian> martians;
};

// "B <ms> ;" bounce (the run goes on), "C <ms> ;" fell into a crater,
// "K <ms> ;" caught by a martian, "S <ms> ;" reached home.
struct EventMessage {
    char letter = 'B';
    std::int64_t timeMs = 0;
};

// "E <ms> <score> ;" at the end of every run; lower scores are better.
struct RunEndMessage {
    std::int64_t timeMs = 0;
    std::int64_t score = 0;
};

using Message = std::variant<InitMessage, TelemetryMessage, EventMessage, RunEndMessage>;

// Parses one whole message, its ";" included. Throws ProtocolError.
Message parseMessage(std::string_view text);

// Cuts the received byte stream into messages.
class MessageReader {
public:
    void append(std::string_view bytes);
    // The next complete message (";" included), or nullopt until more bytes
    // have arrived.
    std::optional<std::string> next();
    // True while a message has begun but its ";" has not arrived yet.
    bool partial() const { return start_ < pending_.size(); }
    // The bytes of that unfinished message.
    std::string pending() const { return pending_.substr(start_); }

private:
    // Bytes received, the messages handed out before `start_` included: they
    // are dropped when the buffer is appended to, so that taking each
    // message costs its own length, not the length of what follows it.
    // No ";" lies in [start_, searched_).
    std::string pending_;
    std::size_t start_ = 0;
    std::size_t searched_ = 0;
};

}  // namespace wire
