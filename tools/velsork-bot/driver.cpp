#include "driver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bot {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHomeRadius = 5.0;  // home: this circle about the origin
constexpr double kVehicleRadius = 0.5;

// Timing of the protocol: a command sent in answer to a telemetry message
// is taken by the server's next command poll, at most 50 ms later, and its
// effect shows in the telemetry 100 ms after the one answered.
constexpr double kCommandDelay = 0.05;      // seconds
constexpr std::int64_t kAnswerEveryMs = 100;
constexpr double kAnswerPeriod = 0.1;  // seconds a control state holds

// Candidate headings: the bearing of home, and every multiple of 5 degrees.
// The grid is fixed, not turned with the vehicle, so that the heading
// chosen does not wander with the vehicle's own small swings.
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
// keeps following a wall one way instead of dithering; reaching into a
// safety margin costs per unit of depth; a blocked path costs more than any
// clear one, and the sooner it is blocked the more.
constexpr double kChangeOfMindWeight = 0.2;
constexpr double kIntrusionCost = 60.0;
constexpr double kBlockedCost = 400.0;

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

// One thing the path must keep away from: the centre, its velocity (zero
// for fixed objects), the hard limit and the safety margin around the
// centre, and how both grow with the time ahead (martians change course).
struct Hazard {
    Vec2 centre;
    Vec2 velocity;
    double hardLimit = 0.0;
    double margin = 0.0;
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

int Driver::turnFor(double error) const {
    int best = 0;
    for (int turn = -2; turn <= 2; ++turn) {
        if (std::abs(error - turnRate(turn) * kAnswerPeriod) < std::abs(error - turnRate(best) * kAnswerPeriod)) {
            best = turn;
        }
    }
    return best;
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

std::string answerText(const std::optional<std::string>& commands) { return commands.value_or("") + ";"; }

PathCheck Driver::checkPath(const Pose& pose, double heading, std::vector<Vec2>* points) const {
    PathCheck result;
    result.clearLength = result.length = kPathBase + kPathPerSpeed * pose.speed;
    const double planSpeed = std::max(pose.speed, kMinPlanSpeed);
    const double horizon = result.length / planSpeed;  // seconds

    // Only what the path can reach matters. A margin the vehicle is already
    // inside (after a bounce, or skimming a wall) only counts where the path
    // goes deeper than the vehicle is now, so that paths leading out of it
    // stay free.
    std::vector<Hazard> hazards;
    auto consider = [&](Vec2 centre, Vec2 velocity, double hardLimit, double margin, double growth) {
        const double now = distance(pose.pos, centre);
        if (now > result.length + margin + growth * horizon + std::hypot(velocity.x, velocity.y) * horizon) return;
        hazards.push_back({centre, velocity, hardLimit, std::min(margin, now), growth});
    };
    for (const auto& c : known_.craters) consider({c.x, c.y}, {}, c.r, c.r + kCraterMargin, 0.0);
    for (const auto& b : known_.boulders) {
        const double bounce = b.r + kVehicleRadius;
        consider({b.x, b.y}, {}, bounce, bounce + kBoulderMargin, 0.0);
    }
    for (const auto& m : known_.martians) {
        const Vec2 h = unit(m.dir);
        consider({m.x, m.y}, {h.x * m.speed, h.y * m.speed}, kMartianKillDistance, kMartianMargin,
                 kMartianMarginGrowth);
    }

    const double edge = init_.width / 2.0 - kVehicleRadius;
    const double edgeDepthNow = std::max(std::abs(pose.pos.x), std::abs(pose.pos.y)) - (edge - kEdgeMargin);
    Vec2 p = pose.pos;
    double dir = pose.dir;
    double time = 0.0;
    for (double driven = kPathStep; driven <= result.length; driven += kPathStep) {
        const double error = wrapDegrees(heading - dir);
        const double maxTurn = std::abs(turnRate(turnFor(error))) * kPathStep / planSpeed;
        dir += std::clamp(error, -maxTurn, maxTurn);
        const Vec2 step = unit(dir);
        p = {p.x + kPathStep * step.x, p.y + kPathStep * step.y};
        time += kPathStep / planSpeed;
        if (points) points->push_back(p);

        // Reaching home ends the run: nothing beyond it can matter.
        if (std::hypot(p.x, p.y) < kHomeRadius - kVehicleRadius) return result;

        const double edgeDepth = std::max(std::abs(p.x), std::abs(p.y)) - (edge - kEdgeMargin);
        bool hit = edgeDepth > kEdgeMargin;
        result.intrusion = std::max(result.intrusion, edgeDepth - std::max(0.0, edgeDepthNow));
        for (const auto& h : hazards) {
            const Vec2 c{h.centre.x + h.velocity.x * time, h.centre.y + h.velocity.y * time};
            const double d = distance(p, c);
            hit = hit || d < h.hardLimit + h.growth * time / 2.0;
            result.intrusion = std::max(result.intrusion, h.margin + h.growth * time - d);
        }
        if (hit) {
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
    std::vector<double> candidates{homeBearing};
    for (int k = -180 / kCandidateStep + 1; k <= 180 / kCandidateStep; ++k) candidates.push_back(k * kCandidateStep);
    for (const double heading : candidates) {
        const PathCheck check = checkPath(pose, heading);
        double cost = std::abs(wrapDegrees(heading - homeBearing));
        if (haveHeading_) cost += kChangeOfMindWeight * std::abs(wrapDegrees(heading - lastHeading_));
        cost += kIntrusionCost * check.intrusion;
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
    want.turn = turnFor(error);

    double target = init_.maxSpeed;
    const char* speedReason = "full speed";
    if (std::abs(error) > kSharpTurn) {
        target = kSharpTurnSpeed * init_.maxSpeed;
        speedReason = "sharp turn";
    } else if (std::abs(error) > kWideTurn) {
        target = kWideTurnSpeed * init_.maxSpeed;
        speedReason = "wide turn";
    }
    // Close to something: slow down, turns get tighter. Every path runs into
    // something: slow down more, so that the next plans, made at a lower
    // speed, can find a way.
    if (best.intrusion > 0.0 && kWideTurnSpeed * init_.maxSpeed < target) speedReason = "close to an obstacle";
    if (best.intrusion > 0.0) target = std::min(target, kWideTurnSpeed * init_.maxSpeed);
    if (best.blocked && best.clearLength / kPathPerSpeed / 2.0 < target) speedReason = "every path blocked";
    if (best.blocked) target = std::min(target, best.clearLength / kPathPerSpeed / 2.0);

    if (target >= init_.maxSpeed || t.speed < target - kSpeedSlack) {
        want.accel = 1;
    } else if (t.speed > target + kSpeedSlack) {
        want.accel = -1;
    }
    decision_ = Decision{pose, homeBearing, bestHeading, best, target, speedReason, want};
    return want;
}

std::string describe(const Decision& d) {
    char text[160];
    const int heading = static_cast<int>(std::lround(d.heading));
    const int home = static_cast<int>(std::lround(d.homeBearing));
    if (d.check.blocked) {
        std::snprintf(text, sizeof text, "heading %d (home %d): path blocked after %.1f of %.1f; %s, aim at %.1f",
                      heading, home, d.check.clearLength, d.check.length, d.speedReason, d.targetSpeed);
    } else {
        std::snprintf(text, sizeof text, "heading %d (home %d): path clear%s; %s, aim at %.1f", heading, home,
                      d.check.intrusion > 0.0 ? " but near an obstacle" : "", d.speedReason, d.targetSpeed);
    }
    return text;
}

}  // namespace bot
