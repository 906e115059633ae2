#include "world/map_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "driver/failure.h"

namespace {

using rapidjson::SizeType;
using rapidjson::Value;

// In-place parsing: strings stay in the text buffer, no copies. Iterative
// parsing keeps nesting depth off the call stack. Numbers reach the builder
// as their literal text, which it converts itself: the library's own exact
// conversion goes wrong at the ends of the range ("0e38" came out near
// 1.9e227, "10e308" as -3.1e-308, "9.99999999999999999999e-330" as
// -2.7e303, and some literals crashed it). The library still checks the
// grammar and refuses too long exponents and integers.
constexpr unsigned kParseFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// ---- reading the file -------------------------------------------------------

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

private:
    int fd_;
};

[[noreturn]] void raiseIo(const std::string& path, const char* action, int errnum) {
    raise(ErrorKind::Io, std::string("cannot ") + action + " map file \"" + path + "\": " + std::strerror(errnum));
}

// The whole content of the file. A regular file is read with one request for
// its size (plus one byte, so that the end is seen without growing); anything
// else (a pipe, a file of unknown size) grows the buffer as needed.
std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raiseIo(path, "open", errno);
    const FileDescriptor file(fd);

    struct stat info {};
    std::size_t capacity = 64 * 1024;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) capacity = static_cast<std::size_t>(info.st_size) + 1;

    std::string buffer(capacity, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            raiseIo(path, "read", errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    buffer.resize(used);
    return buffer;
}

// ---- parsing -------------------------------------------------------------------

// The in-place text stream with its read position visible while the parser
// reports a value (the library's own stream is copied into the parser for
// speed, which hides the position until the value is done).
struct PositionedStream : rapidjson::InsituStringStream {
    using rapidjson::InsituStringStream::InsituStringStream;
};

// True when the number literal has neither a fraction nor an exponent.
bool writtenAsInteger(std::string_view literal) { return literal.find_first_of(".eE") == std::string_view::npos; }

// The nearest double of a number literal, correctly rounded by the C library;
// empty when the value lies beyond the largest double. A value too small
// rounds to a subnormal or to zero.
std::optional<double> nearestDouble(std::string_view literal) {
    const std::string text(literal);
    errno = 0;
    const double value = std::strtod(text.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(value)) return std::nullopt;
    return value;
}

// Builds the document from the parser's events, converting number literals:
// an integer that fits 64 bits stays an integer, any other number becomes
// the nearest double. Notes how the first root "timeLimit" value was written
// when it becomes a real: an integer literal too large for 64 bits is a real
// too, and the two faults differ.
class DocumentBuilder {
public:
    DocumentBuilder(rapidjson::Document& document, const PositionedStream& in) : doc_(document), in_(in) {}

    bool timeLimitWrittenAsInteger() const { return timeLimitWrittenAsInteger_; }
    // Offset of the number literal beyond the range of a double that stopped the parse.
    std::optional<std::size_t> tooBigAt() const { return tooBigAt_; }

    bool Null() {
        takeTimeLimit();
        return doc_.Null();
    }
    bool Bool(bool b) {
        takeTimeLimit();
        return doc_.Bool(b);
    }
    // Needed by the parser's interface; numbers arrive as text through RawNumber.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }

    bool RawNumber(const char*, SizeType n, bool) {
        // The stream stands just behind the literal (the pointer the library
        // passes is not the literal's start with this stream).
        const char* start = in_.src_ - n;
        const std::string_view literal(start, n);
        const bool integer = writtenAsInteger(literal);
        if (takeTimeLimit()) timeLimitWrittenAsInteger_ = integer;
        if (integer) {
            std::int64_t signedValue = 0;
            if (std::from_chars(literal.data(), literal.data() + n, signedValue).ec == std::errc()) {
                return doc_.Int64(signedValue);
            }
            std::uint64_t unsignedValue = 0;
            if (std::from_chars(literal.data(), literal.data() + n, unsignedValue).ec == std::errc()) {
                return doc_.Uint64(unsignedValue);
            }
        }
        const std::optional<double> value = nearestDouble(literal);
        if (!value) {
            tooBigAt_ = static_cast<std::size_t>(start - in_.head_);
            return false;
        }
        return doc_.Double(*value);
    }
    bool String(const char* s, SizeType n, bool copy) {
        takeTimeLimit();
        return doc_.String(s, n, copy);
    }
    bool StartObject() {
        takeTimeLimit();
        ++depth_;
        return doc_.StartObject();
    }
    bool EndObject(SizeType members) {
        --depth_;
        return doc_.EndObject(members);
    }
    bool StartArray() {
        takeTimeLimit();
        ++depth_;
        return doc_.StartArray();
    }
    bool EndArray(SizeType elements) {
        --depth_;
        return doc_.EndArray(elements);
    }
    bool Key(const char* s, SizeType n, bool copy) {
        if (depth_ == 1 && !timeLimitSeen_ && std::string_view(s, n) == "timeLimit") {
            timeLimitSeen_ = true;
            timeLimitNext_ = true;
        }
        return doc_.Key(s, n, copy);
    }

private:
    // True when the value now reported belongs to the first root "timeLimit".
    bool takeTimeLimit() { return std::exchange(timeLimitNext_, false); }

    rapidjson::Document& doc_;
    const PositionedStream& in_;
    int depth_ = 0;
    bool timeLimitSeen_ = false;
    bool timeLimitNext_ = false;
    bool timeLimitWrittenAsInteger_ = false;
    std::optional<std::size_t> tooBigAt_;
};

struct ParsedMap {
    rapidjson::Document document;
    bool timeLimitWrittenAsInteger = false;
};

// Parses the NUL-terminated, writable text in place; the document refers
// into `text`, which must outlive it.
void parseInPlace(std::string& text, ParsedMap& parsed) {
    // A NUL byte is never valid JSON; the in-place parser would take it for
    // the end of the text.
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        const auto offset = static_cast<const char*>(nul) - text.data();
        raise(ErrorKind::Fail, "malformed JSON at offset " + std::to_string(offset) + ": NUL byte");
    }
    PositionedStream in(text.data());
    DocumentBuilder builder(parsed.document, in);
    rapidjson::Reader reader;
    auto generate = [&](rapidjson::Document&) { return !reader.Parse<kParseFlags>(in, builder).IsError(); };
    parsed.document.Populate(generate);
    if (const std::optional<std::size_t> offset = builder.tooBigAt()) {
        raise(ErrorKind::Fail, "malformed JSON at offset " + std::to_string(*offset) + ": " +
                                   rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig));
    }
    if (reader.HasParseError()) {
        raise(ErrorKind::Fail, "malformed JSON at offset " + std::to_string(reader.GetErrorOffset()) + ": " +
                                   rapidjson::GetParseError_En(reader.GetParseErrorCode()));
    }
    parsed.timeLimitWrittenAsInteger = builder.timeLimitWrittenAsInteger();
}

// ---- checking and converting -----------------------------------------------

// The object being read, rendered ("runs[1].enemies[0]") only for a fault.
struct Location {
    const Location* parent = nullptr;
    const char* key = nullptr;  // null for the root
    SizeType index = 0;
    bool element = false;  // an element of the array `key`

    std::string render() const {
        std::string text = parent ? parent->render() : std::string();
        if (!key) return text;
        if (!text.empty()) text += '.';
        text += key;
        if (element) text += '[' + std::to_string(index) + ']';
        return text;
    }
};

const Location kRoot{};

std::string quoted(const char* key) { return std::string("\"") + key + '"'; }

const Value& field(const Value& object, const char* key, const Location& at) {
    const auto member = object.FindMember(key);
    if (member == object.MemberEnd()) raise(ErrorKind::Fail, "no definition for field " + quoted(key), at.render());
    return member->value;
}

double numberField(const Value& object, const char* key, const Location& at) {
    const Value& value = field(object, key, at);
    if (!value.IsNumber()) raise(ErrorKind::Fail, quoted(key) + " must be a number", at.render());
    return value.GetDouble();
}

const Value& objectField(const Value& object, const char* key, const Location& at) {
    const Value& value = field(object, key, at);
    if (!value.IsObject()) raise(ErrorKind::Fail, quoted(key) + " must be an object", at.render());
    return value;
}

const Value& arrayField(const Value& object, const char* key, const Location& at) {
    const Value& value = field(object, key, at);
    if (!value.IsArray()) raise(ErrorKind::Fail, quoted(key) + " must be an array", at.render());
    return value;
}

const Value& objectElement(const Value& value, const Location& at) {
    if (!value.IsObject()) {
        const std::string where = at.render();
        raise(ErrorKind::Fail, '"' + where + "\" must be an object", where);
    }
    return value;
}

// The longest time limit, about 31 years either way. A run adds the limit to
// its start on the clock and a score adds twice the limit to a second; with
// this bound neither can overflow a Time, which holds about 292 years.
constexpr std::int64_t kMaxTimeLimitMs = 1'000'000'000'000;
constexpr std::int64_t kMinTimeLimitMs = -kMaxTimeLimitMs;

Time readTimeLimit(const Value& root, bool writtenAsInteger) {
    const Value& value = field(root, "timeLimit", kRoot);
    if (value.IsInt64()) {
        const std::int64_t ms = value.GetInt64();
        if (ms >= kMinTimeLimitMs && ms <= kMaxTimeLimitMs) return fromMillis(ms);
    } else if (!value.IsUint64() && !(value.IsDouble() && writtenAsInteger)) {
        raise(ErrorKind::Fail, "\"timeLimit\" must be an integer", kRoot.render());
    }
    raise(ErrorKind::Fail, "\"timeLimit\" is beyond the range of 1000000000000 ms either way", kRoot.render());
}

VehicleParams readParams(const Value& root, const char* key) {
    const Value& object = objectField(root, key, kRoot);
    const Location at{&kRoot, key};
    VehicleParams params;
    params.maxSpeed = numberField(object, "maxSpeed", at);
    params.accel = numberField(object, "accel", at);
    params.brake = numberField(object, "brake", at);
    params.turn = numberField(object, "turn", at);
    params.hardTurn = numberField(object, "hardTurn", at);
    numberField(object, "rotAccel", at);  // required, but no part of the parameters
    params.frontView = numberField(object, "frontView", at);
    params.rearView = numberField(object, "rearView", at);
    return params;
}

void appendCircles(const Value& circles, const char* key, ObjectKind kind, std::vector<WorldObject>& objects) {
    for (SizeType i = 0; i < circles.Size(); ++i) {
        const Location at{&kRoot, key, i, true};
        const Value& circle = objectElement(circles[i], at);
        WorldObject object;
        object.kind = kind;
        object.obstacle.pos.x = numberField(circle, "x", at);
        object.obstacle.pos.y = numberField(circle, "y", at);
        object.obstacle.r = numberField(circle, "r", at);
        objects.push_back(object);
    }
}

EnemyDesc readEnemy(const Value& value, SizeType index, const Location& at) {
    const Value& enemy = objectElement(value, at);
    const double x = numberField(enemy, "x", at);
    const double y = numberField(enemy, "y", at);
    const double dir = numberField(enemy, "dir", at);
    const double speed = numberField(enemy, "speed", at);
    EnemyDesc desc;
    desc.view = numberField(enemy, "view", at);
    desc.id = static_cast<std::int32_t>(index);
    desc.behaviour = "wander";
    desc.start = makeMotionState(x, y, dir, speed);
    return desc;
}

RunDesc readRun(const Value& value, const Location& at) {
    const Value& run = objectElement(value, at);
    RunDesc desc;

    const Value& vehicle = objectField(run, "vehicle", at);
    const Location vehicleAt{&at, "vehicle"};
    const double x = numberField(vehicle, "x", vehicleAt);
    const double y = numberField(vehicle, "y", vehicleAt);
    const double dir = numberField(vehicle, "dir", vehicleAt);
    desc.vehicle = makeMotionState(x, y, dir, 0.0);

    const Value& enemies = arrayField(run, "enemies", at);
    desc.enemies.reserve(enemies.Size());
    for (SizeType i = 0; i < enemies.Size(); ++i) {
        desc.enemies.push_back(readEnemy(enemies[i], i, Location{&at, "enemies", i, true}));
    }
    return desc;
}

// Reads the parsed document in the fixed order; the first fault met decides.
World buildWorld(const ParsedMap& parsed) {
    const Value& root = parsed.document;
    if (!root.IsObject()) raise(ErrorKind::Fail, "the root value must be an object", kRoot.render());

    World world;
    world.halfSize = 0.5 * numberField(root, "size", kRoot);
    world.timeLimit = readTimeLimit(root, parsed.timeLimitWrittenAsInteger);
    world.vehicleParams = readParams(root, "vehicleParams");
    world.martianParams = readParams(root, "martianParams");

    const Value& craters = arrayField(root, "craters", kRoot);
    // Room for every object at once. "boulders" is only a size hint here: it
    // is checked after the craters, whose faults come first.
    const auto bouldersHint = root.FindMember("boulders");
    const bool hinted = bouldersHint != root.MemberEnd() && bouldersHint->value.IsArray();
    world.objects.reserve(1 + std::size_t{craters.Size()} + (hinted ? bouldersHint->value.Size() : 0));
    world.objects.push_back(WorldObject{ObjectKind::Home, Obstacle{Point{0.0, 0.0}, kHomeRadius}});
    appendCircles(craters, "craters", ObjectKind::Crater, world.objects);
    appendCircles(arrayField(root, "boulders", kRoot), "boulders", ObjectKind::Boulder, world.objects);

    const Value& runs = arrayField(root, "runs", kRoot);
    world.runs.reserve(runs.Size());
    for (SizeType i = 0; i < runs.Size(); ++i) world.runs.push_back(readRun(runs[i], Location{&kRoot, "runs", i, true}));
    if (world.runs.empty()) raise(ErrorKind::Empty, "\"runs\" has no element", kRoot.render());
    return world;
}

World parseText(std::string& text) {
    ParsedMap parsed;
    parseInPlace(text, parsed);
    return buildWorld(parsed);
}

}  // namespace

World loadWorld(const std::string& path) {
    std::string text = readWholeFile(path);
    return parseText(text);
}

World parseWorld(std::string_view text) {
    std::string copy(text);
    return parseText(copy);
}
