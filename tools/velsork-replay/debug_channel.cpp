/*
 * Writes debug drawing records as JSON lines, reads them back and finds the one to show at a given
 * time. parseDebugLines cuts the text into lines and hands each to recordOf, which checks the
 * nesting, parses the JSON and validates each known key, throwing with the line's number in front.
 * debugRecordsByRun then groups and sorts the records, and debugRecordAt searches one such group.
 * The search is binary, so it needs that sorted order.
 */
#include "debug_channel.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <stdexcept>

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

bool isColour(const rapidjson::Value& v) {
    // The length is tested before the first character is read. Requiring hex digits also rules out
    // embedded NULs, so shapeOf can copy the colour as a C string.
    if (!v.IsString() || v.GetStringLength() != 7 || v.GetString()[0] != '#') return false;
    const std::string_view hex(v.GetString() + 1, 6);
    return std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// A shape: `numbers` numbers, then optionally a colour. Empty when it is not one.
std::vector<double> shapeOf(const rapidjson::Value& v, std::size_t numbers, std::string& colour) {
    // An empty result can stand for failure because the callers ask for 4 or 3 numbers, so a valid
    // shape is never empty.
    if (!v.IsArray() || (v.Size() != numbers && v.Size() != numbers + 1)) return {};
    std::vector<double> values;
    for (rapidjson::SizeType i = 0; i < numbers; ++i) {
        if (!v[i].IsNumber()) return {};
        values.push_back(v[i].GetDouble());
    }
    // Cleared so that a shape without a colour leaves the string empty, which stands for the
    // default colour.
    colour.clear();
    if (v.Size() == numbers + 1) {
        if (!isColour(v[numbers])) return {};
        colour = v[numbers].GetString();
    }
    return values;
}

std::int64_t wholeNumber(const rapidjson::Value& object, const char* key, const std::string& where) {
    const auto it = object.FindMember(key);
    // IsInt64 goes by how the number was written: 300 passes, while 300.0 is a double and is
    // refused, as is a number too large for 64 bits.
    if (it == object.MemberEnd() || !it->value.IsInt64()) {
        throw std::runtime_error(where + "\"" + key + "\" must be a whole number");
    }
    return it->value.GetInt64();
}

// The value of `key` in an object, or nullptr.
const rapidjson::Value* memberOf(const rapidjson::Value& object, const char* key) {
    // A key whose value is JSON null counts as present, so "lines": null reaches the array check
    // and is refused. The pointer leads into the document and must not outlive it.
    const auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

void writeColour(JsonWriter& w, const std::string& colour) {
    if (!colour.empty()) w.String(colour.c_str(), static_cast<rapidjson::SizeType>(colour.size()));
}

// The deepest nesting of arrays and objects in a JSON text (strings
// skipped); a text that is not JSON gives some number, and the parser then
// refuses it.
std::size_t nestingDepth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string and expose
                // brackets inside it to the count.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // For {"lines": [[1, 2, 3, 4]]} depth goes 1, 2, 3, and deepest stays 3 after the
            // closing brackets.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

DebugRecord recordOf(std::string_view line, const std::string& where) {
    if (nestingDepth(line) > kMaxDebugNesting) {
        throw std::runtime_error(where + "nested deeper than " + std::to_string(kMaxDebugNesting) + " levels");
    }
    rapidjson::Document doc;
    // Iterative: the parser's own stack stays flat whatever the nesting.
    doc.Parse<rapidjson::kParseIterativeFlag>(line.data(), line.size());
    if (doc.HasParseError() || !doc.IsObject()) throw std::runtime_error(where + "not a JSON object");
    DebugRecord record;
    record.t = wholeNumber(doc, "t", where);
    const std::int64_t run = wholeNumber(doc, "run", where);
    // Checked while still 64 bits wide: the upper bound makes the narrowing to int below lossless.
    if (run < 1 || run > 1'000'000) throw std::runtime_error(where + "\"run\" counts from 1");
    record.run = static_cast<int>(run);
    if (const rapidjson::Value* value = memberOf(doc, "lines")) {
        if (!value->IsArray()) throw std::runtime_error(where + "\"lines\" must be an array");
        for (const rapidjson::Value& v : value->GetArray()) {
            DebugLine l;
            const std::vector<double> n = shapeOf(v, 4, l.colour);
            if (n.empty()) throw std::runtime_error(where + "a line is [x1, y1, x2, y2] with an optional \"#rrggbb\"");
            l.x1 = n[0], l.y1 = n[1], l.x2 = n[2], l.y2 = n[3];
            record.lines.push_back(std::move(l));
        }
    }
    if (const rapidjson::Value* value = memberOf(doc, "circles")) {
        if (!value->IsArray()) throw std::runtime_error(where + "\"circles\" must be an array");
        for (const rapidjson::Value& v : value->GetArray()) {
            DebugCircle c;
            const std::vector<double> n = shapeOf(v, 3, c.colour);
            if (n.empty()) throw std::runtime_error(where + "a circle is [x, y, r] with an optional \"#rrggbb\"");
            c.x = n[0], c.y = n[1], c.r = n[2];
            record.circles.push_back(std::move(c));
        }
    }
    if (const rapidjson::Value* value = memberOf(doc, "text")) {
        if (!value->IsString()) throw std::runtime_error(where + "\"text\" must be a string");
        record.text.assign(value->GetString(), value->GetStringLength());
    }
    return record;
}

}  // namespace

std::string debugLine(const DebugRecord& record) {
    rapidjson::StringBuffer out;
    JsonWriter w(out);
    // Affects only Double values, and cuts rather than rounds: 1.2399 is written as 1.239. The
    // coordinates read back may therefore differ slightly from those given.
    w.SetMaxDecimalPlaces(3);
    w.StartObject();
    w.Key("t");
    w.Int64(record.t);
    w.Key("run");
    w.Int(record.run);
    if (!record.lines.empty()) {
        w.Key("lines");
        w.StartArray();
        for (const DebugLine& l : record.lines) {
            w.StartArray();
            for (const double v : {l.x1, l.y1, l.x2, l.y2}) w.Double(v);
            writeColour(w, l.colour);
            w.EndArray();
        }
        w.EndArray();
    }
    if (!record.circles.empty()) {
        w.Key("circles");
        w.StartArray();
        for (const DebugCircle& c : record.circles) {
            w.StartArray();
            for (const double v : {c.x, c.y, c.r}) w.Double(v);
            writeColour(w, c.colour);
            w.EndArray();
        }
        w.EndArray();
    }
    if (!record.text.empty()) {
        w.Key("text");
        w.String(record.text.c_str(), static_cast<rapidjson::SizeType>(record.text.size()));
    }
    w.EndObject();
    // The line end is part of the record: parseDebugLines drops a last line without one. Line ends
    // inside the text are escaped by the writer, so they cannot split the record.
    return std::string(out.GetString(), out.GetSize()) + "\n";
}

std::vector<DebugRecord> parseDebugLines(std::string_view text) {
    std::vector<DebugRecord> records;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        if (eol == std::string_view::npos) break;  // cut off while being written
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        // Counted before blank lines are skipped, so the number in an error matches the line in
        // the file.
        ++lineNumber;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        records.push_back(recordOf(line, "line " + std::to_string(lineNumber) + ": "));
    }
    return records;
}

DebugRecordsByRun debugRecordsByRun(const std::vector<DebugRecord>& records) {
    DebugRecordsByRun byRun;
    for (const DebugRecord& r : records) byRun[r.run].push_back(r);
    for (auto& [run, ofRun] : byRun) {
        // Stability matters for equal times: the record written last stays last, and that is the
        // one debugRecordAt returns.
        std::stable_sort(ofRun.begin(), ofRun.end(),
                         [](const DebugRecord& a, const DebugRecord& b) { return a.t < b.t; });
    }
    return byRun;
}

const DebugRecord* debugRecordAt(const std::vector<DebugRecord>& runRecords, std::int64_t t) {
    // Finds the first record later than t, then steps back one. With times 100, 300, 300, 500 and
    // t = 300 it stops at 500 and yields the second 300; with t = 99 it stops at the beginning and
    // there is none. The pointer returned is into runRecords and lasts only while that vector is
    // unchanged.
    const auto after = std::upper_bound(runRecords.begin(), runRecords.end(), t,
                                        [](std::int64_t time, const DebugRecord& r) { return time < r.t; });
    return after == runRecords.begin() ? nullptr : &*(after - 1);
}
