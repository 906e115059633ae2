#include "driver.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHomeRadius = 5.0;  // home: this circle about the origin
constexpr double kVehicleRadius = 0.5;

// Timing of the protocol: a command sent in answer to a telemetry message
// is taken by the server's next command poll, at most 50 ms later, and its
// effect shows in the telemetry 100 ms after the one answered.
constexpr double kCommandDelay = 0.05;      // seconds
constexpr std::int64_t kAnswerEveryMs = 100;

// Candidate headings: every 5 degrees around the vehicle.
constexpr int kCandidateStep = 5;

// The path checked for a candidate: turn towards it at the rate the turn
// rule below would pick, then hold it. Longer at speed, so that there is
// room to brake; the plan never assumes less than a walking pace, so that a
// standing vehicle still tells clear headings from blocked ones.
constexpr double kPathBase = 10.0;
constexpr double kPathPerSpeed = 2.0;  // extra length per unit of speed
constexpr double kPathStep = 0.5;
constexpr double kMinPlanSpeed = 4.0;

// Clearances kept by the path, beyond what would really end the run or
// bounce the vehicle: a crater swallows the vehicle once its centre is inside
// the crater, a boulder bounces it at 0.5 + r, a martian kills within 0.9.
constexpr double kCraterMargin = 1.5;
constexpr double kBoulderMargin = 0.8;
constexpr double kMartianMargin = 3.5;
constexpr double kMartianMarginGrowth = 1.0;  // per second ahead: martians change course
constexpr double kMartianKillDistance = 0.9;
constexpr double kEdgeMargin = 1.0;  // the edge bounces the vehicle at halfSize - 0.5

// Choosing among the candidates: degrees of deviation from the bearing of
// home are the cost; changing one's mind costs a little, so the vehicle
// keeps following a wall one way instead of dithering; a blocked path costs
// more than any clear one, and the sooner it is blocked the more.
constexpr double kChangeOfMindWeight = 0.2;
constexpr double kBlockedCost = 400.0;

// Turn rule on the heading error (degrees). A hard turn turns about 10
// degrees between two answers, a normal one about 4.5.
constexpr double kHardTurnAbove = 12.0;
constexpr double kTurnAbove = 2.5;

// Speed rule: fraction of the top speed allowed for a heading error.
constexpr double kSharpTurn = 60.0;
constexpr double kSharpTurnSpeed = 0.3;
constexpr double kWideTurn = 25.0;
constexpr double kWideTurnSpeed = 0.6;
constexpr double kSpeedSlack = 0.5;  // units per second either side of the target before acting

double radians(double degrees) { return degrees * kPi / 180.0; }
double degrees(double radians) { return radians * 180.0 / kPi; }
Vec2 unit(double dirDegrees) { return {std::cos(radians(dirDegrees)), std::sin(radians(dirDegrees))}; }
double distance(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }
int sign(double x) { return x < 0.0 ? -1 : 1; }

// One thing the path must keep away from: the centre, its velocity (zero
// for fixed objects), how close the path may come, and how that allowance
// grows with the time ahead.
struct Hazard {
    Vec2 centre;
    Vec2 velocity;
    double keepOut = 0.0;
    double growth = 0.0;
};

// Keeps a remembered circle once: the same object is reported with the same
// text, hence the same numbers, in every message.
void addOnce(std::vector<SeenCircle>& list, const SeenCircle& c) {
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const SeenCircle& k) { return k.x == c.x && k.y == c.y && k.r == c.r; });
    if (!known) list.push_back(c);
}

}  // namespace

double wrapDegrees(double degrees) { return std::remainder(degrees, 360.0); }

std::string commandsToReach(Control from, Control to) {
    std::string out;
    while (from != to) {
        if (to.accel > from.accel) {
            out += 'a';
            ++from.accel;
        } else if (to.accel < from.accel) {
            out += 'b';
            --from.accel;
        }
        if (to.turn > from.turn) {
            out += 'l';
            ++from.turn;
        } else if (to.turn < from.turn) {
            out += 'r';
            --from.turn;
        }
        out += ';';
    }
    return out;
}

Driver::Driver(const InitMessage& init) : init_(init) {}

void Driver::startRun() {
    known_ = Known{};
    lastAnsweredMs_.reset();
    haveHeading_ = false;
}

double Driver::turnRate(int turn) const {
    switch (turn) {
        case -2: return -init_.hardTurn;
        case -1: return -init_.turn;
        case 1: return init_.turn;
        case 2: return init_.hardTurn;
        default: return 0.0;
    }
}

void Driver::remember(const TelemetryMessage& t) {
    for (const auto& c : t.craters) addOnce(known_.craters, c);
    for (const auto& b : t.boulders) addOnce(known_.boulders, b);
    known_.martians = t.martians;
}

std::optional<std::string> Driver::respond(const TelemetryMessage& t) {
    if (lastAnsweredMs_ && t.timeMs < *lastAnsweredMs_ + kAnswerEveryMs) {
        remember(t);
        return std::nullopt;
    }
    lastAnsweredMs_ = t.timeMs;
    return commandsToReach(t.control, decide(t));
}

PathCheck Driver::checkPath(const Pose& pose, double heading) const {
    PathCheck result;
    result.clearLength = result.length = kPathBase + kPathPerSpeed * pose.speed;
    const double planSpeed = std::max(pose.speed, kMinPlanSpeed);

    // Only what the path can reach matters. A hazard the vehicle is already
    // closer to than its allowance (after a bounce, say) only blocks paths
    // that come closer still.
    std::vector<Hazard> hazards;
    auto consider = [&](Vec2 centre, Vec2 velocity, double keepOut, double growth, double hardLimit) {
        const double now = distance(pose.pos, centre);
        if (now > result.length + keepOut + growth * result.length / planSpeed) return;
        if (now < keepOut) keepOut = std::max(hardLimit, now - 0.01);
        hazards.push_back({centre, velocity, keepOut, growth});
    };
    for (const auto& c : known_.craters) consider({c.x, c.y}, {}, c.r + kCraterMargin, 0.0, c.r);
    for (const auto& b : known_.boulders) {
        const double bounce = b.r + kVehicleRadius;
        consider({b.x, b.y}, {}, bounce + kBoulderMargin, 0.0, bounce);
    }
    for (const auto& m : known_.martians) {
        const Vec2 h = unit(m.dir);
        consider({m.x, m.y}, {h.x * m.speed, h.y * m.speed}, kMartianMargin, kMartianMarginGrowth,
                 kMartianKillDistance);
    }

    const double edge = init_.width / 2.0 - kVehicleRadius - kEdgeMargin;
    Vec2 p = pose.pos;
    double dir = pose.dir;
    double time = 0.0;
    for (double driven = kPathStep; driven <= result.length; driven += kPathStep) {
        const double error = wrapDegrees(heading - dir);
        const double rate = std::abs(error) > kHardTurnAbove ? init_.hardTurn : init_.turn;
        const double maxTurn = rate * kPathStep / planSpeed;
        dir += std::clamp(error, -maxTurn, maxTurn);
        const Vec2 step = unit(dir);
        p = {p.x + kPathStep * step.x, p.y + kPathStep * step.y};
        time += kPathStep / planSpeed;

        // Reaching home ends the run: nothing beyond it can matter.
        if (std::hypot(p.x, p.y) < kHomeRadius - kVehicleRadius) return result;

        bool conflict = std::abs(p.x) > edge || std::abs(p.y) > edge;
        for (const auto& h : hazards) {
            if (conflict) break;
            const Vec2 c{h.centre.x + h.velocity.x * time, h.centre.y + h.velocity.y * time};
            conflict = distance(p, c) < h.keepOut + h.growth * time;
        }
        if (conflict) {
            result.blocked = true;
            result.clearLength = driven - kPathStep;
            return result;
        }
    }
    return result;
}

Control Driver::decide(const TelemetryMessage& t) {
    remember(t);

    // Plan from where the vehicle will be when the commands take effect.
    Pose pose;
    pose.dir = wrapDegrees(t.dir + turnRate(t.control.turn) * kCommandDelay);
    const Vec2 meanHeading = unit(t.dir + turnRate(t.control.turn) * kCommandDelay / 2.0);
    pose.pos = {t.x + meanHeading.x * t.speed * kCommandDelay, t.y + meanHeading.y * t.speed * kCommandDelay};
    pose.speed = t.speed;

    const double homeBearing = degrees(std::atan2(-pose.pos.y, -pose.pos.x));
    double bestHeading = homeBearing;
    double bestCost = INFINITY;
    PathCheck best;
    for (int k = -180 / kCandidateStep + 1; k <= 180 / kCandidateStep; ++k) {
        const double heading = wrapDegrees(pose.dir + k * kCandidateStep);
        const PathCheck check = checkPath(pose, heading);
        double cost = std::abs(wrapDegrees(heading - homeBearing));
        if (haveHeading_) cost += kChangeOfMindWeight * std::abs(wrapDegrees(heading - lastHeading_));
        if (check.blocked) cost += kBlockedCost * (2.0 - check.clearLength / check.length);
        if (cost < bestCost) {
            bestCost = cost;
            bestHeading = heading;
            best = check;
        }
    }
    lastHeading_ = bestHeading;
    haveHeading_ = true;

    const double error = wrapDegrees(bestHeading - pose.dir);
    Control want;
    if (std::abs(error) > kHardTurnAbove) {
        want.turn = 2 * sign(error);
    } else if (std::abs(error) > kTurnAbove) {
        want.turn = sign(error);
    }

    double target = init_.maxSpeed;
    if (std::abs(error) > kSharpTurn) {
        target = kSharpTurnSpeed * init_.maxSpeed;
    } else if (std::abs(error) > kWideTurn) {
        target = kWideTurnSpeed * init_.maxSpeed;
    }
    // Every path runs into something: slow down so that the next plans,
    // made at a lower speed with tighter turns, can find a way.
    if (best.blocked) target = std::min(target, best.clearLength / kPathPerSpeed / 2.0);

    if (target >= init_.maxSpeed || t.speed < target - kSpeedSlack) {
        want.accel = 1;
    } else if (t.speed > target + kSpeedSlack) {
        want.accel = -1;
    }
    return want;
}
