/*
 * Checks how JSON map text becomes a World, and which kind, place and message a faulty map is
 * refused with. Tests take kBaseMap, change it through editedMap, and pass the text to parseWorld,
 * or to failureOf where a refusal is expected. The fault tables and the circle-array table feed
 * parameterized tests, so a new case there is a new row. The MapFileOnDisk tests go through
 * loadWorld instead, with files, a directory and a pipe. Expected indexes rest on one layout:
 * objects holds home at 0, then the craters, then the boulders, whatever their order in the text.
 */
#include "world/map_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"

namespace {

// Every value differs from every other, so a field read from the wrong key
// shows up in the field-by-field comparison.
const char* const kBaseMap = R"({
  "size": 200,
  "timeLimit": 60000,
  "vehicleParams": {"maxSpeed": 20, "accel": 2.5, "brake": 4.5, "turn": 30,
                    "hardTurn": 60, "rotAccel": 120, "frontView": 40, "rearView": 10},
  "martianParams": {"maxSpeed": 15, "accel": 1.5, "brake": 3.5, "turn": 25,
                    "hardTurn": 55, "rotAccel": 110, "frontView": 35, "rearView": 5},
  "craters": [{"x": 10, "y": 20, "r": 3}, {"x": -30.5, "y": 40, "r": 4.25}],
  "boulders": [{"x": 50, "y": -60, "r": 2}],
  "runs": [
    {"vehicle": {"x": -80, "y": 70, "dir": 45},
     "enemies": [{"x": 1, "y": 2, "dir": 190, "speed": 3, "view": 12},
                 {"x": 4, "y": 5, "dir": -30, "speed": 6, "view": 14}]},
    {"vehicle": {"x": 80, "y": -70, "dir": -135},
     "enemies": [{"x": 7, "y": 8, "dir": 0, "speed": 9, "view": 16}]}
  ]
})";

// One change to the base map: the value at a JSON pointer is replaced by raw
// JSON text (kept exactly as written, so 1000.0 stays a real), or removed.
struct Edit {
    // In JSON pointer form, such as "/runs/0/vehicle/dir" for the heading of the first run's
    // vehicle. Array indexes count from 0.
    std::string pointer;
    // Empty means that the value is removed, which differs from setting it to the text null.
    std::optional<std::string> raw;
};

Edit removed(std::string pointer) { return {std::move(pointer), std::nullopt}; }
// The raw text is not checked, so it may be malformed JSON on purpose, such as 01 or NaN.
Edit set(std::string pointer, std::string raw) { return {std::move(pointer), std::move(raw)}; }

// Puts a unique placeholder string at each value to be set, writes the document out, and then
// swaps the placeholders for the raw text. Setting "/size" to 1e2 gives "size":"@RAW0@" first and
// "size":1e2 at the end. The literal thus never passes through rapidjson here, which could refuse
// it or write it in another form. Edits apply in order, and the result has no spaces between
// tokens except those in raw text.
std::string editedMap(const std::vector<Edit>& edits) {
    rapidjson::Document doc;
    doc.Parse(kBaseMap);
    // Placeholder with its quotes, and the raw text that takes its place. The index in this list
    // is the number in the placeholder, which keeps the placeholders distinct.
    std::vector<std::pair<std::string, std::string>> raws;
    for (const Edit& edit : edits) {
        const rapidjson::Pointer pointer(edit.pointer.c_str());
        // A mistake in a test's own edit throws logic_error, which failureOf does not catch, so it
        // cannot pass for a fault of the map.
        if (!pointer.IsValid()) throw std::logic_error("bad pointer " + edit.pointer);
        if (edit.raw) {
            const std::string placeholder = "@RAW" + std::to_string(raws.size()) + "@";
            // Pointer::Set creates a member that does not exist yet, at the end of its object.
            // This is how tests add keys such as "/extra".
            pointer.Set(doc, rapidjson::Value(placeholder.c_str(), doc.GetAllocator()).Move());
            // The quotes are part of what gets replaced; otherwise every raw value would end up
            // inside a JSON string.
            raws.emplace_back('"' + placeholder + '"', *edit.raw);
        } else if (!pointer.Erase(doc)) {
            throw std::logic_error("nothing to remove at " + edit.pointer);
        }
    }
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    std::string text = out.GetString();
    // Each placeholder must still be in the text. If a later edit replaced or removed the same
    // value, find would return npos and replace would throw out_of_range.
    for (const auto& [placeholder, raw] : raws) text.replace(text.find(placeholder), placeholder.size(), raw);
    return text;
}

// Gives the Failure that parseWorld throws, or nullopt when the text loads. Other exceptions pass
// through and fail the calling test.
std::optional<Failure> failureOf(const std::string& text) {
    try {
        parseWorld(text);
    } catch (const Failure& failure) {
        return failure;
    }
    return std::nullopt;
}

// ---- the whole map, field by field -------------------------------------------

void expectParams(const VehicleParams& p, double maxSpeed, double accel, double brake, double turn,
                  double hardTurn, double frontView, double rearView) {
    // Values are compared exactly, since the loader must not disturb them. No rotAccel is expected
    // here although the map text gives one: the loader demands the key and discards its value.
    EXPECT_EQ(p.maxSpeed, maxSpeed);
    EXPECT_EQ(p.accel, accel);
    EXPECT_EQ(p.brake, brake);
    EXPECT_EQ(p.turn, turn);
    EXPECT_EQ(p.hardTurn, hardTurn);
    EXPECT_EQ(p.frontView, frontView);
    EXPECT_EQ(p.rearView, rearView);
}

void expectObject(const WorldObject& o, ObjectKind kind, double x, double y, double r) {
    EXPECT_EQ(o.kind, kind);
    EXPECT_EQ(o.obstacle.pos.x, x);
    EXPECT_EQ(o.obstacle.pos.y, y);
    EXPECT_EQ(o.obstacle.r, r);
}

void expectMotion(const MotionState& s, double x, double y, double dirAsWritten, double speed) {
    EXPECT_EQ(s.pos.x, x);
    EXPECT_EQ(s.pos.y, y);
    // The stored angle is normalised, but the heading vector comes from the angle as written. For
    // 190 the two expectations use different angles, and a vector computed from the normalised one
    // could differ in its last bits.
    EXPECT_EQ(s.dir, normalizeAngle(dirAsWritten));
    EXPECT_EQ(s.heading.x, headingVector(dirAsWritten).x);
    EXPECT_EQ(s.heading.y, headingVector(dirAsWritten).y);
    EXPECT_EQ(s.speed, speed);
}

void expectEnemy(const EnemyDesc& e, std::int32_t id, double x, double y, double dir, double speed, double view) {
    // The id is the enemy's position in its own run, and the behaviour is "wander" for an enemy
    // whatever the map says.
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.behaviour, "wander");
    EXPECT_EQ(e.view, view);
    expectMotion(e.start, x, y, dir, speed);
}

TEST(MapFile, ReadsEveryFieldOfACompleteMap) {
    const World w = parseWorld(kBaseMap);
    // The map gives the full side, 200; the world keeps half of it.
    EXPECT_EQ(w.halfSize, 100.0);
    EXPECT_EQ(w.timeLimit, fromSeconds(60));
    expectParams(w.vehicleParams, 20, 2.5, 4.5, 30, 60, 40, 10);
    expectParams(w.martianParams, 15, 1.5, 3.5, 25, 55, 35, 5);

    // Two craters and one boulder from the text, plus home, which the loader adds itself.
    ASSERT_EQ(w.objects.size(), 4u);
    expectObject(w.objects[0], ObjectKind::Home, 0.0, 0.0, 5.0);
    expectObject(w.objects[1], ObjectKind::Crater, 10, 20, 3);
    expectObject(w.objects[2], ObjectKind::Crater, -30.5, 40, 4.25);
    expectObject(w.objects[3], ObjectKind::Boulder, 50, -60, 2);

    ASSERT_EQ(w.runs.size(), 2u);
    // A vehicle has no speed in the map, so it starts at 0.
    expectMotion(w.runs[0].vehicle, -80, 70, 45, 0.0);
    ASSERT_EQ(w.runs[0].enemies.size(), 2u);
    expectEnemy(w.runs[0].enemies[0], 0, 1, 2, 190, 3, 12);
    expectEnemy(w.runs[0].enemies[1], 1, 4, 5, -30, 6, 14);
    expectMotion(w.runs[1].vehicle, 80, -70, -135, 0.0);
    ASSERT_EQ(w.runs[1].enemies.size(), 1u);
    expectEnemy(w.runs[1].enemies[0], 0, 7, 8, 0, 9, 16);  // ids restart in every run
}

// ---- faults -----------------------------------------------------------------------

struct FaultCase {
    std::string name;
    std::vector<Edit> edits;
    ErrorKind kind;
    // The object or element in which the fault lies, such as runs[0].enemies[1]; empty for a fault
    // at the root.
    std::string where;
    std::string message;  // the whole message when `wholeMessage`, else a part of it
    bool wholeMessage = false;
};

// googletest prints a parameter through this function; without it a failing case would show as raw
// bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// A test name from a case description: JSON punctuation spelled out so that
// "60000", [60000] and 60000 give different names.
std::string testName(const std::string& text) {
    // googletest wants names of letters, digits and underscores, unique within an instantiation.
    // "Set/size_[1]" becomes Set_size_Arr1 and "-0.0" becomes m0p0. Closing brackets, spaces and
    // other characters not listed are dropped, so two descriptions must differ in more than those.
    std::string name;
    for (const char c : text) {
        switch (c) {
            case '"': name += "Q"; break;
            case '[': name += "Arr"; break;
            case '{': name += "Obj"; break;
            case '.': name += "p"; break;
            case '-': name += "m"; break;
            case '+': name += "P"; break;
            default:
                // isalnum is undefined for negative values, which a plain char can have, hence the
                // cast.
                if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                else if (c == '/' || c == '_') name += '_';
        }
    }
    return name;
}

std::string quoted(const std::string& key) { return '"' + key + '"'; }

// One object of the base map, named both ways: by the JSON pointer that editedMap takes and by the
// place that a Failure reports.
struct ObjectAt {
    std::string pointer;
    std::string where;
    // The keys that the loader demands in this object.
    std::vector<std::string> keys;
};

const std::vector<std::string> kParamKeys = {"maxSpeed", "accel",    "brake",     "turn",
                                             "hardTurn", "rotAccel", "frontView", "rearView"};
const std::vector<std::string> kCircleKeys = {"x", "y", "r"};
const std::vector<std::string> kEnemyKeys = {"x", "y", "dir", "speed", "view"};

// Later elements such as craters[1] and runs[1] are used as well as first ones, so a place
// reported with a fixed index 0 would be noticed. Together the rows name 44 required keys.
const std::vector<ObjectAt> kObjects = {
    {"", "", {"size", "timeLimit", "vehicleParams", "martianParams", "craters", "boulders", "runs"}},
    {"/vehicleParams", "vehicleParams", kParamKeys},
    {"/martianParams", "martianParams", kParamKeys},
    {"/craters/1", "craters[1]", kCircleKeys},
    {"/boulders/0", "boulders[0]", kCircleKeys},
    {"/runs/1", "runs[1]", {"vehicle", "enemies"}},
    {"/runs/0/vehicle", "runs[0].vehicle", {"x", "y", "dir"}},
    {"/runs/0/enemies/1", "runs[0].enemies[1]", kEnemyKeys},
    {"/runs/1/enemies/0", "runs[1].enemies[0]", kEnemyKeys},
};

std::vector<FaultCase> missingKeyCases() {
    std::vector<FaultCase> cases;
    for (const ObjectAt& object : kObjects) {
        for (const std::string& key : object.keys) {
            // The root's pointer is empty, so its keys come out as "/size", while a crater's come
            // out as "/craters/1/x".
            const std::string pointer = object.pointer + "/" + key;
            // The place is the object that lacks the key, and the missing key is named in the
            // message alone.
            cases.push_back({"Missing" + pointer, {removed(pointer)}, ErrorKind::Fail, object.where,
                             "no definition for field " + quoted(key), true});
        }
    }
    // Keys are case-sensitive.
    cases.push_back({"CapitalX", {removed("/craters/0/x"), set("/craters/0/X", "10")}, ErrorKind::Fail,
                     "craters[0]", "no definition for field \"x\"", true});
    return cases;
}

// Crosses fields with values of a wrong JSON kind. These faults are distinct from missing keys:
// null counts as present and wrong.
std::vector<FaultCase> wrongKindCases() {
    std::vector<FaultCase> cases;
    struct FieldAt {
        std::string pointer;
        std::string where;
        std::string key;
    };
    // Adds one case for each pair of field and value, so 8 number fields with 6 values give 48
    // cases. The expected message joins the quoted key and the demand, as in "size" must be a
    // number.
    auto addAll = [&](const std::vector<FieldAt>& fields, const std::vector<std::string>& values,
                      const std::string& demand) {
        for (const FieldAt& field : fields) {
            for (const std::string& value : values) {
                cases.push_back({"Set" + field.pointer + "_" + value, {set(field.pointer, value)}, ErrorKind::Fail,
                                 field.where, quoted(field.key) + " must be " + demand});
            }
        }
    };
    addAll({{"/size", "", "size"},
            {"/vehicleParams/maxSpeed", "vehicleParams", "maxSpeed"},
            {"/martianParams/rotAccel", "martianParams", "rotAccel"},
            {"/craters/0/x", "craters[0]", "x"},
            {"/boulders/0/r", "boulders[0]", "r"},
            {"/runs/0/vehicle/dir", "runs[0].vehicle", "dir"},
            {"/runs/1/enemies/0/speed", "runs[1].enemies[0]", "speed"},
            {"/runs/0/enemies/1/view", "runs[0].enemies[1]", "view"}},
           {"\"100\"", "true", "false", "null", "[1]", "{}"}, "a number");
    // The text "{}" inside quotes is a JSON string, so it must be refused here although it looks
    // like an object. The list below does the same with "[]".
    addAll({{"/vehicleParams", "", "vehicleParams"},
            {"/martianParams", "", "martianParams"},
            {"/runs/0/vehicle", "runs[0]", "vehicle"}},
           {"1", "\"{}\"", "[]", "null", "true"}, "an object");
    // An empty object must not pass for an empty array.
    addAll({{"/craters", "", "craters"},
            {"/boulders", "", "boulders"},
            {"/runs", "", "runs"},
            {"/runs/1/enemies", "runs[1]", "enemies"}},
           {"{}", "1", "\"[]\"", "null", "true"}, "an array");
    // Array elements that are not objects are named by their place.
    addAll({{"/craters/1", "craters[1]", "craters[1]"},
            {"/boulders/0", "boulders[0]", "boulders[0]"},
            {"/runs/1", "runs[1]", "runs[1]"},
            {"/runs/0/enemies/1", "runs[0].enemies[1]", "runs[0].enemies[1]"}},
           {"1", "[]", "null", "\"x\""}, "an object");
    // An integer is a literal without fraction or exponent, whatever its value.
    addAll({{"/timeLimit", "", "timeLimit"}},
           {"1000.0", "1e3", "6E4", "60000.5", "-0.0", "\"60000\"", "true", "null", "[60000]", "{}"}, "an integer");
    return cases;
}

std::vector<FaultCase> timeLimitRangeCases() {
    std::vector<FaultCase> cases;
    // Just beyond the limits whose score arithmetic fits in 64-bit nanoseconds,
    // and far beyond.
    for (const std::string value : {"4611686017928", "-4611686018428", "9223372036855", "9223372036854775807",
                                    "18446744073709551615", "99999999999999999999", "-99999999999999999999",
                                    "123456789012345678901234567890"}) {
        // The first two values are the direct neighbours of 4611686017927 and -4611686018427,
        // which TimeLimitIsWholeMillisecondsInNanoseconds expects to load. The longest ones do not
        // even fit in 64 bits, yet must give the range fault rather than a complaint about the
        // kind.
        cases.push_back({"TimeLimit_" + value, {set("/timeLimit", value)}, ErrorKind::Fail, "", "range"});
    }
    return cases;
}

// Two faults at once: the one met first in the reading order decides.
std::vector<FaultCase> firstFaultCases() {
    // The order that these rows pin down is size, timeLimit, vehicleParams, martianParams,
    // craters, boulders, runs, with one run finished before the next begins. An empty runs list
    // has its own kind, Empty, and is noticed after the faults of the keys before it. The Empty
    // rows give an empty message, which is found in any text, so they check just kind and place.
    return {
        {"ParamFaultBeforeEmptyRuns",
         {removed("/martianParams/rotAccel"), set("/runs", "[]")},
         ErrorKind::Fail, "martianParams", "no definition for field \"rotAccel\"", true},
        {"CraterBeforeRun",
         {removed("/craters/1/r"), removed("/runs/0/vehicle")},
         ErrorKind::Fail, "craters[1]", "no definition for field \"r\"", true},
        {"CraterBeforeMissingBoulders",
         {set("/craters/0/y", "null"), removed("/boulders")},
         ErrorKind::Fail, "craters[0]", "\"y\" must be a number"},
        {"LaterCraterAfterEarlierCrater",
         {set("/craters/0/r", "\"3\""), removed("/craters/1/x")},
         ErrorKind::Fail, "craters[0]", "\"r\" must be a number"},
        {"KeyOrderWithinParams",
         {set("/vehicleParams/frontView", "true"), removed("/vehicleParams/accel")},
         ErrorKind::Fail, "vehicleParams", "no definition for field \"accel\"", true},
        {"SizeBeforeTimeLimit",
         {set("/size", "\"100\""), set("/timeLimit", "1000.0")},
         ErrorKind::Fail, "", "\"size\" must be a number"},
        {"VehicleBeforeEnemies",
         {set("/runs/0/enemies", "5"), removed("/runs/0/vehicle/dir")},
         ErrorKind::Fail, "runs[0].vehicle", "no definition for field \"dir\"", true},
        {"FirstRunCompletelyBeforeSecond",
         {removed("/runs/1/vehicle"), set("/runs/0/enemies/1/view", "[]")},
         ErrorKind::Fail, "runs[0].enemies[1]", "\"view\" must be a number"},
        {"MissingRunsIsNotEmpty", {removed("/runs")}, ErrorKind::Fail, "", "no definition for field \"runs\"", true},
        {"EmptyRuns", {set("/runs", "[]")}, ErrorKind::Empty, "", ""},
        {"EmptyRunsWithNothingElse",
         {set("/craters", "[]"), set("/boulders", "[]"), set("/runs", "[]")},
         ErrorKind::Empty, "", ""},
    };
}

class MapFaultTest : public testing::TestWithParam<FaultCase> {};

// The one body behind the four fault tables: build the text, expect a refusal, and compare its
// kind, place and message.
TEST_P(MapFaultTest, IsReportedWithKindAndPlace) {
    const FaultCase& c = GetParam();
    const std::string text = editedMap(c.edits);
    const std::optional<Failure> failure = failureOf(text);
    // Must be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(failure.has_value()) << "accepted: " << text;
    // Kinds are compared by name so that a mismatch prints words instead of enum values.
    EXPECT_STREQ(kindName(failure->kind()), kindName(c.kind)) << failure->message();
    EXPECT_EQ(failure->where(), c.where) << failure->message();
    if (c.wholeMessage) {
        EXPECT_EQ(failure->message(), c.message);
    } else {
        EXPECT_NE(failure->message().find(c.message), std::string::npos) << failure->message();
    }
}

// Cleans the case name for googletest; the four instantiations share it.
auto caseName = [](const testing::TestParamInfo<FaultCase>& info) { return testName(info.param.name); };

INSTANTIATE_TEST_SUITE_P(MissingKey, MapFaultTest, testing::ValuesIn(missingKeyCases()), caseName);
INSTANTIATE_TEST_SUITE_P(WrongKind, MapFaultTest, testing::ValuesIn(wrongKindCases()), caseName);
INSTANTIATE_TEST_SUITE_P(TimeLimitRange, MapFaultTest, testing::ValuesIn(timeLimitRangeCases()), caseName);
INSTANTIATE_TEST_SUITE_P(FirstFault, MapFaultTest, testing::ValuesIn(firstFaultCases()), caseName);

TEST(MapFile, MalformedTextIsFail) {
    const std::string valid = kBaseMap;
    // The strings with a NUL are built with an explicit length, since a constructor from a plain
    // literal would stop at the NUL. The later rows put malformed numbers at "/size", such as a
    // leading zero, a bare trailing point or two exponents. 1e999 is well formed but too large,
    // and it is a Fail as well.
    for (const std::string& text :
         {std::string(), std::string("   "), std::string("{"), std::string("{\"size\": 1,}"), std::string("nul"),
          std::string("{} {}"), valid + " x", valid + std::string("\0", 1), std::string("\0", 1) + valid,
          std::string("// note\n") + valid, std::string("\xEF\xBB\xBF") + valid,
          editedMap({set("/size", "NaN")}), editedMap({set("/size", "Infinity")}),
          editedMap({set("/size", "'100'")}), editedMap({set("/size", "0x10")}),
          editedMap({set("/size", "01")}), editedMap({set("/size", "1.")}), editedMap({set("/size", "+1")}),
          editedMap({set("/size", "1e999")}), editedMap({set("/size", "-0.0000e101e030")})}) {
        const std::optional<Failure> failure = failureOf(text);
        ASSERT_TRUE(failure.has_value()) << "accepted: " << text;
        EXPECT_STREQ(kindName(failure->kind()), "Fail") << text;
        // These faults are reported at the root, including those where the bad literal stands at
        // "size".
        EXPECT_EQ(failure->where(), "") << text;
    }
}

// These texts are valid JSON, so the refusal comes from what the root is, not from the grammar.
TEST(MapFile, RootThatIsNoObjectIsFail) {
    for (const char* text : {"[]", "[{}]", "1", "\"map\"", "null", "true"}) {
        const std::optional<Failure> failure = failureOf(text);
        ASSERT_TRUE(failure.has_value()) << text;
        EXPECT_STREQ(kindName(failure->kind()), "Fail") << text;
        EXPECT_EQ(failure->where(), "") << text;
    }
}

TEST(MapFile, DeepNestingIsAFailureNotACrash) {
    // Deep enough that a reader using stack space for each level would be likely to overflow its
    // stack.
    constexpr std::size_t depth = 100000;
    const std::string open(depth, '[');
    const std::string closed = open + std::string(depth, ']');

    // Brackets that are never closed must end in a Failure even at this depth.
    const std::optional<Failure> unterminated = failureOf(open);
    ASSERT_TRUE(unterminated.has_value());
    EXPECT_STREQ(kindName(unterminated->kind()), "Fail");

    // Here the nesting is closed and valid, so the fault is the kind of the value. editedMap swaps
    // the text in after its own parsing, so the test itself never parses the deep array.
    const std::optional<Failure> notANumber = failureOf(editedMap({set("/size", closed)}));
    ASSERT_TRUE(notANumber.has_value());
    EXPECT_STREQ(kindName(notANumber->kind()), "Fail");
    EXPECT_EQ(notANumber->message(), "\"size\" must be a number");

    // Deep nesting under a key nobody reads is no fault at all.
    EXPECT_EQ(parseWorld(editedMap({set("/deep", closed)})).halfSize, 100.0);
}

// ---- accepted variants ------------------------------------------------------------

TEST(MapFile, SizeAsIntegerOrRealGivesTheSameHalfSize) {
    // Four spellings of one hundred, with and without a fraction or an exponent. For size the
    // spelling does not matter, unlike for timeLimit.
    for (const char* size : {"100", "100.0", "1e2", "1000e-1"}) {
        EXPECT_EQ(parseWorld(editedMap({set("/size", size)})).halfSize, 50.0) << size;
    }
}

TEST(MapFile, IntegersBeyond64BitsAreNumbersAtTheNearestDouble) {
    for (const char* literal : {"123456789012345678901234567890", "-123456789012345678901234567890",
                                "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                                "9007199254740993"}) {
        // The literal stands at two places, so the value is seen both halved and unchanged.
        const World w = parseWorld(editedMap({set("/size", literal), set("/craters/0/x", literal)}));
        // strtod is the reference for the nearest double. 9007199254740993 is 2^53 + 1, which no
        // double can hold, so the expected value is 9007199254740992.
        const double nearest = std::strtod(literal, nullptr);
        EXPECT_EQ(w.halfSize, 0.5 * nearest) << literal;
        EXPECT_EQ(w.objects[1].obstacle.pos.x, nearest) << literal;
    }
}

TEST(MapFile, RealsAreReadAtFullPrecision) {
    // Both need correct rounding; a fast approximate conversion gets them wrong.
    for (const char* literal : {"0.1", "2.2250738585072011e-308", "9007199254740993.0", "1.7976931348623157e308",
                                "0.30000000000000004441", "123.456e-2", "1.7976931348623158e308", "4.9e-324",
                                "1e-310", "1e-400", "-2e-400"}) {
        const World w = parseWorld(editedMap({set("/craters/0/r", literal)}));
        // The reference again is strtod. 1e-400 is too small for a double and reads as 0, while
        // 4.9e-324 reads as the smallest subnormal. 1.7976931348623158e308 still rounds down to
        // the largest double and must not be refused.
        EXPECT_EQ(w.objects[1].obstacle.r, std::strtod(literal, nullptr)) << literal;
    }
}

TEST(MapFile, RealsAtTheEndsOfTheRangeAreTheNearestDouble) {
    // Zeros with large exponents and values below the smallest subnormal
    // once came out as arbitrary numbers, or crashed the reader.
    const std::string manyZeros = "0." + std::string(400, '0');
    // The last two literals lie on either side of half the smallest subnormal: the one ending in
    // 28 rounds up to about 4.9e-324, the one ending in 27 down to 0.
    for (const std::string& literal :
         {std::string("0e38"), std::string("0e070"), std::string("0e400"), std::string("0E+200"), std::string("0.000e300"),
          std::string("0e-323"), std::string("0.0e-320"), std::string("0.0000000000000000000000000"), manyZeros,
          std::string("9.99999999999999999999e-330"),
          std::string("0.9994999999999999994999949999000000000001574814490e-360"),
          std::string("2.4703282292062328e-324"), std::string("2.4703282292062327e-324")}) {
        for (const std::string& signedLiteral : {literal, "-" + literal}) {
            const World w = parseWorld(editedMap({set("/size", signedLiteral), set("/craters/0/x", signedLiteral)}));
            const double expected = std::strtod(signedLiteral.c_str(), nullptr);
            // Halving the smallest subnormal rounds to 0 again, so halfSize cannot tell those two
            // literals apart; the crater's x below can.
            EXPECT_EQ(w.halfSize, 0.5 * expected) << signedLiteral;
            EXPECT_EQ(w.objects[1].obstacle.pos.x, expected) << signedLiteral;
            // -0.0 and 0.0 compare equal, so the sign has to be checked on its own.
            EXPECT_EQ(std::signbit(w.objects[1].obstacle.pos.x), signedLiteral[0] == '-') << signedLiteral;
        }
    }
    // Still a real where an integer is required.
    const std::optional<Failure> timeLimit = failureOf(editedMap({set("/timeLimit", "0e070")}));
    // The value is zero, but the exponent in its spelling makes it a real.
    ASSERT_TRUE(timeLimit.has_value());
    EXPECT_EQ(timeLimit->message(), "\"timeLimit\" must be an integer");
}

// About 7.3e400 written as a plain integer, far beyond the largest double, which is about 1.8e308.
const std::string k401Digits = "7" + std::string(400, '3');

// Refused where the value is used, at its place.
TEST(MapFile, NumbersBeyondTheLargestDoubleAreFailWhereTheyAreUsed) {
    // A place where the loader uses a number: the pointer to edit, and the place and key that the
    // failure must name.
    struct UsedAt {
        const char* pointer;
        const char* where;
        const char* key;
    };
    // Reals and integers, of both signs. 1.8e308 lies just above the largest double, and 10e308 is
    // 1e309 although its exponent alone looks acceptable.
    for (const std::string& literal : {std::string("10e308"), std::string("999e307"), std::string("-10e308"),
                                       std::string("1.8e308"), std::string("1e999"), std::string("-1e99999"),
                                       k401Digits, "-" + k401Digits}) {
        // Crosses the 8 literals with 5 places, from the root down to an enemy, so that the
        // reported place is checked at different depths.
        for (const UsedAt& at : {UsedAt{"/size", "", "size"}, UsedAt{"/craters/0/r", "craters[0]", "r"},
                                 UsedAt{"/boulders/0/x", "boulders[0]", "x"},
                                 UsedAt{"/vehicleParams/frontView", "vehicleParams", "frontView"},
                                 UsedAt{"/runs/1/enemies/0/view", "runs[1].enemies[0]", "view"}}) {
            const std::optional<Failure> failure = failureOf(editedMap({set(at.pointer, literal)}));
            ASSERT_TRUE(failure.has_value()) << literal << " at " << at.pointer;
            EXPECT_STREQ(kindName(failure->kind()), "Fail");
            EXPECT_EQ(failure->where(), at.where);
            EXPECT_EQ(failure->message(), '"' + std::string(at.key) + "\" is beyond the range of a double");
        }
    }
    // The time limit keeps its own faults.
    EXPECT_NE(failureOf(editedMap({set("/timeLimit", k401Digits)}))->message().find("outside the range"),
              std::string::npos);
    // For the time limit the spelling is judged before the size: a real is no integer, however
    // large.
    EXPECT_EQ(failureOf(editedMap({set("/timeLimit", "1e400")}))->message(), "\"timeLimit\" must be an integer");
}

// A number of any size loads where its value is never used: in a key the
// loader does not read, and as the discarded "rotAccel".
TEST(MapFile, NumbersOfAnySizeLoadWhereTheirValueIsNotUsed) {
    // A hundred thousand digits, so that length alone does not make an unused number a fault.
    const std::string huge = std::string(100000, '9');
    for (const std::string& literal :
         {k401Digits, "-" + k401Digits, huge, std::string("1e400"), std::string("-1.5E+99999"),
          std::string("0.5e00000000000000000000400")}) {
        // The same literal as an array element and as a member "x" of an object inside it, to
        // cover numbers at different depths below an ignored key.
        const std::string nested = "[" + literal + ", {\"x\": " + literal + "}]";
        const World w = parseWorld(editedMap({set("/extra", literal), set("/vehicleParams/rotAccel", literal),
                                              set("/martianParams/rotAccel", literal),
                                              set("/craters/0/depth", nested),
                                              set("/runs/0/enemies/1/behaviour", nested)}));
        // Fields next to the huge numbers must keep their base values.
        EXPECT_EQ(w.objects[1].obstacle.r, 3.0);
        EXPECT_EQ(w.runs[0].enemies[1].view, 14.0);
    }
    // With runs empty the only fault left is the empty list.
    const std::optional<Failure> failure = failureOf(editedMap({set("/extra", k401Digits), set("/runs", "[]")}));
    ASSERT_TRUE(failure.has_value());
    // The kind is Empty, not Fail, so the number under "extra" was passed over without a fault of
    // its own.
    EXPECT_STREQ(kindName(failure->kind()), "Empty");
}

// Literals that the JSON reader refuses by their size alone, though they
// are valid and some fit a double, and malformed ones around them.
// Literals of every digit count and exponent near the limits of the exact
// short form (19 digits, 2^53, 10^22) read as the nearest double.
TEST(MapFile, DecimalLiteralsOfAnyShapeAreTheNearestDouble) {
    // A fixed seed gives the same literals in each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    // Chosen cases around the named limits, two zeros and the extremes of the double range; 3000
    // random ones are added to these 11.
    std::vector<std::string> literals = {"9007199254740992", "9007199254740993", "9007199254740993e0",
                                         "1e22", "1e23", "123456789012345678e-22", "0.1", "-0.0", "0e-5",
                                         "4.9406564584124654e-324", "1.7976931348623157e308"};
    for (int i = 0; i < 3000; ++i) {
        // At most 19 digits, and no leading zero unless the number is 0 itself, since JSON forbids
        // one before other digits.
        std::string digits = std::to_string(random() % 10'000'000'000'000'000'000ull);
        // Cuts the number to a random length from 1 up to its full length, since nearly all the
        // random numbers would otherwise be about equally long.
        digits.resize(1 + random() % digits.size());
        const std::size_t point = random() % (digits.size() + 1);
        std::string literal = (random() % 2 ? "-" : "") + digits;
        // A point before the first or after the last digit is not valid JSON, so those positions
        // leave an integer. The insert position skips a minus sign: "-1234" with point 2 becomes
        // "-12.34".
        if (point < digits.size() && point > 0) literal.insert(literal.size() - digits.size() + point, ".");
        // The exponent runs from -30 to 30, past 10^22 on both sides.
        if (random() % 2) literal += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
        literals.push_back(literal);
    }
    // The literals go into one crater list, so that a single parse covers them.
    std::string craters = "[";
    for (const std::string& literal : literals) craters += R"({"x": )" + literal + R"(, "y": 0, "r": 1},)";
    // Overwrites the comma after the last crater, which would be malformed JSON.
    craters.back() = ']';
    const World w = parseWorld(editedMap({set("/craters", craters)}));
    // One object for each literal, plus home in front and the base map's boulder at the end.
    ASSERT_EQ(w.objects.size(), literals.size() + 2);
    for (std::size_t i = 0; i < literals.size(); ++i) {
        const double expected = std::strtod(literals[i].c_str(), nullptr);
        // Compares the bytes, not the values, so that -0.0 read as 0.0 is caught too.
        EXPECT_EQ(std::memcmp(&w.objects[i + 1].obstacle.pos.x, &expected, sizeof expected), 0) << literals[i];
    }
}

// A circle array whose plain-looking text breaks the grammar fails as
// malformed JSON at the offset of the first byte in fault.
TEST(MapFile, MalformedCircleArraysFailAtTheFirstFaultyByte) {
    struct Case {
        const char* craters;
        // Must be long enough that its first match after the "craters" key is the faulty byte. In
        // the row with 01 the tail goes up to "}]", because the first, correct element also holds
        // 1, "y": 2, "r": 3}.
        const char* fault;  // the text from the faulty byte on
        const char* reason;
    };
    const std::vector<Case> cases = {
        {R"([{"x": 1, "y": 2, "r": 3},])", "]", "Invalid value."},
        {R"([{"x": 1, "y": 2, "r": 3} {"x": 1, "y": 2, "r": 3}])", "{\"x\": 1, \"y\": 2, \"r\": 3}]",
         "Missing a comma or ']' after an array element."},
        {R"([{"x": 1, "y": 2, "r": 3}, {"x": 1.5x, "y": 2, "r": 3}])", "x, \"y\"",
         "Missing a comma or '}' after an object member."},
        {R"([{"x": 1, "y": 2, "r": 3}, {"x": 01, "y": 2, "r": 3}])", "1, \"y\": 2, \"r\": 3}]",
         "Missing a comma or '}' after an object member."},
        {R"([{"x": 1, "y": 2, "r": 3}, {"x": 1, "y": 2, "r": 3,}])", "}]", "Missing a name for object member."},
    };
    for (const Case& c : cases) {
        const std::string text = editedMap({set("/craters", c.craters)});
        // The search starts at the "craters" key, so equal text earlier in the map cannot match.
        // For 01 the offset is that of the 1: the number ends after the 0, and a comma or brace
        // should follow.
        const std::size_t offset = text.find(c.fault, text.find("\"craters\""));
        ASSERT_NE(offset, std::string::npos) << c.craters;
        const std::optional<Failure> failure = failureOf(text);
        ASSERT_TRUE(failure.has_value()) << c.craters;
        // The reason is the parser's own wording, so a different JSON library or changed error
        // texts would fail here.
        EXPECT_EQ(failure->message(), "malformed JSON at offset " + std::to_string(offset) + ": " + c.reason)
            << c.craters;
    }
}

TEST(MapFile, LongLiteralsAreReadAsWrittenAndMalformedOnesStayFaults) {
    const std::string justBelowTheLargest = "1" + std::string(308, '0');  // 1e308 as an integer
    // Long spellings of values that do fit a double. The last one has 350 zeros after the point
    // and then 1e310, which comes to about 1e-41. A reader that judged the digits or the exponent
    // alone would go wrong on it.
    for (const std::string& literal : {justBelowTheLargest, std::string("0e400"), std::string("-0E+400"),
                                       std::string("0.000001e305"), "0." + std::string(350, '0') + "1e310"}) {
        const World w = parseWorld(editedMap({set("/size", literal), set("/craters/0/x", literal)}));
        const double expected = std::strtod(literal.c_str(), nullptr);
        EXPECT_EQ(w.halfSize, 0.5 * expected) << literal;
        EXPECT_EQ(w.objects[1].obstacle.pos.x, expected) << literal;
    }
    // Broken numbers under a key that the loader does not read. An unused value may be of any
    // size, but a grammar fault still refuses the whole text.
    for (const std::string& literal : {"0" + k401Digits, k401Digits + ".", k401Digits + "e", std::string("1e400e1"),
                                       std::string("1e400.5"), "--" + k401Digits, std::string("1e+-400"),
                                       k401Digits + "x"}) {
        const std::optional<Failure> failure = failureOf(editedMap({set("/extra", literal)}));
        ASSERT_TRUE(failure.has_value()) << literal;
        EXPECT_STREQ(kindName(failure->kind()), "Fail") << literal;
        // rfind with position 0 tests whether the message starts with this text; the offset and
        // reason after it are left open.
        EXPECT_EQ(failure->message().rfind("malformed JSON", 0), 0u) << failure->message();
    }
    // Digits inside strings are left alone, escaped quotes included.
    const World w = parseWorld(editedMap({set("/name", R"("\" )" + k401Digits + R"( \\")"),
                                          set("/note", '"' + k401Digits + '"')}));
    // The map loads with its base size although two of its strings hold far too many digits for a
    // number.
    EXPECT_EQ(w.halfSize, 100.0);
}

TEST(MapFile, TimeLimitIsWholeMillisecondsInNanoseconds) {
    struct Case {
        const char* literal;
        Time expected;
    };
    // Milliseconds become nanoseconds without rounding. Zero and negative limits are accepted, and
    // -0 counts as an integer. The last two rows are the outermost values that load; one
    // millisecond further out is a range fault in timeLimitRangeCases.
    for (const Case& c : {Case{"60000", fromSeconds(60)}, Case{"-500", fromMillis(-500)}, Case{"0", 0},
                          Case{"-0", 0}, Case{"1000000000000", fromMillis(1000000000000)},
                          Case{"4611686017927", fromMillis(4611686017927)},
                          Case{"-4611686018427", fromMillis(-4611686018427)}}) {
        EXPECT_EQ(parseWorld(editedMap({set("/timeLimit", c.literal)})).timeLimit, c.expected) << c.literal;
    }
}

TEST(MapFile, ExtraKeysAreIgnored) {
    // Each added key could be mistaken for one that counts: an "x" nested inside a crater, a
    // behaviour for an enemy, a speed for the vehicle.
    const World w = parseWorld(editedMap({set("/name", "\"test\""), set("/vehicleParams/colour", "[1, 2]"),
                                          set("/craters/0/depth", "{\"x\": 99}"),
                                          set("/runs/0/enemies/0/behaviour", "\"chase\""),
                                          set("/runs/0/vehicle/speed", "7")}));
    EXPECT_EQ(w.objects[1].obstacle.pos.x, 10.0);
    // The map asks for "chase" and still gets "wander", so the behaviour cannot be chosen from the
    // map file.
    EXPECT_EQ(w.runs[0].enemies[0].behaviour, "wander");
    EXPECT_EQ(w.runs[0].vehicle.speed, 0.0);
}

TEST(MapFile, TheFirstOfDuplicateKeysCounts) {
    // The first value of each repeated key is good, and the second is of a wrong kind, a different
    // number or an empty list. Taking the last one, or checking both, would show up as a fault or
    // as another value.
    const std::string text = R"({"size": 100, "size": "big", "timeLimit": 1000, "timeLimit": 1000.5,
      "vehicleParams": {"maxSpeed": 1, "accel": 2, "brake": 3, "turn": 4, "hardTurn": 5, "rotAccel": 6,
                        "frontView": 7, "rearView": 8},
      "martianParams": {"maxSpeed": 1, "accel": 2, "brake": 3, "turn": 4, "hardTurn": 5, "rotAccel": 6,
                        "frontView": 7, "rearView": 8},
      "craters": [{"x": 1, "x": 2, "y": 3, "r": 4}], "craters": 5, "boulders": [],
      "runs": [{"vehicle": {"x": 0, "y": 0, "dir": 10, "dir": "up"}, "enemies": []}], "runs": []})";
    const World w = parseWorld(text);
    EXPECT_EQ(w.halfSize, 50.0);
    EXPECT_EQ(w.timeLimit, fromMillis(1000));
    // Home and the one crater of the first list; the second "craters", a plain 5, is not even a
    // fault.
    ASSERT_EQ(w.objects.size(), 2u);
    EXPECT_EQ(w.objects[1].obstacle.pos.x, 1.0);
    ASSERT_EQ(w.runs.size(), 1u);
    EXPECT_EQ(w.runs[0].vehicle.dir, 10.0);

    // ... and so does a faulty first one.
    const std::optional<Failure> failure = failureOf(editedMap({}).insert(1, "\"timeLimit\": 1.5, "));
    ASSERT_TRUE(failure.has_value());
    // Inserted right after the opening brace, the bad limit comes before the base map's good
    // 60000, which must not rescue it.
    EXPECT_EQ(failure->message(), "\"timeLimit\" must be an integer");
    // The same with an integer too long for 64 bits: its range fault stands although a good limit
    // follows.
    const std::optional<Failure> tooLarge =
        failureOf(editedMap({}).insert(1, "\"timeLimit\": 99999999999999999999, "));
    ASSERT_TRUE(tooLarge.has_value());
    EXPECT_NE(tooLarge->message().find("range"), std::string::npos) << tooLarge->message();
}

TEST(MapFile, OnlyTheRootTimeLimitIsTheTimeLimit) {
    // A "timeLimit" key nested in an object that comes before the root one
    // says nothing about how the root value was written.
    struct Case {
        const char* nested;
        const char* root;
        const char* message;
    };
    // The two rows cross the spellings. In the first, the nested value is a long integer and the
    // root value a real; in the second it is the other way round. Judging the root by the nested
    // key would give the other message.
    for (const Case& c : {Case{"99999999999999999999", "1e30", "must be an integer"},
                          Case{"1.5", "99999999999999999999", "outside the range"}}) {
        std::string text = editedMap({set("/timeLimit", c.root)});
        // Goes in front of the first root key, so that a plain search for "timeLimit" in the text
        // would find the nested one first.
        text.insert(1, std::string(R"("note": {"timeLimit": )") + c.nested + "}, ");
        const std::optional<Failure> failure = failureOf(text);
        ASSERT_TRUE(failure.has_value()) << text;
        EXPECT_NE(failure->message().find(c.message), std::string::npos) << text << "\n" << failure->message();
    }
}

TEST(MapFile, HeadingsAreNormalisedButTakenAsWritten) {
    const World w = parseWorld(editedMap({set("/runs/0/vehicle/dir", "450"), set("/runs/1/vehicle/dir", "-190"),
                                          set("/runs/0/enemies/0/dir", "-540.5")}));
    // 450 less one full turn is 90. Likewise -190 becomes 170, and -540.5 becomes 179.5 after two
    // turns.
    EXPECT_EQ(w.runs[0].vehicle.dir, 90.0);
    // The cosine of a right angle comes out as a tiny number rather than an exact 0, hence the
    // tolerance.
    EXPECT_NEAR(w.runs[0].vehicle.heading.x, 0.0, 1e-15);
    EXPECT_EQ(w.runs[0].vehicle.heading.y, 1.0);
    // Exact on purpose: the vector must be that of 450, not of the normalised 90, whose last bits
    // may differ.
    EXPECT_EQ(w.runs[0].vehicle.heading.x, headingVector(450.0).x);
    EXPECT_EQ(w.runs[1].vehicle.dir, 170.0);
    EXPECT_EQ(w.runs[1].vehicle.heading.x, headingVector(-190.0).x);
    EXPECT_EQ(w.runs[0].enemies[0].start.dir, 179.5);
}

TEST(MapFile, NoCratersAndNoBouldersLeaveOnlyHome) {
    const World w = parseWorld(editedMap({set("/craters", "[]"), set("/boulders", "[]")}));
    // Empty circle lists are no fault, unlike an empty runs list.
    ASSERT_EQ(w.objects.size(), 1u);
    expectObject(w.objects[0], ObjectKind::Home, 0.0, 0.0, kHomeRadius);
}

TEST(MapFile, RunsWithoutEnemiesAndValuesOfAnySign) {
    // The loader does not judge signs or zeros: a negative size, a boulder of radius 0, a negative
    // brake and a negative speed come through as written. A run may also have no enemies.
    const World w = parseWorld(
        editedMap({set("/runs/1/enemies", "[]"), set("/size", "-4"), set("/boulders/0/r", "0"),
                   set("/martianParams/brake", "-2.5"), set("/runs/0/enemies/1/speed", "-1")}));
    EXPECT_TRUE(w.runs[1].enemies.empty());
    EXPECT_EQ(w.halfSize, -2.0);
    // Index 3 is the boulder, after home and the two craters.
    EXPECT_EQ(w.objects[3].obstacle.r, 0.0);
    EXPECT_EQ(w.martianParams.brake, -2.5);
    EXPECT_EQ(w.runs[0].enemies[1].start.speed, -1.0);
}

TEST(MapFile, EscapedKeysAreComparedAfterDecoding) {
    // "\u0078" is "x": written before the plain "x" it is the first one.
    std::string text = editedMap({});
    // Relies on editedMap writing the map without spaces, which the base text does have; the
    // ASSERT below guards this.
    const std::string crater = R"({"x":10,)";
    const std::size_t at = text.find(crater);
    ASSERT_NE(at, std::string::npos) << text;
    // Inserted just after the brace, the escaped key comes before the plain one. The value 11
    // instead of 10 then shows both that the escape was decoded and that the first duplicate
    // counts.
    text.insert(at + 1, R"("\u0078":11,)");
    EXPECT_EQ(parseWorld(text).objects[1].obstacle.pos.x, 11.0);
}

// ---- reading files -------------------------------------------------------------------

class MapFileOnDisk : public testing::Test {
protected:
    // Gives each test a fresh directory named after it, so tests of this fixture do not overwrite
    // each other's files.
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::path(VELSORK_BINARY_DIR) / "test_map_file" / info->name();
        // A directory left from an earlier run is cleared first. Otherwise mkfifo in the pipe test
        // would fail because its path already exists.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }

    // Creates or overwrites a file in the test's directory and gives its path. The stream is a
    // temporary that closes at the end of its statement, so the file is complete when the path is
    // returned. Binary mode keeps the bytes as given.
    std::string write(const std::string& name, const std::string& text) {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    std::filesystem::path dir_;
};

TEST_F(MapFileOnDisk, LoadsTheSameWorldAsFromText) {
    const World w = loadWorld(write("map.json", kBaseMap));
    EXPECT_EQ(w.halfSize, 100.0);
    ASSERT_EQ(w.runs.size(), 2u);
    // The last enemy of the last run, so the end of the file was read too.
    expectEnemy(w.runs[1].enemies[0], 0, 7, 8, 0, 9, 16);
}

TEST_F(MapFileOnDisk, MissingFileIsIo) {
    try {
        loadWorld((dir_ / "absent.json").string());
        // FAIL records the failure and returns from the test; it throws nothing, so the catch
        // below does not see it.
        FAIL() << "loaded a missing file";
    } catch (const Failure& failure) {
        EXPECT_STREQ(kindName(failure.kind()), "Io");
    }
}

TEST_F(MapFileOnDisk, DirectoryIsIo) {
    try {
        // On Linux a directory can be opened for reading and gives its error at the first read, so
        // a check of the open alone would not be enough.
        loadWorld(dir_.string());
        FAIL() << "loaded a directory";
    } catch (const Failure& failure) {
        EXPECT_STREQ(kindName(failure.kind()), "Io");
    }
}

TEST_F(MapFileOnDisk, FaultsInsideTheFileKeepTheirKind) {
    // Both rows are files that can be read but hold a bad map. Their kinds must stay those of
    // parseWorld and not turn into Io.
    for (const auto& [text, kind] : {std::pair{std::string("{"), "Fail"},
                                     std::pair{editedMap({set("/runs", "[]")}), "Empty"}}) {
        try {
            loadWorld(write("bad.json", text));
            FAIL() << "accepted " << text;
        } catch (const Failure& failure) {
            EXPECT_STREQ(kindName(failure.kind()), kind);
        }
    }
}

// A map with many objects, spread over more than one read buffer.
std::string largeMap(std::size_t craters) {
    // Crater i stands at (i, -i.5), so crater 7 is at (7, -7.5). The position tells the index, and
    // a lost, repeated or swapped piece of the file shows up in expectLargeMap.
    std::string list = "[";
    for (std::size_t i = 0; i < craters; ++i) {
        if (i) list += ',';
        list += "{\"x\": " + std::to_string(i) + ", \"y\": -" + std::to_string(i) + ".5, \"r\": 1}";
    }
    list += ']';
    // The base map's boulder stays, as a marker behind the long list.
    return editedMap({set("/craters", list)});
}

void expectLargeMap(const World& w, std::size_t craters) {
    // An ASSERT here leaves just this helper, not the calling test. It also keeps the loop below
    // from reading past the end of objects.
    ASSERT_EQ(w.objects.size(), craters + 2);
    for (std::size_t i = 0; i < craters; ++i) {
        // ASSERT rather than EXPECT, so that one shift in the data gives one message and not
        // thousands.
        ASSERT_EQ(w.objects[i + 1].obstacle.pos.x, static_cast<double>(i));
        ASSERT_EQ(w.objects[i + 1].obstacle.pos.y, -(static_cast<double>(i) + 0.5));
    }
    EXPECT_EQ(w.objects.back().kind, ObjectKind::Boulder);
}

TEST_F(MapFileOnDisk, ReadsALargeFileWhole) {
    constexpr std::size_t craters = 20000;
    expectLargeMap(loadWorld(write("large.json", largeMap(craters))), craters);
}

TEST_F(MapFileOnDisk, ReadsAPipeWhoseSizeIsNotKnownInAdvance) {
    constexpr std::size_t craters = 20000;
    const std::string text = largeMap(craters);
    // Makes sure the text is larger than 256 KiB, well above the usual 64 KiB that a Linux pipe
    // holds. The writer then has to wait for the reader several times, and the text cannot arrive
    // in one read.
    ASSERT_GT(text.size(), 4 * 64 * 1024u);
    const std::string path = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for writing waits for the reader, loadWorld.
    std::thread writer([&] { std::ofstream(path, std::ios::binary) << text; });
    // Has to run while the writer thread is active, since both ends of the FIFO wait for each
    // other to open. The end of the text is known when the writer closes its end.
    const World w = loadWorld(path);
    // A thread must be joined before it is destroyed, and the writer uses `path` and `text` by
    // reference.
    writer.join();
    expectLargeMap(w, craters);
}

// ---- circle arrays, whatever their elements hold ---------------------------

// The base map with its root text changed: `before` goes in front of the
// first root key, and the edits apply as in editedMap.
struct CircleCase {
    const char* name;
    std::vector<Edit> edits;
    // Lands right after the opening brace, so a key given here is the first of its name and wins
    // over the one in the base map.
    std::string before;
    // Accepted: the craters and boulders as (x, y, r); refused: where and message.
    std::vector<Obstacle> objects;
    // Used in refused cases alone, as the message is.
    std::string where;
    // Empty marks a case that must load; any other text is the exact message expected.
    std::string message;
};

void PrintTo(const CircleCase& c, std::ostream* os) { *os << c.name; }

class CircleArrays : public testing::TestWithParam<CircleCase> {};

// Runs both sorts of case: a text that loads is compared with the listed circles, a refused one by
// kind, place and whole message.
TEST_P(CircleArrays, FollowTheReadingOrderAndTheFirstKey) {
    const CircleCase& c = GetParam();
    // The edits come first, then the insertion, because editedMap works on the parsed base map and
    // would not handle the added duplicate on its own.
    const std::string text = editedMap(c.edits).insert(1, c.before);
    if (c.message.empty()) {
        const World w = parseWorld(text);
        // The expected list leaves out home, hence the extra one and the shifted index below.
        ASSERT_EQ(w.objects.size(), c.objects.size() + 1);
        for (std::size_t i = 0; i < c.objects.size(); ++i) {
            EXPECT_EQ(w.objects[i + 1].obstacle.pos.x, c.objects[i].pos.x) << i;
            EXPECT_EQ(w.objects[i + 1].obstacle.pos.y, c.objects[i].pos.y) << i;
            EXPECT_EQ(w.objects[i + 1].obstacle.r, c.objects[i].r) << i;
        }
        return;
    }
    const std::optional<Failure> failure = failureOf(text);
    ASSERT_TRUE(failure.has_value()) << text;
    EXPECT_EQ(failure->kind(), ErrorKind::Fail);
    EXPECT_EQ(failure->where(), c.where);
    EXPECT_EQ(failure->message(), c.message);
}

// The base map's boulder, which ends the expected list of the cases that leave the boulders alone.
const Obstacle kBaseBoulder{{50, -60}, 2};

// The expected circles are in world order, craters before boulders, also where the text has them
// the other way round. Several rows put an irregular element after plain ones, to check that the
// circles read before it are neither lost nor doubled and that the reported index is right.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircleArrays,
    testing::Values(
        CircleCase{"FirstCratersKeyNotAnArray", {}, R"("craters": 5, )", {}, "", "\"craters\" must be an array"},
        CircleCase{"FirstCratersKeyFaultyArray", {}, R"("craters": [1], )", {}, "craters[0]",
                   "\"craters[0]\" must be an object"},
        CircleCase{"FirstBouldersKeyCountsAfterTheCraters", {set("/craters", R"([{"y": 1}])")},
                   R"("boulders": [{"x": 1, "y": 2, "r": "3"}], )", {}, "craters[0]",
                   "no definition for field \"x\""},
        CircleCase{"BoulderFaultAfterGoodCraters", {set("/boulders", R"([{"x": 1, "y": 2, "r": "3"}])")}, "", {},
                   "boulders[0]", "\"r\" must be a number"},
        CircleCase{"CratersKeyBelowTheRootIsIgnored", {set("/vehicleParams/craters", R"([{"q": 1}])")}, "",
                   {{{10, 20}, 3}, {{-30.5, 40}, 4.25}, kBaseBoulder}, "", ""},
        CircleCase{"NullElement", {set("/craters", "[null]")}, "", {}, "craters[0]", "\"craters[0]\" must be an object"},
        CircleCase{"StringElement", {set("/boulders", R"(["b"])")}, "", {}, "boulders[0]",
                   "\"boulders[0]\" must be an object"},
        CircleCase{"ArrayElementHoldingACircle", {set("/craters", R"([{"x": 1, "y": 2, "r": 3}, [{"x": 1, "y": 2, "r": 3}]])")},
                   "", {}, "craters[1]", "\"craters[1]\" must be an object"},
        CircleCase{"OnlyTheFirstFaultyElementCounts", {set("/craters", R"([{"x": 1, "y": 2, "r": 3}, {"x": 1, "r": 3}, 7])")},
                   "", {}, "craters[1]", "no definition for field \"y\""},
        CircleCase{"ArrayValue", {set("/craters", R"([{"x": [1], "y": 2, "r": 3}])")}, "", {}, "craters[0]",
                   "\"x\" must be a number"},
        CircleCase{"ObjectValue", {set("/craters", R"([{"x": 1, "y": {"y": 2}, "r": 3}])")}, "", {}, "craters[0]",
                   "\"y\" must be a number"},
        CircleCase{"FirstKeyNotANumberThenANumber", {set("/craters", R"([{"x": "a", "x": 1, "y": 2, "r": 3}])")}, "", {},
                   "craters[0]", "\"x\" must be a number"},
        CircleCase{"NestedKeysOfOtherMembersAreIgnored",
                   {set("/craters", R"([{"note": [{"x": 5}, [6]], "x": 1, "y": 2, "more": {"r": [9]}, "r": 3}])")}, "",
                   {{{1, 2}, 3}, kBaseBoulder}, "", ""},
        // The plain form (three members x, y, r with numbers) is read in one
        // pass; anything else in an array sends the whole array back to the
        // general reading, with the same circles and the same first fault.
        CircleCase{"PlainElementsInAnyKeyOrderAndSpacing",
                   {set("/craters", "[{\"r\":3,\"x\":1,\"y\":2} ,\n\t{ \"y\" : 5 , \"x\":-4.5e1,\"r\":6E-1 }\r]")}, "",
                   {{{1, 2}, 3}, {{-45, 5}, 0.6}, kBaseBoulder}, "", ""},
        CircleCase{"BouldersBeforeCratersInTheTextStillFollowThem", {},
                   R"("boulders": [{"x": 7, "y": 8, "r": 9}, {"x": 1, "y": 1, "r": 1}], )",
                   {{{10, 20}, 3}, {{-30.5, 40}, 4.25}, {{7, 8}, 9}, {{1, 1}, 1}}, "", ""},
        CircleCase{"MissingMemberAfterPlainElements",
                   {set("/craters", R"([{"x": 1, "y": 2, "r": 3}, {"x": 4, "y": 5, "r": 6}, {"x": 7, "y": 8}])")}, "",
                   {}, "craters[2]", "no definition for field \"r\""},
        CircleCase{"BeyondTheLargestDoubleAfterPlainElements",
                   {set("/boulders", R"([{"x": 1, "y": 2, "r": 3}, {"x": 1, "y": -1e999, "r": 3}])")}, "", {},
                   "boulders[1]", "\"y\" is beyond the range of a double"},
        CircleCase{"DuplicateAndExtraMembersAfterPlainElements",
                   {set("/craters", R"([{"x": 1, "y": 2, "r": 3}, {"x": 4, "x": 9, "y": 5, "r": 6, "z": 0}])")}, "",
                   {{{1, 2}, 3}, {{4, 5}, 6}, kBaseBoulder}, "", ""},
        CircleCase{"EscapedKeyAfterPlainElements",
                   {set("/craters", R"([{"x": 1, "y": 2, "r": 3}, {"\u0078": 4, "y": 5, "r": 6}])")}, "",
                   {{{1, 2}, 3}, {{4, 5}, 6}, kBaseBoulder}, "", ""},
        CircleCase{"NumbersOfEveryRange",
                   {set("/craters", R"([{"x": 18446744073709551615, "y": -9223372036854775808, "r": 1e-300},
                                        {"x": 4294967295, "y": -2147483648, "r": 0}])")},
                   "", {{{18446744073709551615.0, -9223372036854775808.0}, 1e-300}, {{4294967295.0, -2147483648.0}, 0},
                        kBaseBoulder}, "", ""}),
    [](const testing::TestParamInfo<CircleCase>& info) { return info.param.name; });

}  // namespace

namespace {

// The reading order decides, not the order of the keys in the text: here
// the circle lists come first in the file, each with a fault, yet every
// fault of a key read earlier wins over them, and craters win over boulders.
TEST(MapFile, ReadingOrderDecidesWhateverTheKeyOrderInTheText) {
    // Builds a map with three values left open. The boulder's radius is faulty in every text, and
    // so is the run, whose vehicle has no "dir"; no row expects that last fault, because the
    // boulders are read before the runs.
    const auto mapWith = [](const std::string& size, const std::string& rotAccel, const std::string& craterR) {
        return R"({"boulders": [{"x": 1, "y": 2, "r": "bad"}],
                   "craters": [{"x": 1, "y": 2, "r": )" + craterR + R"(}],
                   "runs": [{"vehicle": {"x": 0, "y": 0}, "enemies": []}],
                   "size": )" + size + R"(, "timeLimit": 1000,
                   "vehicleParams": {"maxSpeed": 1, "accel": 1, "brake": 1, "turn": 1, "hardTurn": 1,
                                     "rotAccel": )" + rotAccel + R"(, "frontView": 1, "rearView": 1},
                   "martianParams": {"maxSpeed": 1, "accel": 1, "brake": 1, "turn": 1, "hardTurn": 1,
                                     "rotAccel": 1, "frontView": 1, "rearView": 1}})";
    };
    struct Case {
        std::string size, rotAccel, craterR;
        std::string where, message;
    };
    // Each row mends the fault that the row before it reported, so the next one in reading order
    // comes to light: size, then rotAccel, then the crater, then the boulder. The value of
    // rotAccel is discarded, but a wrong kind is still refused.
    for (const Case& c : {Case{"\"100\"", "\"x\"", "null", "", "\"size\" must be a number"},
                          Case{"100", "\"x\"", "null", "vehicleParams", "\"rotAccel\" must be a number"},
                          Case{"100", "1", "null", "craters[0]", "\"r\" must be a number"},
                          Case{"100", "1", "3", "boulders[0]", "\"r\" must be a number"}}) {
        try {
            parseWorld(mapWith(c.size, c.rotAccel, c.craterR));
            // Unlike FAIL, this records the failure without leaving the test, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted; expected " << c.message;
        } catch (const Failure& f) {
            EXPECT_EQ(f.kind(), ErrorKind::Fail);
            EXPECT_EQ(f.where(), c.where);
            EXPECT_NE(f.message().find(c.message), std::string::npos) << f.message();
        }
    }
}

}  // namespace
