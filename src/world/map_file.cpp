#include "world/map_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "base/failure.h"

namespace {

using rapidjson::SizeType;
using rapidjson::Value;

// In-place parsing: strings stay in the text buffer, no copies. Iterative
// parsing keeps nesting depth off the call stack. Numbers reach the builder
// as their literal text, which it converts itself: the library's own exact
// conversion goes wrong at the ends of the range ("0e38" came out near
// 1.9e227, "10e308" as -3.1e-308, "9.99999999999999999999e-330" as
// -2.7e303, and some literals crashed it). The library still checks the
// grammar; the literals it would refuse by their size alone are shielded
// from it (see ShieldedLiteral).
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

// A writable text ended by a NUL byte that is not part of it, for the
// in-place parser. The bytes are not cleared before they are filled, so a
// large file's pages are touched once, by the read.
class TextBuffer {
public:
    explicit TextBuffer(std::size_t capacity) : bytes_(new char[capacity + 1]), capacity_(capacity) {}
    explicit TextBuffer(std::string_view text) : TextBuffer(text.size()) {
        std::memcpy(bytes_.get(), text.data(), text.size());
        setSize(text.size());
    }

    char* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Room for at least `capacity` bytes; keeps the first size() of them.
    void grow(std::size_t capacity) {
        std::unique_ptr<char[]> bigger(new char[capacity + 1]);
        std::memcpy(bigger.get(), bytes_.get(), size_);
        bytes_ = std::move(bigger);
        capacity_ = capacity;
    }
    void setSize(std::size_t size) {
        size_ = size;
        bytes_[size] = '\0';
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// The whole content of the file. A regular file is read with one request for
// its size (plus one byte, so that the end is seen without growing); anything
// else (a pipe, a file of unknown size) grows the buffer as needed.
TextBuffer readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raiseIo(path, "open", errno);
    const FileDescriptor file(fd);

    struct stat info {};
    std::size_t capacity = 64 * 1024;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) capacity = static_cast<std::size_t>(info.st_size) + 1;

    TextBuffer buffer(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used == buffer.capacity()) {
            buffer.setSize(used);
            buffer.grow(buffer.capacity() * 2);
        }
        const ssize_t n = ::read(fd, buffer.data() + used, buffer.capacity() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            raiseIo(path, "read", errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    buffer.setSize(used);
    return buffer;
}

// ---- parsing -------------------------------------------------------------------

// The in-place text stream with its read position visible while the parser
// reports a value (the library's own stream is copied into the parser for
// speed, which hides the position until the value is done).
struct PositionedStream : rapidjson::InsituStringStream {
    using rapidjson::InsituStringStream::InsituStringStream;
};

// ---- number literals the JSON reader would refuse -------------------------------

// The reader refuses some valid number literals by their size alone: an
// integer part of more than about 308 digits, or an exponent above about
// 308. A map may hold such a number in a key that is never read, or in the
// discarded "rotAccel", and must load. Before parsing, every such literal
// outside a string is replaced in the text by "0" and spaces of the same
// length, and its original text is kept here by its offset; the builder
// converts the original. Only literals that match the number grammar
// completely are replaced, so a malformed one still fails as before.
struct ShieldedLiteral {
    std::size_t offset;
    std::string text;
};

constexpr std::size_t kLongestPlainIntegerPart = 300;
constexpr int kLargestPlainExponent = 300;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberCharacter(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
// What may stand right before a value the reader takes for a number.
bool beginsValue(char before) {
    switch (before) {
        case ' ': case '\t': case '\n': case '\r': case ':': case '[': case ',': return true;
        default: return false;
    }
}

// The length of the number literal at `at` by the JSON grammar, or 0 when
// it does not match; `shield` tells whether the reader would refuse it.
std::size_t numberLiteralAt(const char* text, std::size_t n, std::size_t at, bool& shield) {
    std::size_t i = at;
    if (i < n && text[i] == '-') ++i;
    const std::size_t intStart = i;
    if (i < n && text[i] == '0') {
        ++i;
    } else if (i < n && isDigit(text[i]) ) {
        while (i < n && isDigit(text[i])) ++i;
    } else {
        return 0;
    }
    const std::size_t intDigits = i - intStart;
    if (i < n && text[i] == '.') {
        ++i;
        if (i == n || !isDigit(text[i])) return 0;
        while (i < n && isDigit(text[i])) ++i;
    }
    int exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        if (i == n || !isDigit(text[i])) return 0;
        while (i < n && isDigit(text[i])) {
            if (!negative && exponent <= kLargestPlainExponent) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
    }
    shield = intDigits > kLongestPlainIntegerPart || exponent > kLargestPlainExponent;
    return i - at;
}

// False when no literal of the text can be one the reader refuses: one
// needs a run of more than kLongestPlainIntegerPart digits, which holds a
// byte at an offset that is a multiple of 256, or an "e" or "E" followed by
// an optional "+" and at least three digits. A cheap look (every 256th byte,
// and the few letters e) that spares most maps the shielding pass.
bool mayHoldRefusedLiteral(const char* text, std::size_t n) {
    static_assert(kLongestPlainIntegerPart >= 256 && kLargestPlainExponent >= 100);
    for (std::size_t at = 0; at < n; at += 256) {
        if (!isDigit(text[at])) continue;
        std::size_t first = at, last = at;
        while (first > 0 && isDigit(text[first - 1])) --first;
        while (last + 1 < n && isDigit(text[last + 1])) ++last;
        if (last - first + 1 > kLongestPlainIntegerPart) return true;
        at = last - last % 256;  // the run is measured: go on after it
    }
    for (const char letter : {'e', 'E'}) {
        for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, letter, n - (p - text)))); ++p) {
            const char* digits = p + 1;
            if (digits < text + n && *digits == '+') ++digits;
            if (text + n - digits >= 3 && isDigit(digits[0]) && isDigit(digits[1]) && isDigit(digits[2])) return true;
        }
    }
    return false;
}

// Replaces the literals the reader would refuse (see ShieldedLiteral) and
// returns them in text order. Strings are skipped as the reader reads
// them: up to the first unescaped double quote. A literal counts only where
// a value can begin; any other run of number characters is skipped whole.
std::vector<ShieldedLiteral> shieldLongNumbers(TextBuffer& buffer) {
    std::vector<ShieldedLiteral> shielded;
    char* const text = buffer.data();
    const std::size_t n = buffer.size();
    if (!mayHoldRefusedLiteral(text, n)) return shielded;
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < n && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            ++i;
        } else if (c == '-' || isDigit(c)) {
            bool shield = false;
            const bool atValue = i == 0 || beginsValue(text[i - 1]);
            const std::size_t length = atValue ? numberLiteralAt(text, n, i, shield) : 0;
            if (length == 0) {
                while (i < n && isNumberCharacter(text[i])) ++i;
                continue;
            }
            if (shield) {
                shielded.push_back({i, std::string(text + i, length)});
                text[i] = '0';
                std::fill(text + i + 1, text + i + length, ' ');
            }
            i += length;
        } else {
            ++i;
        }
    }
    return shielded;
}

// True when the number literal has neither a fraction nor an exponent.
bool writtenAsInteger(std::string_view literal) {
    for (const char c : literal) {
        if (c == '.' || c == 'e' || c == 'E') return false;
    }
    return true;
}

// The value of a literal (valid by the number grammar) of at most 19
// significant digits, when it is an integer m <= 2^53 times 10^e with
// |e| <= 22: both factors are exact doubles, so the one multiplication or
// division rounds correctly. Empty for any other literal. Most literals of a
// map ("-3815.671") take this path.
std::optional<double> exactShortDecimal(std::string_view literal) {
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr int kLargestPower = 22;
    constexpr int kMostDigits = 19;
    constexpr std::uint64_t kLargestExactInteger = std::uint64_t{1} << 53;
    const char* p = literal.data();
    const char* const end = p + literal.size();
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    std::uint64_t mantissa = 0;
    int digits = 0;  // significant digits in the mantissa, leading zeros not counted
    int exponent = 0;
    const auto take = [&](char c) {
        if (mantissa == 0 && c == '0') return true;
        if (digits == kMostDigits) return false;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
        return true;
    };
    for (; p != end && isDigit(*p); ++p) {
        if (!take(*p)) return std::nullopt;
    }
    if (p != end && *p == '.') {
        for (++p; p != end && isDigit(*p); ++p) {
            if (!take(*p)) return std::nullopt;
            --exponent;
        }
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negativeExponent = p != end && *p == '-';
        if (p != end && (*p == '-' || *p == '+')) ++p;
        int written = 0;
        for (; p != end && isDigit(*p); ++p) {
            if (written > 1000) return std::nullopt;
            written = written * 10 + (*p - '0');
        }
        exponent += negativeExponent ? -written : written;
    }
    if (p != end) return std::nullopt;
    if (mantissa == 0) return negative ? -0.0 : 0.0;
    if (mantissa > kLargestExactInteger || exponent < -kLargestPower || exponent > kLargestPower) return std::nullopt;
    const double magnitude = exponent < 0 ? static_cast<double>(mantissa) / kPowersOfTen[-exponent]
                                          : static_cast<double>(mantissa) * kPowersOfTen[exponent];
    return negative ? -magnitude : magnitude;
}

// The nearest double of a number literal, correctly rounded; empty when the
// value lies beyond the largest double. A value too small rounds to a
// subnormal or to zero. std::from_chars rounds correctly too and is several
// times faster; it leaves a value out of its range to the C library.
std::optional<double> nearestDouble(std::string_view literal) {
    if (const std::optional<double> exact = exactShortDecimal(literal)) return exact;
    double value = 0.0;
    const char* end = literal.data() + literal.size();
    const std::from_chars_result converted = std::from_chars(literal.data(), end, value);
    if (converted.ec == std::errc() && converted.ptr == end) return value;
    const std::string text(literal);
    errno = 0;
    value = std::strtod(text.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(value)) return std::nullopt;
    return value;
}

// What a number literal stands for: an integer that fits 64 bits stays an
// integer, any other number becomes the nearest double, and one beyond the
// largest double an infinity of its sign (tooBig).
struct LiteralValue {
    enum class Kind { Signed, Unsigned, Real };
    Kind kind = Kind::Real;
    std::int64_t asSigned = 0;
    std::uint64_t asUnsigned = 0;
    double asDouble = 0.0;  // the value as the circle lists keep it
    bool tooBig = false;
    bool writtenAsInteger = false;
};

LiteralValue literalValue(std::string_view literal) {
    LiteralValue value;
    value.writtenAsInteger = writtenAsInteger(literal);
    const char* const end = literal.data() + literal.size();
    if (value.writtenAsInteger) {
        if (std::from_chars(literal.data(), end, value.asSigned).ec == std::errc()) {
            value.kind = LiteralValue::Kind::Signed;
            value.asDouble = static_cast<double>(value.asSigned);
            return value;
        }
        if (std::from_chars(literal.data(), end, value.asUnsigned).ec == std::errc()) {
            value.kind = LiteralValue::Kind::Unsigned;
            value.asDouble = static_cast<double>(value.asUnsigned);
            return value;
        }
    }
    if (const std::optional<double> nearest = nearestDouble(literal)) {
        value.asDouble = *nearest;
        return value;
    }
    value.tooBig = true;
    value.asDouble = literal.front() == '-' ? -std::numeric_limits<double>::infinity()
                                            : std::numeric_limits<double>::infinity();
    return value;
}

// ---- the circle lists in their plain form ------------------------------------

bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

const char* skipSpace(const char* p) {
    while (isJsonSpace(*p)) ++p;
    return p;
}

// The end of the number literal at p when it matches the JSON grammar and
// is followed by a byte that may end a value inside an object; else null.
const char* plainNumberEnd(const char* p) {
    if (*p == '-') ++p;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (isDigit(*p)) ++p;
    } else {
        return nullptr;
    }
    if (*p == '.') {
        ++p;
        if (!isDigit(*p)) return nullptr;
        while (isDigit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') ++p;
        if (!isDigit(*p)) return nullptr;
        while (isDigit(*p)) ++p;
    }
    return isJsonSpace(*p) || *p == ',' || *p == '}' ? p : nullptr;
}

// Reads a circle list's array, `p` at its "[", in one pass when every
// element has the plain form: an object of exactly the three members "x",
// "y" and "r" (once each, in any order, keys without escapes) whose values
// are numbers of a finite value, with JSON white space between the tokens.
// Appends the circles and returns the array's "]"; returns null for any
// other array, and then the circles appended are to be dropped: the
// general reading takes the array from its start and meets the same
// circles and the first fault in their order. The text is NUL-terminated.
const char* readPlainCircles(const char* p, ObjectKind kind, std::vector<WorldObject>& circles) {
    p = skipSpace(p + 1);
    if (*p == ']') return p;
    for (;;) {
        if (*p != '{') return nullptr;
        double values[3];
        bool seen[3] = {false, false, false};
        for (int member = 0; member < 3; ++member) {
            p = skipSpace(p + 1);
            if (p[0] != '"') return nullptr;
            const int slot = p[1] == 'x' ? 0 : p[1] == 'y' ? 1 : p[1] == 'r' ? 2 : -1;
            if (slot < 0 || p[2] != '"' || seen[slot]) return nullptr;
            seen[slot] = true;
            p = skipSpace(p + 3);
            if (*p != ':') return nullptr;
            p = skipSpace(p + 1);
            const char* const end = plainNumberEnd(p);
            if (end == nullptr) return nullptr;
            const LiteralValue value = literalValue({p, static_cast<std::size_t>(end - p)});
            if (value.tooBig) return nullptr;
            values[slot] = value.asDouble;
            p = skipSpace(end);
            if (*p != (member < 2 ? ',' : '}')) return nullptr;
        }
        circles.push_back({kind, {{values[0], values[1]}, values[2]}});
        p = skipSpace(p + 1);
        if (*p == ']') return p;
        if (*p != ',') return nullptr;
        p = skipSpace(p + 1);
    }
}

// The elements of the first root "craters" or "boulders" array, read from
// the parser's events instead of kept in the document, where a circle takes
// about twice the memory of its text: the circles before the first faulty
// element, and that element's fault. The document holds an empty array in
// the list's place. The circles of both lists go to one vector of world
// objects, home first, in the order the lists stand in the text; each list
// knows its range there.
struct CircleList {
    enum class Fault { None, NotAnObject, Missing, NotANumber, TooBig };

    bool read = false;  // the key's first occurrence held an array
    std::size_t first = 0;  // its circles: objects[first, first + count)
    std::size_t count = 0;
    Fault fault = Fault::None;
    SizeType faultIndex = 0;       // the faulty element
    const char* faultKey = nullptr;  // "x", "y" or "r" for Missing, NotANumber and TooBig
};

enum class List { None = -1, Craters = 0, Boulders = 1 };

// Builds the document from the parser's events, converting number literals:
// an integer that fits 64 bits stays an integer, any other number becomes
// the nearest double, and one beyond the largest double becomes an infinity
// of its sign, which no literal converts to otherwise: it is refused only
// where a value is read (see numberField). Reads the two circle lists on
// the way (see
// CircleList). Notes how the first root "timeLimit" value was written when
// it becomes a real: an integer literal too large for 64 bits is a real too,
// and the two faults differ.
class DocumentBuilder {
public:
    // `textEnd` is the end of the text that `in` reads; `shielded` are the
    // literals replaced in it, in text order.
    DocumentBuilder(rapidjson::Document& document, PositionedStream& in, const char* textEnd,
                    const std::vector<ShieldedLiteral>& shielded, std::vector<WorldObject>& objects)
        : doc_(document), in_(in), textEnd_(textEnd), shielded_(shielded), objects_(objects) {}

    bool timeLimitWrittenAsInteger() const { return timeLimitWrittenAsInteger_; }
    CircleList& list(List which) { return lists_[static_cast<int>(which)]; }

    bool Null() { return scalar(Slot::NotANumber, 0.0) || doc_.Null(); }
    bool Bool(bool b) { return scalar(Slot::NotANumber, 0.0) || doc_.Bool(b); }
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
        const std::string_view literal = original(static_cast<std::size_t>(start - in_.head_), {start, n});
        const LiteralValue value = literalValue(literal);
        if (timeLimitNext_) timeLimitWrittenAsInteger_ = value.writtenAsInteger;
        if (scalar(value.tooBig ? Slot::TooBig : Slot::Number, value.asDouble)) return true;
        switch (value.kind) {
            case LiteralValue::Kind::Signed: return doc_.Int64(value.asSigned);
            case LiteralValue::Kind::Unsigned: return doc_.Uint64(value.asUnsigned);
            case LiteralValue::Kind::Real: break;
        }
        return doc_.Double(value.asDouble);
    }
    bool String(const char* s, SizeType n, bool copy) {
        return scalar(Slot::NotANumber, 0.0) || doc_.String(s, n, copy);
    }
    bool StartObject() { return start(true) || doc_.StartObject(); }
    bool EndObject(SizeType members) { return end(true) || doc_.EndObject(members); }
    bool StartArray() { return start(false) || doc_.StartArray(); }
    bool EndArray(SizeType elements) { return end(false) || doc_.EndArray(elements); }

    bool Key(const char* s, SizeType n, bool copy) {
        const std::string_view key(s, n);
        if (active_ != List::None) {
            if (inElement_ && depth_ == listDepth_ + 1) memberKey(key);
            return true;
        }
        if (depth_ == 1) {
            if (!timeLimitSeen_ && key == "timeLimit") {
                timeLimitSeen_ = true;
                timeLimitNext_ = true;
            }
            for (const auto& [name, which] : {std::pair{"craters", List::Craters}, std::pair{"boulders", List::Boulders}}) {
                const int index = static_cast<int>(which);
                if (key == name && !listKeySeen_[index]) {
                    listKeySeen_[index] = true;
                    pending_ = which;
                }
            }
        }
        return doc_.Key(s, n, copy);
    }

private:
    static constexpr const char* kCircleKeys[3] = {"x", "y", "r"};
    enum class Slot { Missing, Number, NotANumber, TooBig };

    // The literal's text as written: the original of a shielded literal.
    std::string_view original(std::size_t offset, std::string_view inText) const {
        const auto found = std::lower_bound(shielded_.begin(), shielded_.end(), offset,
                                            [](const ShieldedLiteral& l, std::size_t at) { return l.offset < at; });
        if (found != shielded_.end() && found->offset == offset) return found->text;
        return inText;
    }

    // Every value event passes here first; true when a circle list took it
    // (the document does not see it).
    bool scalar(Slot slot, double value) {
        timeLimitNext_ = false;
        pending_ = List::None;
        if (active_ == List::None) return false;
        if (depth_ == listDepth_) {
            elementFault(elementIndex_++, CircleList::Fault::NotAnObject, nullptr);
        } else if (inElement_ && depth_ == listDepth_ + 1) {
            memberValue(slot, value);
        }
        return true;
    }

    bool start(bool object) {
        timeLimitNext_ = false;
        const List pending = std::exchange(pending_, List::None);
        if (active_ == List::None) {
            ++depth_;
            if (pending == List::None || object) return false;
            // The first occurrence of a list's key holds an array: read it here.
            active_ = pending;
            list(active_).read = true;
            list(active_).first = objects_.size();
            // Room for as many circles as the rest of the text can hold, at
            // least 20 bytes each ({"x":0,"y":0,"r":0} and a comma), so the
            // objects never move; pages are only touched as circles arrive.
            objects_.reserve(objects_.size() + static_cast<std::size_t>(textEnd_ - in_.src_) / 20 + 1);
            listDepth_ = depth_;
            elementIndex_ = 0;
            doc_.StartArray();  // the empty placeholder
            doc_.EndArray(0);
            readPlainList();
            return true;
        }
        if (depth_ == listDepth_) {
            if (object) {
                inElement_ = true;
                slots_[0] = slots_[1] = slots_[2] = Slot::Missing;
                memberSlot_ = -1;
            } else {
                elementFault(elementIndex_++, CircleList::Fault::NotAnObject, nullptr);
            }
        } else if (inElement_ && depth_ == listDepth_ + 1) {
            memberValue(Slot::NotANumber, 0.0);
        }
        ++depth_;
        return true;
    }

    bool end(bool object) {
        --depth_;
        if (active_ == List::None) return false;
        if (depth_ == listDepth_ - 1) {
            list(active_).count = objects_.size() - list(active_).first;
            active_ = List::None;
        } else if (object && inElement_ && depth_ == listDepth_) {
            inElement_ = false;
            finishElement(elementIndex_++);
        }
        return true;
    }

    // The stream stands at the list's "[", which the library takes once this
    // handler returns. When the whole array has the plain form, its circles
    // are read here and the stream is left one byte before its "]": the
    // library then reads an empty array. Shielded literals read as "0" in
    // the text, so a text with any keeps to the general reading.
    void readPlainList() {
        if (!shielded_.empty()) return;
        const std::size_t first = list(active_).first;
        if (const char* close = readPlainCircles(in_.src_, activeKind(), objects_)) {
            elementIndex_ = static_cast<SizeType>(objects_.size() - first);
            in_.src_ = const_cast<char*>(close - 1);
        } else {
            objects_.resize(first);
        }
    }

    ObjectKind activeKind() const { return active_ == List::Craters ? ObjectKind::Crater : ObjectKind::Boulder; }

    // A key of the element object: only the first "x", "y" and "r" count.
    void memberKey(std::string_view key) {
        memberSlot_ = -1;
        if (key.size() != 1) return;
        const int slot = key[0] == 'x' ? 0 : key[0] == 'y' ? 1 : key[0] == 'r' ? 2 : -1;
        if (slot >= 0 && slots_[slot] == Slot::Missing) memberSlot_ = slot;
    }

    void memberValue(Slot slot, double value) {
        if (memberSlot_ < 0) return;
        slots_[memberSlot_] = slot;
        values_[memberSlot_] = value;
        memberSlot_ = -1;
    }

    // The checks of one element in their order: "x", "y", "r".
    void finishElement(SizeType index) {
        for (int i = 0; i < 3; ++i) {
            if (slots_[i] == Slot::Missing) return elementFault(index, CircleList::Fault::Missing, kCircleKeys[i]);
            if (slots_[i] == Slot::NotANumber) return elementFault(index, CircleList::Fault::NotANumber, kCircleKeys[i]);
            if (slots_[i] == Slot::TooBig) return elementFault(index, CircleList::Fault::TooBig, kCircleKeys[i]);
        }
        if (list(active_).fault == CircleList::Fault::None) {
            objects_.push_back({activeKind(), {{values_[0], values_[1]}, values_[2]}});
        }
    }

    // Only the first faulty element counts; nothing after it is kept.
    void elementFault(SizeType index, CircleList::Fault fault, const char* key) {
        CircleList& circles = list(active_);
        if (circles.fault != CircleList::Fault::None) return;
        circles.fault = fault;
        circles.faultIndex = index;
        circles.faultKey = key;
        objects_.resize(circles.first);
    }

    rapidjson::Document& doc_;
    PositionedStream& in_;
    const char* textEnd_;
    const std::vector<ShieldedLiteral>& shielded_;
    std::vector<WorldObject>& objects_;
    int depth_ = 0;
    bool timeLimitSeen_ = false;
    bool timeLimitNext_ = false;
    bool timeLimitWrittenAsInteger_ = false;

    CircleList lists_[2];
    bool listKeySeen_[2] = {false, false};
    List pending_ = List::None;  // a list's first key was just read at the root
    List active_ = List::None;   // the list whose events are being read
    int listDepth_ = 0;          // depth_ inside the list's array
    SizeType elementIndex_ = 0;
    bool inElement_ = false;     // inside an element object
    Slot slots_[3] = {Slot::Missing, Slot::Missing, Slot::Missing};
    double values_[3] = {0.0, 0.0, 0.0};
    int memberSlot_ = -1;        // the slot of the key just read, -1 when it does not count
};

struct ParsedMap {
    rapidjson::Document document;
    bool timeLimitWrittenAsInteger = false;
    CircleList craters;
    CircleList boulders;
    std::vector<WorldObject> objects{WorldObject{ObjectKind::Home, Obstacle{Point{0.0, 0.0}, kHomeRadius}}};
};

// Parses the NUL-terminated, writable text in place; the document refers
// into `text`, which must outlive it.
void parseInPlace(TextBuffer& text, ParsedMap& parsed) {
    // A NUL byte is never valid JSON; the in-place parser would take it for
    // the end of the text.
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        const auto offset = static_cast<const char*>(nul) - text.data();
        raise(ErrorKind::Fail, "malformed JSON at offset " + std::to_string(offset) + ": NUL byte");
    }
    const std::vector<ShieldedLiteral> shielded = shieldLongNumbers(text);
    PositionedStream in(text.data());
    DocumentBuilder builder(parsed.document, in, text.data() + text.size(), shielded, parsed.objects);
    rapidjson::Reader reader;
    auto generate = [&](rapidjson::Document&) { return !reader.Parse<kParseFlags>(in, builder).IsError(); };
    parsed.document.Populate(generate);
    if (reader.HasParseError()) {
        raise(ErrorKind::Fail, "malformed JSON at offset " + std::to_string(reader.GetErrorOffset()) + ": " +
                                   rapidjson::GetParseError_En(reader.GetParseErrorCode()));
    }
    parsed.timeLimitWrittenAsInteger = builder.timeLimitWrittenAsInteger();
    parsed.craters = std::move(builder.list(List::Craters));
    parsed.boulders = std::move(builder.list(List::Boulders));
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

const Value& anyNumberField(const Value& object, const char* key, const Location& at) {
    const Value& value = field(object, key, at);
    if (!value.IsNumber()) raise(ErrorKind::Fail, quoted(key) + " must be a number", at.render());
    return value;
}

std::string beyondRange(const char* key) { return quoted(key) + " is beyond the range of a double"; }

// A number whose value is used: one beyond the largest double is refused.
double numberField(const Value& object, const char* key, const Location& at) {
    const double value = anyNumberField(object, key, at).GetDouble();
    if (std::isinf(value)) raise(ErrorKind::Fail, beyondRange(key), at.render());
    return value;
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

// The time limits whose run arithmetic stays within Time. The largest score
// is 1000 ms + 2 T - t (a crater, t >= 0) and the score of a limit is
// 100 ms + 2 T - T, with 2 T formed first: so 1000 ms + 2 T must not exceed
// the largest Time, and 2 T must not fall below the smallest. That is
// -4611686018427 ms to 4611686017927 ms, about 146 years either way. A run's
// end, its start plus T, then still has 2^62 ns (146 years) of room for the
// clock's reading at the start, far more than a monotonic clock reaches.
constexpr std::int64_t kNanosPerMilli = fromMillis(1);
constexpr std::int64_t kMaxTimeLimitMs =
    (std::numeric_limits<Time>::max() - fromMillis(1000)) / 2 / kNanosPerMilli;
constexpr std::int64_t kMinTimeLimitMs = std::numeric_limits<Time>::min() / 2 / kNanosPerMilli;
static_assert(kMaxTimeLimitMs == 4'611'686'017'927 && kMinTimeLimitMs == -4'611'686'018'427);

Time readTimeLimit(const Value& root, bool writtenAsInteger) {
    const Value& value = field(root, "timeLimit", kRoot);
    if (value.IsInt64()) {
        const std::int64_t ms = value.GetInt64();
        if (ms >= kMinTimeLimitMs && ms <= kMaxTimeLimitMs) return fromMillis(ms);
    } else if (!value.IsUint64() && !(value.IsDouble() && writtenAsInteger)) {
        raise(ErrorKind::Fail, "\"timeLimit\" must be an integer", kRoot.render());
    }
    raise(ErrorKind::Fail,
          "\"timeLimit\" is outside the range " + std::to_string(kMinTimeLimitMs) + " to " +
              std::to_string(kMaxTimeLimitMs) + " ms",
          kRoot.render());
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
    anyNumberField(object, "rotAccel", at);  // required, of any size, but no part of the parameters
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

// The first fault of a list read while parsing, as appendCircles would
// meet it after the circles before it.
void raiseListFault(const CircleList& list, const char* key) {
    if (list.fault == CircleList::Fault::None) return;
    const std::string where = Location{&kRoot, key, list.faultIndex, true}.render();
    switch (list.fault) {
        case CircleList::Fault::NotAnObject: raise(ErrorKind::Fail, '"' + where + "\" must be an object", where);
        case CircleList::Fault::Missing: raise(ErrorKind::Fail, "no definition for field " + quoted(list.faultKey), where);
        case CircleList::Fault::NotANumber: raise(ErrorKind::Fail, quoted(list.faultKey) + " must be a number", where);
        case CircleList::Fault::TooBig: raise(ErrorKind::Fail, beyondRange(list.faultKey), where);
        case CircleList::Fault::None: break;
    }
}

// One circle array: its circles read while parsing (a range of `read`)
// when the document holds its placeholder, else from the document; then
// its fault, if any.
void appendCircleArray(const Value& circles, const CircleList& list, const std::vector<WorldObject>& read,
                       const char* key, ObjectKind kind, std::vector<WorldObject>& objects) {
    if (list.read) {
        const auto first = read.begin() + static_cast<std::ptrdiff_t>(list.first);
        objects.insert(objects.end(), first, first + static_cast<std::ptrdiff_t>(list.count));
        raiseListFault(list, key);
    } else {
        appendCircles(circles, key, kind, objects);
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
World buildWorld(ParsedMap& parsed) {
    const Value& root = parsed.document;
    if (!root.IsObject()) raise(ErrorKind::Fail, "the root value must be an object", kRoot.render());

    World world;
    world.halfSize = 0.5 * numberField(root, "size", kRoot);
    world.timeLimit = readTimeLimit(root, parsed.timeLimitWrittenAsInteger);
    world.vehicleParams = readParams(root, "vehicleParams");
    world.martianParams = readParams(root, "martianParams");

    const Value& craters = arrayField(root, "craters", kRoot);
    if (parsed.craters.read && parsed.boulders.read) {
        // Both lists are in parsed.objects after home: they become the
        // world's objects as they stand, the craters brought in front
        // when the boulders came first in the text.
        raiseListFault(parsed.craters, "craters");
        arrayField(root, "boulders", kRoot);
        raiseListFault(parsed.boulders, "boulders");
        world.objects = std::move(parsed.objects);
        if (parsed.boulders.first < parsed.craters.first) {
            const auto afterHome = world.objects.begin() + 1;
            std::rotate(afterHome, afterHome + static_cast<std::ptrdiff_t>(parsed.boulders.count), world.objects.end());
        }
    } else {
        world.objects.push_back(parsed.objects.front());  // home
        appendCircleArray(craters, parsed.craters, parsed.objects, "craters", ObjectKind::Crater, world.objects);
        appendCircleArray(arrayField(root, "boulders", kRoot), parsed.boulders, parsed.objects, "boulders",
                          ObjectKind::Boulder, world.objects);
    }

    const Value& runs = arrayField(root, "runs", kRoot);
    world.runs.reserve(runs.Size());
    for (SizeType i = 0; i < runs.Size(); ++i) world.runs.push_back(readRun(runs[i], Location{&kRoot, "runs", i, true}));
    if (world.runs.empty()) raise(ErrorKind::Empty, "\"runs\" has no element", kRoot.render());
    return world;
}

World parseText(TextBuffer& text) {
    ParsedMap parsed;
    parseInPlace(text, parsed);
    return buildWorld(parsed);
}

}  // namespace

World loadWorld(const std::string& path) {
    TextBuffer text = readWholeFile(path);
    return parseText(text);
}

World parseWorld(std::string_view text) {
    TextBuffer copy(text);
    return parseText(copy);
}
