#include "map_report.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "sim/collisions.h"
#include "world/map_file.h"

namespace {

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string summary(const World& world) {
    std::size_t craters = 0;
    std::size_t boulders = 0;
    for (const auto& object : world.objects) {
        if (object.kind == ObjectKind::Crater) ++craters;
        if (object.kind == ObjectKind::Boulder) ++boulders;
    }
    std::size_t martians = 0;
    std::string perRun;
    for (const auto& run : world.runs) {
        martians += run.enemies.size();
        if (!perRun.empty()) perRun += ' ';
        perRun += std::to_string(run.enemies.size());
    }
    return "size " + number(2.0 * world.halfSize) + ", time limit " + std::to_string(toMillis(world.timeLimit)) +
           " ms, " + std::to_string(craters) + " craters, " + std::to_string(boulders) + " boulders, " +
           std::to_string(world.runs.size()) + " runs, " + std::to_string(martians) + " martians (" + perRun +
           " per run)";
}

// ---- warnings ---------------------------------------------------------------

// The collision stage's contact test: p strictly closer to c than `reach`,
// on squared distances as the stage computes them.
bool within(Point p, Point c, double reach) {
    const double dx = p.x - c.x;
    const double dy = p.y - c.y;
    return dx * dx + dy * dy < reach * reach;
}

constexpr Point kHomeCentre{0.0, 0.0};

// A fixed object with the name the map file gives it ("craters[2]").
struct NamedObject {
    const WorldObject* object;
    std::string name;
};

std::vector<NamedObject> namedObstacles(const World& world) {
    std::vector<NamedObject> named;
    std::size_t craters = 0;
    std::size_t boulders = 0;
    for (const auto& object : world.objects) {
        if (object.kind == ObjectKind::Crater) named.push_back({&object, "craters[" + std::to_string(craters++) + "]"});
        if (object.kind == ObjectKind::Boulder) {
            named.push_back({&object, "boulders[" + std::to_string(boulders++) + "]"});
        }
    }
    return named;
}

std::string position(Point p) {
    std::string out(1, '(');
    out += number(p.x);
    out += ", ";
    out += number(p.y);
    out += ')';
    return out;
}

// The edge test of the collision stage: a centre beyond the limit on
// either axis is pushed back at the first physics step.
std::optional<std::string> outsideTerrain(Point p, const World& world) {
    const double limit = world.halfSize - kVehicleRadius;
    if (std::abs(p.x) <= limit && std::abs(p.y) <= limit) return std::nullopt;
    return "starts outside the terrain at " + position(p) + ": |x| and |y| must not exceed " + number(limit);
}

// The first reason, in the collision stage's order, why the vehicle's
// first physics steps would end the run or bounce it.
std::optional<std::string> badVehicleStart(Point p, const World& world, const std::vector<NamedObject>& obstacles) {
    if (auto outside = outsideTerrain(p, world)) return outside;
    if (within(p, kHomeCentre, kHomeRadius)) {
        return "starts inside home at " + position(p) + ": home is the circle of radius " + number(kHomeRadius) +
               " about (0, 0)";
    }
    for (const auto& [object, name] : obstacles) {
        const Obstacle& o = object->obstacle;
        if (object->kind == ObjectKind::Crater && within(p, o.pos, o.r)) {
            return "starts inside a crater (" + name + ") at " + position(p);
        }
        if (object->kind == ObjectKind::Boulder && within(p, o.pos, o.r + kVehicleRadius)) {
            return "starts on a boulder (" + name + ") at " + position(p);
        }
    }
    return std::nullopt;
}

std::vector<std::string> warnings(const World& world) {
    std::vector<std::string> lines;
    const std::vector<NamedObject> obstacles = namedObstacles(world);
    for (const auto& [object, name] : obstacles) {
        const Obstacle& o = object->obstacle;
        if (within(o.pos, kHomeCentre, o.r + kHomeRadius)) {
            lines.push_back(name + ": overlaps home (radius " + number(o.r) + " at " + position(o.pos) +
                            ", home radius " + number(kHomeRadius) + " at (0, 0))");
        }
    }
    for (std::size_t i = 0; i < world.runs.size(); ++i) {
        const RunDesc& run = world.runs[i];
        const std::string where = "runs[" + std::to_string(i) + "]";
        if (auto why = badVehicleStart(run.vehicle.pos, world, obstacles)) lines.push_back(where + ".vehicle: " + *why);
        for (std::size_t k = 0; k < run.enemies.size(); ++k) {
            if (auto why = outsideTerrain(run.enemies[k].start.pos, world)) {
                lines.push_back(where + ".enemies[" + std::to_string(k) + "]: " + *why);
            }
        }
    }
    return lines;
}

// ---- malformed documents ----------------------------------------------------

constexpr std::string_view kMalformedAt = "malformed JSON at offset ";
constexpr std::size_t kExcerptWidth = 100;  // characters of the quoted line around the caret

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct Excerpt {
    std::size_t line = 1;
    std::size_t column = 1;  // in characters, from 1
    std::string quoted;      // the line, clipped around the column when long
    std::string caret;       // blanks (tabs where the line has them), then "^"
};

// Locates `offset` (at most text.size()) and quotes its line. Columns count
// UTF-8 sequences, so the caret lines up in a terminal; control characters
// other than tabs are shown as '?'.
Excerpt excerptAt(std::string_view text, std::size_t offset) {
    Excerpt excerpt;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++excerpt.line;
            lineStart = i + 1;
        }
    }
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    if (lineEnd > lineStart && text[lineEnd - 1] == '\r') --lineEnd;

    std::vector<std::string_view> characters;
    std::size_t caretIndex = 0;
    for (std::size_t i = lineStart; i < lineEnd;) {
        std::size_t end = i + 1;
        while (end < lineEnd && continuationByte(text[end])) ++end;
        if (end <= offset) caretIndex = characters.size() + 1;
        characters.push_back(text.substr(i, end - i));
        i = end;
    }
    excerpt.column = caretIndex + 1;

    std::size_t first = 0;
    std::size_t last = characters.size();
    if (characters.size() > kExcerptWidth) {
        first = caretIndex > kExcerptWidth / 2 ? caretIndex - kExcerptWidth / 2 : 0;
        last = std::min(characters.size(), first + kExcerptWidth);
        first = last - kExcerptWidth;
    }
    if (first > 0) {
        excerpt.quoted = "...";
        excerpt.caret = "   ";
    }
    for (std::size_t k = first; k < last; ++k) {
        const std::string_view c = characters[k];
        const bool control = c.size() == 1 && (static_cast<unsigned char>(c[0]) < 0x20 || c[0] == 0x7F);
        excerpt.quoted += c == "\t" ? std::string("\t") : control ? std::string("?") : std::string(c);
        if (k < caretIndex) excerpt.caret += c == "\t" ? '\t' : ' ';
    }
    if (last < characters.size()) excerpt.quoted += "...";
    excerpt.caret += '^';
    return excerpt;
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The loader's "malformed JSON at offset N: why" with the line and column
// of N added, and the line quoted with a caret under it. Any other message,
// or a file that cannot be read again, is left as it was.
std::string locateMalformed(const std::string& path, const std::string& message) {
    if (message.rfind(kMalformedAt, 0) != 0) return message + "\n";
    const char* digits = message.data() + kMalformedAt.size();
    const char* end = message.data() + message.size();
    std::size_t offset = 0;
    const auto [afterNumber, error] = std::from_chars(digits, end, offset);
    const std::optional<std::string> text = readWhole(path);
    if (error != std::errc() || !text || offset > text->size()) return message + "\n";

    const Excerpt excerpt = excerptAt(*text, offset);
    const std::string atEnd = offset == text->size() ? ", the end of the file" : "";
    return "malformed JSON at line " + std::to_string(excerpt.line) + ", column " + std::to_string(excerpt.column) +
           " (offset " + std::to_string(offset) + atEnd + ")" + std::string(afterNumber, end) + "\n    " +
           excerpt.quoted + "\n    " + excerpt.caret + "\n";
}

}  // namespace

MapReport checkMap(const std::string& path) {
    try {
        const World world = loadWorld(path);
        MapReport report{true, 0, path + ": ok: " + summary(world) + "\n"};
        for (const std::string& line : warnings(world)) {
            report.text += path + ": warning: " + line + "\n";
            ++report.warnings;
        }
        return report;
    } catch (const Failure& f) {
        std::string where = f.where().empty() ? "" : f.where() + ": ";
        std::string message = f.message().empty() ? std::string(kindName(f.kind())) : f.message();
        return {false, 0, path + ": " + where + locateMalformed(path, message) + path +
                              ": the server refuses this map (uncaught exception: " + kindName(f.kind()) + ")\n"};
    } catch (const std::exception& e) {
        return {false, 0, path + ": " + e.what() + "\n"};
    }
}
