#pragma once
// Everything the server sends to its controller, byte for byte, through one
// 1200-byte output buffer. Messages are printable ASCII: a letter, fields each
// followed by one space, and ";". Every message is flushed on its own; while
// the buffer holds, the flushed pieces wait in order and leave together at
// the release.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/motion.h"
#include "sim/run.h"
#include "base/time.h"
#include "world/world.h"

// Fixed-point text of x with `decimals` decimals: "-" for x < 0 (not for
// -0.0), "nan", "inf", round-half-even on the exact binary value, never an
// exponent. Appended to `out`.
void appendFixed(std::string& out, double x, int decimals);

// Whole milliseconds, truncated toward zero, "~" in place of a minus sign.
void appendMillis(std::string& out, Time duration);

// Accel letter of "b-a", then turn letter of "Rr-lL": "aL", "b-", "--".
std::string controlText(ControlState control);

class OutputBuffer {
public:
    static constexpr std::size_t kCapacity = 1200;
    // Takes every piece that leaves: a flushed buffer (at most kCapacity
    // bytes), or everything held, in one piece, at the release. Blocks or
    // ends the process on failure, never returns short.
    using Sink = std::function<void(const char* bytes, std::size_t count)>;

    explicit OutputBuffer(Sink sink);

    void putChar(char c);
    void putText(const char* text, std::size_t length);
    void putText(const std::string& text) { putText(text.data(), text.size()); }
    void putFixed(double x, int decimals);  // then one space
    void putMillis(Time duration);          // then one space
    void flushOutput();

    // From hold() to release(), flushed bytes are kept instead of sent;
    // release() sends them all, unchanged and in order, with one call of
    // the sink (none when nothing was flushed) and ends the hold.
    void hold() { holding_ = true; }
    void release();
    // The bytes held so far.
    std::size_t heldSize() const { return held_.size(); }
    // Sends the first `count` held bytes (at most heldSize()), unchanged,
    // with one call of the sink (none for 0), and holds on to the rest.
    void releaseFirst(std::size_t count);

private:
    Sink sink_;
    bool holding_ = false;
    std::string held_;  // keeps its capacity between holds
    std::size_t fill_ = 0;
    char bytes_[kCapacity];
    std::string scratch_;  // number text; keeps its capacity between messages
};

// "I <size> <size> <timeLimit> <rearView> <frontView> <maxSpeed> <turn> <hardTurn> ;"
void sendInit(OutputBuffer& out, const World& world);

// "T <ms> <control> <x> <y> <dir> <speed> <objects...> ;" with the entities
// of run.seen in order: "b x y r", "c x y r", "h 0 0 5", "m x y dir speed".
void sendTelemetry(OutputBuffer& out, Time elapsed, const Run& run);

// The telemetry text of the world's fixed objects ("b x y r " with its
// spaces), which never changes: made the first time an object is seen and
// kept for the rest of the game, so that a view over thousands of objects
// costs a copy of their bytes instead of their number formatting.
//
// Bounds, for n objects of which s are ever seen: two words per object
// (made on the first use), and at most kMaxKeptText bytes of text per seen
// object; a longer text (coordinates of hundreds of digits) is formatted at
// each use instead of kept. Once makeAll has run, the texts are complete and
// read-only: then the const put reads them, and every game on the same
// objects (in any thread) may share them.
class ObjectTexts {
public:
    static constexpr std::size_t kMaxKeptText = 96;

    // Makes the text of every object: s = n, at once.
    void makeAll(const std::vector<WorldObject>& objects);
    // put on texts that makeAll made for these objects; changes nothing.
    void put(OutputBuffer& out, char tag, const std::vector<WorldObject>& objects, std::uint32_t object) const;

    // Puts the text of objects[object] with its tag ('b', 'c' or 'h', the
    // same for every use of one object), exactly as the plain telemetry
    // writes it.
    void put(OutputBuffer& out, char tag, const std::vector<WorldObject>& objects, std::uint32_t object);

    // Makes the texts of the fixed objects in run.seen that are not made
    // yet, as their first telemetry would: to do that work ahead, in a pause.
    void keepSeen(const Run& run);

private:
    // Makes the text of objects[object] if it is not made yet.
    void make(char tag, const std::vector<WorldObject>& objects, std::uint32_t object);

    static constexpr std::uint32_t kNotMade = UINT32_MAX;
    static constexpr std::uint32_t kTooLong = UINT32_MAX - 1;
    std::vector<std::uint64_t> start_;    // offset in text_, per object
    std::vector<std::uint32_t> length_;   // kNotMade, kTooLong or the text's length
    std::string text_;                    // every kept text, in the order first seen
    std::string scratch_;
};

// The same bytes as sendTelemetry(out, elapsed, run), the fixed objects'
// text taken from `texts`, which must be used with one world only.
void sendTelemetry(OutputBuffer& out, Time elapsed, const Run& run, ObjectTexts& texts);
// The same, with texts that makeAll made for run.world->objects.
void sendTelemetry(OutputBuffer& out, Time elapsed, const Run& run, const ObjectTexts& texts);

// "<letter> <ms> ;" for B, C, K, S.
void sendEvent(OutputBuffer& out, char letter, Time elapsed);

// "E <ms> <score> ;"
void sendRunEnd(OutputBuffer& out, Time elapsed, Time score);
