#pragma once
// The driving decisions: from the latest telemetry to the control state
// wanted, and from there to the commands that step the vehicle's controls.
//
// Home is always the circle of radius 5 about the origin. The driver tries
// headings around the vehicle and takes the one closest to the bearing of
// home whose path over the next seconds stays clear of every crater and
// boulder seen so far in this run, of the terrain edge and of the martians
// now in view. It slows down for sharp turns and for blocked paths.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/message_reader.h"

namespace bot {

using wire::Control;
using wire::EventMessage;
using wire::InitMessage;
using wire::Message;
using wire::MessageReader;
using wire::parseMessage;
using wire::ProtocolError;
using wire::RunEndMessage;
using wire::SeenCircle;
using wire::SeenMartian;
using wire::TelemetryMessage;

struct Vec2 {
    double x = 0.0;
    double y = 0.0;
};

// What the path along one candidate heading runs into. Every hazard has a
// hard limit (the distance at which the run ends or the vehicle bounces)
// and a wider safety margin around it.
struct PathCheck {
    bool blocked = false;      // the path crosses a hard limit
    double length = 0.0;       // length of the path checked
    double clearLength = 0.0;  // distance driven before the first hard limit (the whole path when clear)
    double intrusion = 0.0;    // deepest reach into a safety margin, beyond the vehicle's present depth
};

// The vehicle as the driver plans with it: where it will be, and where it
// will point, when the commands sent now take effect.
struct Pose {
    Vec2 pos;
    double dir = 0.0;  // degrees
    double speed = 0.0;
};

// One decision, as the debug drawing shows it: where the plan started, the
// heading chosen and what its path runs into, and the speed aimed at.
struct Decision {
    Pose pose;
    double homeBearing = 0.0;  // degrees
    double heading = 0.0;      // degrees, the heading chosen
    PathCheck check;           // of the path along `heading`
    double targetSpeed = 0.0;
    const char* speedReason = "";  // why `targetSpeed`, a few words
    Control control;           // the control state wanted
};

// One line about a decision, for example
// "heading 135 (home 130): path blocked after 4.5 of 18.0, slow to 1.1".
std::string describe(const Decision& decision);

// The commands that step the controls from `from` to `to`: each command
// moves the acceleration and/or the turn by one step, so "--" to "aR" is
// "ar;r;". Empty when nothing needs to change.
std::string commandsToReach(Control from, Control to);

// What to send for a telemetry message, given what Driver::respond gave
// for it: the commands (none when it goes unanswered) and one empty command,
// which ends the answer. The empty command also ends the server's poll, so
// the answer is valid in real time and in lockstep, where the server waits
// for it.
std::string answerText(const std::optional<std::string>& commands);

// Brings an angle in degrees into [-180, 180].
double wrapDegrees(double degrees);

class Driver {
public:
    explicit Driver(const InitMessage& init);

    // Forgets everything learnt in the previous run. Call after "E".
    void startRun();

    // The commands to send for this telemetry message, or nullopt when it
    // must go unanswered: the server applies commands only every 50 ms, so a
    // message less than 100 ms after the last one answered (the extra one
    // after a bounce) cannot show the effect of that answer yet, and
    // answering it would step the controls twice.
    std::optional<std::string> respond(const TelemetryMessage& t);

    // The control state wanted for the situation this message shows.
    // Remembers its craters and boulders for the rest of the run.
    Control decide(const TelemetryMessage& t);

    // Checks the path that turns from `pose` towards the absolute heading
    // `heading` (degrees) and then holds it, against what is known. With
    // `points`, also gives the positions of the path checked, one per step.
    PathCheck checkPath(const Pose& pose, double heading, std::vector<Vec2>* points = nullptr) const;

    double lastHeading() const { return lastHeading_; }
    // The latest decision (of decide, or of respond when it answered).
    const Decision& lastDecision() const { return decision_; }
    // The craters and boulders remembered in this run.
    const std::vector<SeenCircle>& knownCraters() const { return known_.craters; }
    const std::vector<SeenCircle>& knownBoulders() const { return known_.boulders; }

private:
    struct Known {
        std::vector<SeenCircle> craters;
        std::vector<SeenCircle> boulders;
        std::vector<SeenMartian> martians;  // from the latest message only: they move
    };

    void remember(const TelemetryMessage& t);
    double turnRate(int turn) const;  // degrees per second for a turn state
    // The turn state whose rotation until the next answer comes closest to
    // `error` degrees.
    int turnFor(double error) const;

    InitMessage init_;
    Known known_;
    std::optional<std::int64_t> lastAnsweredMs_;
    double lastHeading_ = 0.0;
    bool haveHeading_ = false;
    Decision decision_;
};

}  // namespace bot
