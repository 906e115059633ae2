/*
 * Writes the server's messages to the controller: init, telemetry, events and run end. Each send
 * function puts its fields into an OutputBuffer and flushes after the closing ";"; the flushed
 * bytes go to the sink or, while the buffer is holding, to held_ until they are released. The
 * telemetry variants share one walk over the seen entities and differ only in how a fixed object
 * is written: formatted anew, or copied from the text ObjectTexts keeps for it. Both ways must
 * give the same bytes.
 */
#include "protocol/messages.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// The integer part of the largest finite double has 309 digits; the fixed
// text adds the point and the decimals.
constexpr std::size_t kMaxIntegerDigits = 309;

// Room for the number text of one field, so that formatting never allocates.
constexpr std::size_t kScratchReserve = 512;

// Indexes the letters directly, so accel must lie in -1 .. 1 and, below, turn in -2 .. 2; parsing
// the control field does the reverse.
char accelLetter(AccelState accel) { return "b-a"[accel + 1]; }
char turnLetter(TurnState turn) { return "Rr-lL"[turn + 2]; }

// The fixed text of 0 <= x < 2^40 with at most 3 decimals, the common case,
// without the general conversion: x = m / 2^s exactly with m < 2^53 and
// s >= 13, so x 10^d = m 10^d / 2^s with m 10^d < 2^63, rounded half to even
// in integers. The same text as the general conversion; false for the
// values it leaves to that.
bool appendSmallMagnitude(std::string& out, double x, int decimals) {
    static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000};
    if (!(x >= 0 && x < 0x1p40) || decimals < 0 || decimals > 3) return false;
    int exponent = 0;
    const double fraction = std::frexp(x, &exponent);  // in [0.5, 1), or 0 for a zero
    // A double has 53 significant bits, so this product is a whole number and the cast loses
    // nothing.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent;
    const std::uint64_t scaled = mantissa * kPowers[decimals];
    std::uint64_t rounded = 0;  // for shift >= 64 the value is below a half
    if (shift < 64) {
        rounded = scaled >> shift;
        const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        // A tie goes to the even neighbour: 0.0625 with 3 decimals is 62.5 thousandths and gives
        // "0.062", while 0.1875 is 187.5 and gives "0.188".
        if (rest > half || (rest == half && (rounded & 1) != 0)) ++rounded;
    }
    char digits[32];
    // The digits are split only after rounding, so a carry reaches the integer part: 0.9996 rounds
    // to 1000 thousandths and gives "1.000".
    char* end = std::to_chars(digits, digits + sizeof digits, rounded / kPowers[decimals]).ptr;
    if (decimals > 0) {
        *end++ = '.';
        std::uint64_t fractionDigits = rounded % kPowers[decimals];
        // Filled from the last digit backwards, which keeps leading zeros: 5 thousandths become
        // "005".
        for (int k = decimals - 1; k >= 0; --k) {
            end[k] = static_cast<char>('0' + fractionDigits % 10);
            fractionDigits /= 10;
        }
        end += decimals;
    }
    out.append(digits, end);
    return true;
}

// Fixed text of a value that is not less than zero: a NaN or a zero of
// either sign is written without one.
void appendMagnitude(std::string& out, double magnitude, int decimals) {
    if (std::isnan(magnitude)) {
        out += "nan";
        return;
    }
    if (std::isinf(magnitude)) {
        out += "inf";
        return;
    }
    // fabs removes the sign of a negative zero, which the callers' x < 0 test lets through.
    if (appendSmallMagnitude(out, std::fabs(magnitude), decimals)) return;
    const std::size_t old = out.size();
    // Grown to the longest possible text first, so to_chars cannot run out of room, then cut back
    // to what was written.
    out.resize(old + kMaxIntegerDigits + 1 + static_cast<std::size_t>(decimals));
    char* const first = out.data() + old;
    const auto result = std::to_chars(first, out.data() + out.size(), std::fabs(magnitude),
                                      std::chars_format::fixed, decimals);
    out.resize(static_cast<std::size_t>(result.ptr - out.data()));
}

}  // namespace

// The sign is decided before rounding, so -0.0001 with 3 decimals gives "-0.000".
void appendFixed(std::string& out, double x, int decimals) {
    if (x < 0) {
        out += '-';
        x = -x;
    }
    appendMagnitude(out, x, decimals);
}

void appendMillis(std::string& out, Time duration) {
    const std::int64_t ms = toMillis(duration);
    // toMillis divides by a million, so its negation cannot overflow.
    const std::uint64_t magnitude = ms < 0 ? static_cast<std::uint64_t>(-ms) : static_cast<std::uint64_t>(ms);
    // Decided on the converted value, so a duration that comes to 0 ms has no "~"; -250 ms gives
    // "~250".
    if (ms < 0) out += '~';
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, magnitude);
    out.append(digits, result.ptr);
}

std::string controlText(ControlState control) {
    return {accelLetter(control.accel), turnLetter(control.turn)};
}

OutputBuffer::OutputBuffer(Sink sink) : sink_(std::move(sink)) { scratch_.reserve(kScratchReserve); }

void OutputBuffer::putChar(char c) {
    // Flushing comes before the write, so a full buffer may stand until the next put or flush.
    if (fill_ == kCapacity) flushOutput();
    bytes_[fill_] = c;
    ++fill_;
}

void OutputBuffer::putText(const char* text, std::size_t length) {
    // Each pass fills the buffer and flushes it, so a text longer than the whole buffer goes out
    // in pieces and in order. A text that fits exactly is not flushed here.
    while (fill_ + length > kCapacity) {
        const std::size_t room = kCapacity - fill_;
        std::memcpy(bytes_ + fill_, text, room);
        fill_ = kCapacity;
        flushOutput();
        text += room;
        length -= room;
    }
    std::memcpy(bytes_ + fill_, text, length);
    fill_ += length;
}

// Must write the same characters as appendFixed followed by a space, because ObjectTexts builds
// its kept texts that way.
void OutputBuffer::putFixed(double x, int decimals) {
    if (x < 0) {
        putChar('-');
        x = -x;
    }
    scratch_.clear();
    appendMagnitude(scratch_, x, decimals);
    putText(scratch_);
    putChar(' ');
}

void OutputBuffer::putMillis(Time duration) {
    scratch_.clear();
    appendMillis(scratch_, duration);
    putText(scratch_);
    putChar(' ');
}

void OutputBuffer::flushOutput() {
    // Keeps the sink from being called with no bytes.
    if (fill_ == 0) return;
    if (holding_) {
        held_.append(bytes_, fill_);
    } else {
        sink_(bytes_, fill_);
    }
    fill_ = 0;
}

// Sends only what was flushed while holding. Bytes still in bytes_ are newer and follow with the
// next flush, which goes straight to the sink.
void OutputBuffer::release() {
    holding_ = false;
    if (held_.empty()) return;
    // Emptied even when the sink throws, so nothing is ever sent twice.
    struct Emptied {
        std::string& text;
        ~Emptied() { text.clear(); }
    } emptied{held_};
    sink_(held_.data(), held_.size());
}

// Holding stays as it is, and the rest of held_ moves to the front in order. `count` must not
// exceed the size of held_, since that many bytes are read from it.
void OutputBuffer::releaseFirst(std::size_t count) {
    if (count == 0) return;
    // Removed even when the sink throws, so nothing is ever sent twice.
    struct Removed {
        std::string& text;
        std::size_t count;
        ~Removed() { text.erase(0, count); }
    } removed{held_, count};
    sink_(held_.data(), count);
}

void sendInit(OutputBuffer& out, const World& world) {
    const VehicleParams& vehicle = world.vehicleParams;
    // The terrain reaches halfSize to either side of the origin, so a halfSize of 100 is sent as
    // "200.000 200.000 ".
    const double size = 2 * world.halfSize;
    out.putChar('I');
    out.putChar(' ');
    out.putFixed(size, 3);
    out.putFixed(size, 3);
    out.putMillis(world.timeLimit);
    out.putFixed(vehicle.rearView, 3);
    out.putFixed(vehicle.frontView, 3);
    out.putFixed(vehicle.maxSpeed, 3);
    out.putFixed(vehicle.turn, 1);
    out.putFixed(vehicle.hardTurn, 1);
    out.putChar(';');
    out.flushOutput();
}

namespace {

void putObstacle(OutputBuffer& out, char tag, const Obstacle& obstacle) {
    out.putChar(tag);
    out.putChar(' ');
    out.putFixed(obstacle.pos.x, 3);
    out.putFixed(obstacle.pos.y, 3);
    out.putFixed(obstacle.r, 3);
}

void putMartian(OutputBuffer& out, const MotionState& motion) {
    out.putChar('m');
    out.putChar(' ');
    out.putFixed(motion.pos.x, 3);
    out.putFixed(motion.pos.y, 3);
    out.putFixed(motion.dir, 1);
    out.putFixed(motion.speed, 3);
}

}  // namespace

namespace {

char objectTag(EntityKind kind) {
    switch (kind) {
        case EntityKind::Home: return 'h';
        case EntityKind::Crater: return 'c';
        case EntityKind::Boulder: return 'b';
        case EntityKind::Martian: break;
    }
    return 'm';
}

// Home is always the fixed circle about the origin.
Obstacle telemetryCircle(char tag, const WorldObject& object) {
    return tag == 'h' ? Obstacle{{0.0, 0.0}, kHomeRadius} : object.obstacle;
}

void putHeader(OutputBuffer& out, Time elapsed, const Run& run) {
    const MotionState& vehicle = run.vehicle.motion;
    out.putChar('T');
    out.putChar(' ');
    out.putMillis(elapsed);
    // No space between the two letters: the reader expects them as one token, such as "a-".
    out.putChar(accelLetter(run.vehicle.control.accel));
    out.putChar(turnLetter(run.vehicle.control.turn));
    out.putChar(' ');
    out.putFixed(vehicle.pos.x, 3);
    out.putFixed(vehicle.pos.y, 3);
    out.putFixed(vehicle.dir, 1);
    out.putFixed(vehicle.speed, 3);
}

// Each seen entity: a martian through putMartian, a fixed object through
// putObject(entity.kind, object index).
template <typename PutObject>
void sendTelemetryWith(OutputBuffer& out, Time elapsed, const Run& run, PutObject&& putObject) {
    putHeader(out, elapsed, run);
    // run.seen holds indices into run.entities; the entity's own index then points into
    // run.enemies for a martian and into the world's objects otherwise. The groups are sent in the
    // order of run.seen.
    for (const std::uint32_t entityIndex : run.seen) {
        const RunEntity entity = run.entities[entityIndex];
        if (entity.kind == EntityKind::Martian) {
            putMartian(out, run.enemies[entity.index].motion);
        } else {
            putObject(entity.kind, entity.index);
        }
    }
    out.putChar(';');
    out.flushOutput();
}

}  // namespace

void sendTelemetry(OutputBuffer& out, Time elapsed, const Run& run) {
    sendTelemetryWith(out, elapsed, run, [&](EntityKind kind, std::uint32_t object) {
        const char tag = objectTag(kind);
        putObstacle(out, tag, telemetryCircle(tag, run.world->objects[object]));
    });
}

// Makes the text of one object once; length_ tells whether it is not made, too long to keep, or
// ready. Only the number of objects is compared, so one ObjectTexts must stay with one list of
// unchanging objects and with the same tag for each.
void ObjectTexts::make(char tag, const std::vector<WorldObject>& objects, std::uint32_t object) {
    if (length_.size() != objects.size()) {
        start_.assign(objects.size(), 0);
        length_.assign(objects.size(), kNotMade);
    }
    if (length_[object] != kNotMade) return;
    // putObstacle's fields: the tag, then each number as putFixed writes it.
    const Obstacle circle = telemetryCircle(tag, objects[object]);
    scratch_.assign({tag, ' '});
    for (const double x : {circle.pos.x, circle.pos.y, circle.r}) {
        appendFixed(scratch_, x, 3);
        scratch_ += ' ';
    }
    if (scratch_.size() > kMaxKeptText) {
        // Remembered as too long, so later calls skip the formatting here and put writes the
        // object field by field.
        length_[object] = kTooLong;
        return;
    }
    // An offset, not a pointer, because appending may move the storage of text_.
    start_[object] = text_.size();
    length_[object] = static_cast<std::uint32_t>(scratch_.size());
    text_ += scratch_;
}

void ObjectTexts::put(OutputBuffer& out, char tag, const std::vector<WorldObject>& objects, std::uint32_t object) {
    make(tag, objects, object);
    // as_const selects the const overload below; without it this function would call itself
    // without end.
    std::as_const(*this).put(out, tag, objects, object);
}

// After this the const put can serve each object of the list, so a caller can send telemetry
// without changing the texts.
void ObjectTexts::makeAll(const std::vector<WorldObject>& objects) {
    for (std::uint32_t i = 0; i < objects.size(); ++i) make(objectTag(entityKindOf(objects[i].kind)), objects, i);
}

// Cannot make a missing text, so make must have run for this object before, through the other put,
// makeAll or keepSeen.
void ObjectTexts::put(OutputBuffer& out, char tag, const std::vector<WorldObject>& objects,
                      std::uint32_t object) const {
    if (length_[object] == kTooLong) {
        putObstacle(out, tag, telemetryCircle(tag, objects[object]));
        return;
    }
    out.putText(text_.data() + start_[object], length_[object]);
}

void ObjectTexts::keepSeen(const Run& run) {
    for (const std::uint32_t entityIndex : run.seen) {
        const RunEntity entity = run.entities[entityIndex];
        if (entity.kind != EntityKind::Martian) make(objectTag(entity.kind), run.world->objects, entity.index);
    }
}

// Makes texts on first sight, so `texts` is changed while sending.
void sendTelemetry(OutputBuffer& out, Time elapsed, const Run& run, ObjectTexts& texts) {
    sendTelemetryWith(out, elapsed, run,
                      [&](EntityKind kind, std::uint32_t object) {
        texts.put(out, objectTag(kind), run.world->objects, object);
    });
}

// Only reads `texts`; makeAll or keepSeen must have covered the seen objects first.
void sendTelemetry(OutputBuffer& out, Time elapsed, const Run& run, const ObjectTexts& texts) {
    sendTelemetryWith(out, elapsed, run,
                      [&](EntityKind kind, std::uint32_t object) {
        texts.put(out, objectTag(kind), run.world->objects, object);
    });
}

void sendEvent(OutputBuffer& out, char letter, Time elapsed) {
    out.putChar(letter);
    out.putChar(' ');
    out.putMillis(elapsed);
    out.putChar(';');
    out.flushOutput();
}

// The score is a Time too and is sent in whole milliseconds: 1.5 s elapsed with a score of 2.5 s
// gives "E 1500 2500 ;".
void sendRunEnd(OutputBuffer& out, Time elapsed, Time score) {
    out.putChar('E');
    out.putChar(' ');
    out.putMillis(elapsed);
    out.putMillis(score);
    out.putChar(';');
    out.flushOutput();
}
