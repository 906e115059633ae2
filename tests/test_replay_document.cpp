// The replay document for the browser page, the page written around it
// and the debug side channel, on hand-made recordings and a small world.

#include "replay_document.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "debug_channel.h"
#include "recording.h"
#include "replay_page.h"
#include "replay_pair.h"
#include "world/map_file.h"

namespace {

// ---------------------------------------------------------------- side channel

TEST(DebugChannel, ReadsWhatTheWriterWrites) {
    // A filled record and a bare one go through the writer and back. The text holds quotes and a
    // backslash, so it survives only if the writer escapes what the reader unescapes. An empty
    // colour stands for none given.
    DebugRecord full;
    full.t = 300;
    full.run = 2;
    full.lines = {{1.5, -2.0, 3.25, 4.0, ""}, {0.0, 0.0, 10.0, 10.0, "#00ff00"}};
    full.circles = {{5.0, 6.0, 1.5, "#00FFff"}, {-1.0, -1.0, 2.0, ""}};
    full.text = "turning \"left\": boulder ahead \\ </script>";
    DebugRecord bare;
    bare.t = -20;
    bare.run = 1;
    // The line of two spaces between the records must be skipped, not reported as a broken object.
    // The expected text of the bare record shows that empty lines, circles and text are left out
    // when written, and that a negative t is kept.
    const std::string text = debugLine(full) + "\n  \n" + debugLine(bare);
    EXPECT_EQ(debugLine(bare), "{\"t\":-20,\"run\":1}\n");

    const std::vector<DebugRecord> read = parseDebugLines(text);
    ASSERT_EQ(read.size(), 2u);
    const DebugRecord& r = read[0];
    EXPECT_EQ(r.t, 300);
    EXPECT_EQ(r.run, 2);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].x1, 1.5);
    EXPECT_EQ(r.lines[0].y2, 4.0);
    EXPECT_EQ(r.lines[0].colour, "");
    EXPECT_EQ(r.lines[1].colour, "#00ff00");
    ASSERT_EQ(r.circles.size(), 2u);
    EXPECT_EQ(r.circles[0].r, 1.5);
    EXPECT_EQ(r.circles[0].colour, "#00FFff");
    EXPECT_EQ(r.text, full.text);
    EXPECT_EQ(read[1].t, -20);
    EXPECT_TRUE(read[1].lines.empty());
}

// The second line has no newline at its end, so it is dropped without an error; a broken object
// that is followed by a newline is a fault, as the next test shows. The unknown key holds an
// array, so skipping has to cope with nested values.
TEST(DebugChannel, ACutOffLastLineIsLeftOutAndUnknownKeysIgnored) {
    const std::string text =
        "{\"t\": 0, \"run\": 1, \"note\": [1, 2], \"text\": \"a\"}\n"
        "{\"t\": 100, \"run\": 1, \"text\": \"b";
    const std::vector<DebugRecord> read = parseDebugLines(text);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].text, "a");
}

TEST(DebugChannel, FaultsNameTheirLine) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"[1, 2]", "line 2: not a JSON object"},
        {"{\"t\": 0, \"run\": 1", "line 2: not a JSON object"},
        {"{\"t\": 0, \"run\": 1} x", "line 2: not a JSON object"},
        {"{\"run\": 1}", "line 2: \"t\" must be a whole number"},
        {"{\"t\": 1.5, \"run\": 1}", "line 2: \"t\" must be a whole number"},
        {"{\"t\": 0}", "line 2: \"run\" must be a whole number"},
        {"{\"t\": 0, \"run\": 0}", "line 2: \"run\" counts from 1"},
        {"{\"t\": 0, \"run\": 1, \"lines\": {}}", "line 2: \"lines\" must be an array"},
        {"{\"t\": 0, \"run\": 1, \"lines\": [[1, 2, 3]]}", "line 2: a line is [x1, y1, x2, y2] with an optional \"#rrggbb\""},
        {"{\"t\": 0, \"run\": 1, \"lines\": [[1, 2, 3, \"4\"]]}", "line 2: a line is [x1, y1, x2, y2] with an optional \"#rrggbb\""},
        {"{\"t\": 0, \"run\": 1, \"lines\": [[1, 2, 3, 4, \"red\"]]}", "line 2: a line is [x1, y1, x2, y2] with an optional \"#rrggbb\""},
        {"{\"t\": 0, \"run\": 1, \"lines\": [[1, 2, 3, 4, \"#ff00gg\"]]}", "line 2: a line is [x1, y1, x2, y2] with an optional \"#rrggbb\""},
        {"{\"t\": 0, \"run\": 1, \"circles\": [[1, 2, 3, 4, 5]]}", "line 2: a circle is [x, y, r] with an optional \"#rrggbb\""},
        {"{\"t\": 0, \"run\": 1, \"circles\": [[1, 2]]}", "line 2: a circle is [x, y, r] with an optional \"#rrggbb\""},
        {"{\"t\": 0, \"run\": 1, \"text\": 5}", "line 2: \"text\" must be a string"},
        // Nesting counts in ignored keys too; brackets inside strings do not.
        {"{\"t\": 0, \"run\": 1, \"note\": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
         "line 2: nested deeper than 32 levels"},
    };
    // A good record goes first, so the number 2 in the messages shows that lines count from 1.
    // ADD_FAILURE stands right after the call because reaching it means nothing was thrown; the
    // loop then goes on with the next case.
    for (const auto& c : cases) {
        try {
            parseDebugLines(std::string("{\"t\": 0, \"run\": 1}\n") + c.line + "\n");
            ADD_FAILURE() << c.line << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.line;
        }
    }
}

TEST(DebugChannel, NestingUpToTheBoundIsRead) {
    // The record's own object is level 1 and the 31 arrays bring the depth to 32, the deepest
    // accepted. The 34 brackets in the text would break the bound if they were counted, so the
    // depth count has to know when it is inside a string.
    const std::string deepest = std::string(31, '[') + std::string(31, ']');
    const std::vector<DebugRecord> read = parseDebugLines("{\"t\": 0, \"run\": 1, \"note\": " + deepest +
                                                          ", \"text\": \"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"}\n");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].text.size(), 34u);
}

TEST(DebugChannel, ARecordAppliesUntilTheNextOneOfItsRun) {
    // The input is out of time order and mixes two runs. Sorting has to be stable: both records at
    // t = 200 stay in input order, and the lookup takes the last one not later than the asked
    // time, so 200 gives "later still" and 199 still gives "first".
    const std::vector<DebugRecord> all = parseDebugLines(
        "{\"t\": 200, \"run\": 1, \"text\": \"late\"}\n"
        "{\"t\": 0, \"run\": 2, \"text\": \"other run\"}\n"
        "{\"t\": 100, \"run\": 1, \"text\": \"first\"}\n"
        "{\"t\": 200, \"run\": 1, \"text\": \"later still\"}\n");
    const DebugRecordsByRun byRun = debugRecordsByRun(all);
    const std::vector<DebugRecord>& run1 = byRun.at(1);
    ASSERT_EQ(run1.size(), 3u);
    EXPECT_EQ(run1[0].text, "first");
    EXPECT_EQ(run1[1].text, "late");
    EXPECT_EQ(run1[2].text, "later still");
    // Before the first record of a run there is nothing to show, hence the null pointer, which a
    // caller must test for before reading.
    EXPECT_EQ(debugRecordAt(run1, 99), nullptr);
    EXPECT_EQ(debugRecordAt(run1, 100)->text, "first");
    EXPECT_EQ(debugRecordAt(run1, 199)->text, "first");
    EXPECT_EQ(debugRecordAt(run1, 200)->text, "later still");
    EXPECT_EQ(debugRecordAt(run1, 90000)->text, "later still");
    EXPECT_EQ(byRun.count(3), 0u);
}

// ---------------------------------------------------------------- document

// Home, a crater, two boulders (the second written as the first would be
// at three decimals, so telemetry cannot tell them apart), two runs.
const char* kMap = R"({"size": 100, "timeLimit": 1500,
  "vehicleParams": {"maxSpeed": 20, "accel": 10, "brake": 8, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 40, "rearView": 10},
  "martianParams": {"maxSpeed": 3, "accel": 1, "brake": 6, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 20, "rearView": 5},
  "craters": [{"x": 30, "y": 20, "r": 3}],
  "boulders": [{"x": -30, "y": -15.25, "r": 3}, {"x": -30.0001, "y": -15.25, "r": 3}],
  "runs": [{"vehicle": {"x": 0, "y": -12, "dir": 90}, "enemies": []},
           {"vehicle": {"x": -20, "y": 30, "dir": 0}, "enemies": []}]})";

const World& smallWorld() {
    // Parsed once, on the first call, then shared by the tests as a const reference that stays
    // valid until the program ends.
    static const World world = parseWorld(kMap);
    return world;
}

// Writes the messages as recording text and parses it again, so the tests go through the real
// writer and parser. With ended false the closing line is missing, which is what marks a recording
// as cut short. The empty check guards back(), which is undefined on an empty vector.
Recording recordingOf(const std::vector<RecordedMessage>& messages, bool ended = true) {
    std::string text = recordHeader("maps/small.json");
    for (const RecordedMessage& m : messages) text += recordLine(m);
    if (ended) text += recordEnd(messages.empty() ? 0 : messages.back().micros + 1);
    return parseRecording(text);
}

// A game of two runs: the first bounces and reaches home, the second
// falls into the crater.
std::vector<RecordedMessage> twoRuns() {
    // Other tests patch this list by position, so its order matters to them: 2 and 3 are the two
    // halves of the command "al;", 4 is the telemetry at 100, 8 and 9 end run 1, and 10 is sent
    // between the runs. Inserting a message shifts these places. The first column is the
    // recording's clock in microseconds, apart from the game time inside the messages.
    return {
        {10, 'S', "I 100.000 100.000 1500 10.000 40.000 20.000 40.0 90.0 ;"},
        {1000, 'S', "T 0 -- 0.000 -12.000 90.0 0.000 b -30.000 -15.250 3.000 ;"},
        {1010, 'C', "a"},
        {1020, 'C', "l;"},
        {1100, 'S', "T 100 al 0.000 -11.900 92.5 1.000 m 4.000 -2.500 180.0 1.500 h 0.000 0.000 5.000 ;"},
        {1150, 'S', "B 130 ;"},
        {1150, 'S', "T 130 al 0.100 -11.800 95.0 0.500 ;"},
        {1200, 'S', "T 200 aL 0.200 -11.000 97.5 2.000 ;"},
        {1250, 'S', "S 250 ;"},
        {1250, 'S', "E 250 250 ;"},
        {1300, 'C', "b;"},
        {2300, 'S', "T 0 -- -20.000 30.000 0.0 0.000 c 30.000 20.000 3.000 ;"},
        {2400, 'S', "T 100 b- -19.000 30.000 0.0 1.000 ;"},
        {2450, 'S', "C 150 ;"},
        {2450, 'S', "E 150 60150 ;"},
    };
}

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. After a
// failed parse the caller still gets a document back and goes on.
rapidjson::Document parsed(const std::string& json) {
    rapidjson::Document d;
    d.Parse(json.c_str(), json.size());
    EXPECT_FALSE(d.HasParseError()) << json.substr(0, 200);
    return d;
}

std::vector<std::string> strings(const rapidjson::Value& array) {
    std::vector<std::string> out;
    for (const rapidjson::Value& v : array.GetArray()) out.emplace_back(v.GetString(), v.GetStringLength());
    return out;
}

std::vector<int> ints(const rapidjson::Value& array) {
    std::vector<int> out;
    for (const rapidjson::Value& v : array.GetArray()) out.push_back(v.GetInt());
    return out;
}

// The frames' "seen" lists refer to objects by their index here, so the order is fixed: home at 0,
// then the crater, then the boulders as the map lists them. Home is not written in the map text,
// yet it must appear, with radius 5. The last boulder keeps its -30.0001 unrounded.
TEST(ReplayDocument, TheWorldInMapOrder) {
    const rapidjson::Document d = parsed(replayDocument(recordingOf(twoRuns()), smallWorld(), {}));
    EXPECT_STREQ(d["format"].GetString(), "velsork-replay 1");
    EXPECT_STREQ(d["mapPath"].GetString(), "maps/small.json");
    EXPECT_FALSE(d["endsEarly"].GetBool());
    const rapidjson::Value& w = d["world"];
    EXPECT_EQ(w["size"].GetDouble(), 100.0);
    EXPECT_EQ(w["timeLimit"].GetInt(), 1500);
    EXPECT_EQ(w["vehicle"]["frontView"].GetDouble(), 40.0);
    EXPECT_EQ(w["vehicle"]["rearView"].GetDouble(), 10.0);
    EXPECT_EQ(w["vehicle"]["maxSpeed"].GetDouble(), 20.0);
    EXPECT_EQ(w["vehicle"]["turn"].GetDouble(), 40.0);
    EXPECT_EQ(w["vehicle"]["hardTurn"].GetDouble(), 90.0);
    const rapidjson::Value& objects = w["objects"];
    ASSERT_EQ(objects.Size(), 4u);
    const char* kinds[] = {"h", "c", "b", "b"};
    for (rapidjson::SizeType k = 0; k < 4; ++k) EXPECT_STREQ(objects[k]["kind"].GetString(), kinds[k]);
    EXPECT_EQ(objects[1]["x"].GetDouble(), 30.0);
    EXPECT_EQ(objects[2]["y"].GetDouble(), -15.25);
    EXPECT_EQ(objects[3]["x"].GetDouble(), -30.0001);
    EXPECT_EQ(objects[0]["r"].GetDouble(), 5.0);
    ASSERT_EQ(w["runs"].Size(), 2u);
    EXPECT_EQ(w["runs"][1]["x"].GetDouble(), -20.0);
    EXPECT_EQ(w["runs"][1]["dir"].GetDouble(), 0.0);
    EXPECT_EQ(w["runs"][0]["y"].GetDouble(), -12.0);
}

// The 15 messages give run 1 four frames (t = 0, 100, 130, 200) and run 2 two. A "T" makes a frame
// and takes in the server messages and controller bytes since the frame before; server messages
// after the last frame, up to "E", become the run's end messages.
TEST(ReplayDocument, FramesEventsMessagesAndCommandsOfEachRun) {
    const rapidjson::Document d = parsed(replayDocument(recordingOf(twoRuns()), smallWorld(), {}));
    const rapidjson::Value& runs = d["runs"];
    ASSERT_EQ(runs.Size(), 2u);

    const rapidjson::Value& first = runs[0];
    EXPECT_EQ(first["run"].GetInt(), 1);
    EXPECT_STREQ(first["outcome"].GetString(), "reached home");
    EXPECT_EQ(first["score"].GetInt(), 250);
    EXPECT_EQ(first["endMs"].GetInt(), 250);
    const rapidjson::Value& frames = first["frames"];
    ASSERT_EQ(frames.Size(), 4u);
    // The first frame carries the "I" message; each frame the messages
    // since the one before, the bounce with its extra telemetry.
    EXPECT_EQ(strings(frames[0]["messages"]),
              (std::vector<std::string>{"I 100.000 100.000 1500 10.000 40.000 20.000 40.0 90.0 ;",
                                        "T 0 -- 0.000 -12.000 90.0 0.000 b -30.000 -15.250 3.000 ;"}));
    EXPECT_EQ(strings(frames[2]["messages"]),
              (std::vector<std::string>{"B 130 ;", "T 130 al 0.100 -11.800 95.0 0.500 ;"}));
    EXPECT_EQ(strings(first["endMessages"]), (std::vector<std::string>{"S 250 ;", "E 250 250 ;"}));
    EXPECT_STREQ(frames[0]["commands"].GetString(), "");
    // The sends "a" and "l;" were recorded apart and are joined as one stream of bytes. Frame 0
    // came before them, so its commands are empty.
    EXPECT_STREQ(frames[1]["commands"].GetString(), "al;");
    EXPECT_STREQ(frames[2]["commands"].GetString(), "");
    // The telemetry's own fields; both boulders match the written circle.
    const rapidjson::Value& f1 = frames[1];
    EXPECT_EQ(f1["t"].GetInt(), 100);
    EXPECT_STREQ(f1["control"].GetString(), "al");
    EXPECT_EQ(f1["x"].GetDouble(), 0.0);
    EXPECT_EQ(f1["y"].GetDouble(), -11.9);
    EXPECT_EQ(f1["dir"].GetDouble(), 92.5);
    EXPECT_EQ(f1["speed"].GetDouble(), 1.0);
    EXPECT_EQ(f1["wallUs"].GetInt(), 1100);
    // The numbers are indices into the world's objects: 2 and 3 are the boulders, 0 is home.
    // Martians are not in that list, so they come as x, y, direction and speed instead.
    EXPECT_EQ(ints(frames[0]["seen"]), (std::vector<int>{2, 3}));
    EXPECT_EQ(ints(f1["seen"]), (std::vector<int>{0}));
    ASSERT_EQ(f1["martians"].Size(), 1u);
    EXPECT_EQ(f1["martians"][0][0].GetDouble(), 4.0);
    EXPECT_EQ(f1["martians"][0][1].GetDouble(), -2.5);
    EXPECT_EQ(f1["martians"][0][2].GetDouble(), 180.0);
    EXPECT_EQ(f1["martians"][0][3].GetDouble(), 1.5);
    EXPECT_STREQ(frames[3]["control"].GetString(), "aL");
    const rapidjson::Value& events = first["events"];
    ASSERT_EQ(events.Size(), 3u);
    // An event points to the last frame recorded before it. The bounce at 130 comes ahead of its
    // own telemetry, so it points to frame 1 (t = 100) and not to frame 2; "S" and "E" both follow
    // frame 3.
    const struct {
        int t;
        const char* letter;
        int frame;
    } expected[] = {{130, "B", 1}, {250, "S", 3}, {250, "E", 3}};
    for (rapidjson::SizeType k = 0; k < 3; ++k) {
        EXPECT_EQ(events[k]["t"].GetInt(), expected[k].t);
        EXPECT_STREQ(events[k]["letter"].GetString(), expected[k].letter);
        EXPECT_EQ(events[k]["frame"].GetInt(), expected[k].frame);
    }

    // The controller's bytes after the last frame of a run go to the first
    // frame of the next.
    const rapidjson::Value& second = runs[1];
    EXPECT_EQ(second["run"].GetInt(), 2);
    EXPECT_STREQ(second["outcome"].GetString(), "crashed into crater");
    // Here the end time and the score differ, 150 and 60150, which shows that they are the first
    // and second number of "E"; in run 1 both are 250.
    EXPECT_EQ(second["score"].GetInt(), 60150);
    EXPECT_EQ(second["endMs"].GetInt(), 150);
    EXPECT_STREQ(second["frames"][0]["commands"].GetString(), "b;");
    EXPECT_EQ(strings(second["frames"][0]["messages"]),
              (std::vector<std::string>{"T 0 -- -20.000 30.000 0.0 0.000 c 30.000 20.000 3.000 ;"}));
    EXPECT_EQ(ints(second["frames"][0]["seen"]), (std::vector<int>{1}));
    EXPECT_STREQ(second["frames"][1]["control"].GetString(), "b-");
    EXPECT_EQ(second["debug"].Size(), 0u);
}

// kept is how many messages of twoRuns survive. With 1 there is just the "I" message and no run.
// With 9 the run has its "S 250" but no "E", so it ends at its last frame, 200, and not at 250.
// With 10 the "E" is there and the end is 250; with 13 run 2 has begun and ends at 100.
TEST(ReplayDocument, ARecordingCutShortEndsWithItsLastFrame) {
    const std::vector<RecordedMessage> all = twoRuns();
    const struct {
        std::size_t kept;
        std::size_t runs;
        int lastEndMs;
    } cases[] = {{1, 0, 0}, {5, 1, 100}, {9, 1, 200}, {10, 1, 250}, {13, 2, 100}};
    for (const auto& c : cases) {
        const std::vector<RecordedMessage> kept(all.begin(), all.begin() + static_cast<long>(c.kept));
        const rapidjson::Document d = parsed(replayDocument(recordingOf(kept, false), smallWorld(), {}));
        EXPECT_TRUE(d["endsEarly"].GetBool());
        ASSERT_EQ(d["runs"].Size(), c.runs) << c.kept;
        if (c.runs == 0) continue;
        const rapidjson::Value& last = d["runs"][static_cast<rapidjson::SizeType>(c.runs - 1)];
        EXPECT_EQ(last["endMs"].GetInt(), c.lastEndMs) << c.kept;
        // Ten messages is the one case that stops exactly on an "E", so its last run has an
        // outcome and a score. The recording as a whole still ends early, because its closing line
        // is missing.
        const bool ended = c.kept == 10;
        EXPECT_EQ(last["outcome"].IsNull(), !ended) << c.kept;
        EXPECT_EQ(last["score"].IsNull(), !ended) << c.kept;
    }
    // Run 1 stopped after its event but before "E": the event is there.
    const std::vector<RecordedMessage> toEvent(all.begin(), all.begin() + 9);
    const rapidjson::Document d = parsed(replayDocument(recordingOf(toEvent, false), smallWorld(), {}));
    EXPECT_EQ(strings(d["runs"][0]["endMessages"]), std::vector<std::string>{"S 250 ;"});
    EXPECT_EQ(d["runs"][0]["events"].Size(), 2u);
}

// The "K" message opens the run by itself, without telemetry, so the run exists with an empty
// frame list. Null is used for the event's frame because 0 would name a frame that is not there.
TEST(ReplayDocument, AnEventBeforeAnyFrameOfItsRunHasNoFrame) {
    const rapidjson::Document d = parsed(replayDocument(
        recordingOf({{0, 'S', "I 100.000 100.000 1500 10.000 40.000 20.000 40.0 90.0 ;"},
                     {5, 'S', "K 0 ;"},
                     {5, 'S', "E 0 60000 ;"}}),
        smallWorld(), {}));
    ASSERT_EQ(d["runs"].Size(), 1u);
    EXPECT_EQ(d["runs"][0]["frames"].Size(), 0u);
    EXPECT_STREQ(d["runs"][0]["outcome"].GetString(), "killed by Martian");
    EXPECT_TRUE(d["runs"][0]["events"][0]["frame"].IsNull());
}

TEST(ReplayDocument, DebugRecordsGoToTheirRunsInTimeOrder) {
    // The two records of run 1 come in reverse time order and must be swapped. The one for run 3
    // is dropped without an error, as the recording has two runs.
    const std::vector<DebugRecord> debug = parseDebugLines(
        "{\"t\": 200, \"run\": 1, \"text\": \"b\", \"lines\": [[0, 0, 1, 1]]}\n"
        "{\"t\": 100, \"run\": 1, \"text\": \"a\", \"circles\": [[1, 2, 3, \"#00ffff\"]]}\n"
        "{\"t\": 0, \"run\": 2, \"lines\": [[0, 0, 1, 1, \"#123456\"]]}\n"
        "{\"t\": 0, \"run\": 3, \"text\": \"no such run\"}\n");
    const rapidjson::Document d = parsed(replayDocument(recordingOf(twoRuns()), smallWorld(), debug));
    const rapidjson::Value& first = d["runs"][0]["debug"];
    ASSERT_EQ(first.Size(), 2u);
    EXPECT_EQ(first[0]["t"].GetInt(), 100);
    EXPECT_STREQ(first[0]["text"].GetString(), "a");
    EXPECT_EQ(first[0]["circles"][0].Size(), 4u);
    EXPECT_STREQ(first[0]["circles"][0][3].GetString(), "#00ffff");
    // A shape without a colour holds just its numbers, so this line has 4 entries; with a colour,
    // a line has a fifth at index 4. A record without text gets an empty string.
    EXPECT_EQ(first[1]["lines"][0].Size(), 4u);
    EXPECT_EQ(first[1]["lines"][0][2].GetDouble(), 1.0);
    const rapidjson::Value& second = d["runs"][1]["debug"];
    ASSERT_EQ(second.Size(), 1u);
    EXPECT_STREQ(second[0]["lines"][0][4].GetString(), "#123456");
    EXPECT_STREQ(second[0]["text"].GetString(), "");
}

TEST(ReplayDocument, TextIsPlainAsciiJsonWhateverTheBytes) {
    std::vector<RecordedMessage> messages = twoRuns();
    // The length 8 counts bytes: one for a, one bad, two for é, three for U+2028 and one control.
    // They replace the send "a", so "l;" from the next send follows them in the joined commands.
    messages[2].bytes = std::string("a\xff\xc3\xa9\xe2\x80\xa8\x01", 8);  // bad byte, é, U+2028, control
    const std::string json = replayDocument(recordingOf(messages), smallWorld(), {});
    for (const char c : json) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << json;
    EXPECT_NE(json.find(R"("commands":"a\uFFFD\u00E9\u2028\u0001l;")"), std::string::npos) << json;
    const rapidjson::Document d = parsed(json);
    EXPECT_EQ(std::string(d["runs"][0]["frames"][1]["commands"].GetString()), "a\xef\xbf\xbd\xc3\xa9\xe2\x80\xa8\x01l;");
}

// What the server writes for numbers beyond a double (a map with huge
// speeds): "nan", "inf", "-inf". JSON has no such numbers; they are null.
TEST(ReplayDocument, NumbersThatAreNotFiniteAreNull) {
    const struct {
        const char* telemetry;
        std::vector<const char*> nullKeys;     // of the frame
        std::vector<int> nullMartianFields;  // of its first martian
    } cases[] = {
        {"T 100 a- nan nan nan nan ;", {"x", "y", "dir", "speed"}, {}},
        {"T 100 a- inf -inf 0.0 inf ;", {"x", "y", "speed"}, {}},
        {"T 100 a- 1.000 2.000 0.0 1.000 m nan 4.000 inf -inf ;", {}, {0, 2, 3}},
    };
    for (const auto& c : cases) {
        std::vector<RecordedMessage> messages = twoRuns();
        messages[4].bytes = c.telemetry;
        const std::string json = replayDocument(recordingOf(messages), smallWorld(), {});
        rapidjson::Document d;
        d.Parse(json.c_str(), json.size());
        ASSERT_FALSE(d.HasParseError()) << c.telemetry << ": " << json.substr(json.find("\"t\":100"), 120);
        const rapidjson::Value& frame = d["runs"][0]["frames"][1];
        for (const char* key : {"x", "y", "dir", "speed"}) {
            // The keys are compared as std::string because comparing the pointers would compare
            // addresses. Finite fields are checked too: in the second case dir is 0.0 and must
            // stay a number.
            const bool expectNull = std::find_if(c.nullKeys.begin(), c.nullKeys.end(), [&](const char* k) {
                                        return std::string(k) == key;
                                    }) != c.nullKeys.end();
            EXPECT_EQ(frame[key].IsNull(), expectNull) << c.telemetry << " " << key;
        }
        for (const int field : c.nullMartianFields) {
            EXPECT_TRUE(frame["martians"][0][field].IsNull()) << c.telemetry << " martian field " << field;
        }
    }
}

// The server closed in the middle of a message: the game is played up to
// it, and the cut bytes are there to be shown.
TEST(ReplayDocument, ACutMessageEndsTheGameWhereItWasCut) {
    const std::vector<RecordedMessage> all = twoRuns();
    std::string text = recordHeader("maps/small.json");
    // The first six messages end with "B 130", so the game has frames at 0 and 100, and the
    // telemetry at 130 is the one cut. The controller's send after it must not make a frame.
    for (std::size_t k = 0; k < 6; ++k) text += recordLine(all[k]);
    text += recordCut(1160, "T 130 al 0.1");
    text += recordLine({1170, 'C', "a;"});
    text += recordEnd(1200);
    const Recording recording = parseRecording(text);
    ASSERT_TRUE(recording.cutMessage);
    EXPECT_EQ(recording.cutMessage->bytes, "T 130 al 0.1");
    // The closing line is present, so the recording itself is complete even though the server's
    // last message is not. The two conditions are reported apart.
    EXPECT_FALSE(recording.endsEarly);
    const rapidjson::Document d = parsed(replayDocument(recording, smallWorld(), {}));
    EXPECT_STREQ(d["cutMessage"].GetString(), "T 130 al 0.1");
    ASSERT_EQ(d["runs"].Size(), 1u);
    EXPECT_EQ(d["runs"][0]["frames"].Size(), 2u);
    EXPECT_TRUE(d["runs"][0]["outcome"].IsNull());
    EXPECT_TRUE(parsed(replayDocument(recordingOf(all), smallWorld(), {}))["cutMessage"].IsNull());
}

// Debug records are handed to their runs in one pass: a game of many runs
// with a record in each is made in about the time of its size. (Matching
// every run against every record took minutes at this size.)
TEST(ReplayDocument, ManyRunsWithDebugRecordsAreMergedInOnePass) {
    constexpr int kRuns = 200'000;
    std::string text = recordHeader("maps/small.json") +
                       recordLine({0, 'S', "I 100.000 100.000 1500 10.000 40.000 20.000 40.0 90.0 ;"});
    std::string debugText;
    for (int run = 1; run <= kRuns; ++run) {
        text += recordLine({run, 'S', "T 0 -- 0.000 -12.000 90.0 0.000 ;"});
        text += recordLine({run, 'S', "E 0 0 ;"});
        // The debug records are listed from the last run to the first, so the merge cannot rely on
        // records and runs coming in the same order.
        debugText += "{\"t\": 0, \"run\": " + std::to_string(kRuns + 1 - run) + ", \"text\": \"r\"}\n";
    }
    text += recordEnd(kRuns);
    const Recording recording = parseRecording(text);
    const std::vector<DebugRecord> debug = parseDebugLines(debugText);
    // The clock covers the making of the document alone; parsing the recording, the debug text and
    // the resulting JSON stays outside it. Comparing each run with each record would take 200,000
    // x 200,000, or 4 x 10^10, steps.
    const auto start = std::chrono::steady_clock::now();
    const std::string json = replayDocument(recording, smallWorld(), debug);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const rapidjson::Document d = parsed(json);
    ASSERT_EQ(d["runs"].Size(), static_cast<rapidjson::SizeType>(kRuns));
    EXPECT_EQ(d["runs"][kRuns - 1]["debug"].Size(), 1u);
    // A bound far above the time taken (well under a second, several
    // under the sanitizers), far below the quadratic time.
    EXPECT_LT(seconds, 20.0);
}

TEST(ReplayDocument, UnreadableMessagesAreRefused) {
    std::vector<RecordedMessage> messages = twoRuns();
    // The telemetry has its time, control letters and x, then stops: y, direction and speed are
    // missing. This must end in an exception and not in a frame with made-up values.
    messages[4].bytes = "T 100 al 0.000 ;";
    EXPECT_THROW(replayDocument(recordingOf(messages), smallWorld(), {}), std::runtime_error);
}

TEST(ReplayDocument, TheBytesAfterARunsLastFrameAreItsEndCommands) {
    std::vector<RecordedMessage> messages = twoRuns();
    // Position 8 is "S 250", so the new send lands after the last frame and before the "E" of run
    // 1. The send "b;" comes after that "E", so it belongs to run 2 and not to the end commands.
    messages.insert(messages.begin() + 8, {1210, 'C', "ar;"});  // after T 200, before S 250
    const rapidjson::Document d = parsed(replayDocument(recordingOf(messages), smallWorld(), {}));
    EXPECT_STREQ(d["runs"][0]["endCommands"].GetString(), "ar;");
    EXPECT_STREQ(d["runs"][1]["frames"][0]["commands"].GetString(), "b;");
    EXPECT_STREQ(d["runs"][1]["endCommands"].GetString(), "");
    EXPECT_FALSE(d.HasMember("ending"));
}

// A game the server stopped says where and, when a command was refused,
// which one; a finished game or one whose recording was cut short has no
// ending.
TEST(ReplayDocument, AStoppedGameHasItsEnding) {
    const std::vector<RecordedMessage> all = twoRuns();
    const std::vector<RecordedMessage> toSecondFrame(all.begin(), all.begin() + 5);  // up to T 100
    const struct {
        const char* what;
        std::vector<RecordedMessage> messages;
        bool ended;
        int run;  // 0: no ending
        int t;
        const char* commands;
        const char* fault;  // nullptr: null
        const char* secondSend = "l;";  // the controller's second send of the game ("a" then "l;")
    } cases[] = {
        {"an illegal command", toSecondFrame, true, 1, 100, "a;A;", "illegal command \"A\""},
        {"a command too long", toSecondFrame, true, 1, 100, "abcde", "bogus command exceeds max length"},
        {"an illegal command split over two sends", toSecondFrame, true, 1, 100, "b;", "illegal command \"ax\"", "x;"},
        {"only legal commands", toSecondFrame, true, 1, 100, "b;", nullptr},
        {"cut short", toSecondFrame, false, 0, 0, "A;", nullptr},
        {"between runs", std::vector<RecordedMessage>(all.begin(), all.begin() + 10), true, 2, 0, "", nullptr},
        {"finished", all, true, 0, 0, "", nullptr},
    };
    for (const auto& c : cases) {
        // The copy is patched twice: message 3 is replaced by the case's second send, and the last
        // commands are added behind the final message, 5 microseconds later. Empty commands add
        // nothing, so "between runs" stops right on the "E" of run 1.
        std::vector<RecordedMessage> messages = c.messages;
        messages[3].bytes = c.secondSend;
        if (c.commands[0] != '\0') {
            messages.push_back({messages.back().micros + 5, 'C', c.commands});
        }
        const rapidjson::Document d = parsed(replayDocument(recordingOf(messages, c.ended), smallWorld(), {}));
        // An ending needs both a closing line and a run of the map left to finish. After the "E"
        // of run 1 the second run is due, so the stop is placed at run 2, t = 0; with both runs
        // done there is no ending. Without the closing line the game may have gone on, so nothing
        // is said even though "A;" was sent.
        ASSERT_EQ(d.HasMember("ending"), c.run != 0) << c.what;
        if (c.run == 0) continue;
        const rapidjson::Value& ending = d["ending"];
        EXPECT_EQ(ending["run"].GetInt(), c.run) << c.what;
        EXPECT_EQ(ending["t"].GetInt(), c.t) << c.what;
        EXPECT_STREQ(ending["commands"].GetString(), c.commands) << c.what;
        // Commands are read across sends and frames: "a" and "x;" make the illegal "ax", although
        // the bytes after the last frame are the legal "b;". In "a;A;" the second command is the
        // one refused, so case matters, and "abcde" is refused for its length without a ";" having
        // come.
        if (c.fault) {
            EXPECT_STREQ(ending["fault"].GetString(), c.fault) << c.what;
        } else {
            EXPECT_TRUE(ending["fault"].IsNull()) << c.what;
        }
    }
}

// ---------------------------------------------------------------- side by side

class SideBySide : public ::testing::Test {
protected:
    // The test's name is part of the path, so different tests of this fixture do not share files.
    // The directory is removed first in case an interrupted run left it behind, and v1 and v2 are
    // made here because ofstream does not create directories.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velsork-side-by-side-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "v1");
        std::filesystem::create_directories(dir_ / "v2");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns the full path, which the tests compare with labels and error messages. The stream is
    // a temporary, so it is closed at the end of its statement and the file is complete when the
    // path is used; binary mode keeps the bytes as given.
    std::string write(const std::string& name, const std::string& text) {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // A recording of `messages` naming the map `mapPath`.
    std::string recording(const std::string& name, const std::string& mapPath,
                          const std::vector<RecordedMessage>& messages) {
        std::string text = recordHeader(mapPath);
        for (const RecordedMessage& m : messages) text += recordLine(m);
        // messages must not be empty, since back() supplies the time for the closing line.
        return write(name, text + recordEnd(messages.back().micros + 1));
    }

    std::filesystem::path dir_;
};

TEST_F(SideBySide, TwoGamesOfOneMapAreOneDocument) {
    // The same map text lies under two paths, and that must not count as two maps. The second game
    // differs in one telemetry message, y = -11.500 in place of -11.900, which tells the two apart
    // in the document.
    const std::string map = write("small.json", kMap);
    const std::string copy = write("copy.json", kMap);
    std::vector<RecordedMessage> other = twoRuns();
    other[4].bytes = "T 100 al 0.000 -11.500 92.5 1.000 ;";
    const std::string a = recording("v1/game.vrec", map, twoRuns());
    const std::string b = recording("v2/game.vrec", copy, other);
    write("v2/b.debug.jsonl", "{\"t\": 100, \"run\": 2, \"text\": \"second\"}\n");

    // Debug paths pair with recordings by position, and an empty path means no debug text, so the
    // records go to the second game alone. The third field, empty here, can name one map for the
    // recordings.
    const rapidjson::Document d = parsed(sideBySideDocument({{a, b}, {"", (dir_ / "v2/b.debug.jsonl").string()}, ""}));
    // The same file name twice: the paths tell them apart.
    EXPECT_EQ(std::string(d["label"].GetString()), a);
    EXPECT_EQ(d["world"]["objects"].Size(), 4u);
    EXPECT_EQ(d["runs"][0]["frames"][1]["y"].GetDouble(), -11.9);
    EXPECT_EQ(d["runs"][1]["debug"].Size(), 0u);
    // The first game fills the document's top level and the second sits under "others". The world
    // is written once, at the top, since both games share it.
    ASSERT_EQ(d["others"].Size(), 1u);
    const rapidjson::Value& second = d["others"][0];
    EXPECT_EQ(std::string(second["label"].GetString()), b);
    EXPECT_EQ(std::string(second["mapPath"].GetString()), copy);
    EXPECT_FALSE(second.HasMember("world"));
    EXPECT_EQ(second["runs"][0]["frames"][1]["y"].GetDouble(), -11.5);
    EXPECT_STREQ(second["runs"][1]["debug"][0]["text"].GetString(), "second");

    const std::string c = recording("v2/other.vrec", copy, other);
    // Labels are as short as still tells the games apart: file names when they differ, full paths
    // when the names are equal, and the path with a number from 1 when the same file is given
    // twice.
    const rapidjson::Document named = parsed(sideBySideDocument({{a, c}, {}, ""}));
    EXPECT_STREQ(named["label"].GetString(), "game.vrec");
    EXPECT_STREQ(named["others"][0]["label"].GetString(), "other.vrec");
    const rapidjson::Document twice = parsed(sideBySideDocument({{a, a}, {}, ""}));
    EXPECT_EQ(std::string(twice["label"].GetString()), a + " (1)");
    EXPECT_EQ(std::string(twice["others"][0]["label"].GetString()), a + " (2)");
}

TEST_F(SideBySide, AnUnreadableRecordingIsNamed) {
    const std::string map = write("small.json", kMap);
    std::vector<RecordedMessage> broken = twoRuns();
    broken[4].bytes = "T 100 al 0.000 ;";
    const std::string a = recording("a.vrec", map, twoRuns());
    const std::string b = recording("b.vrec", map, broken);
    try {
        sideBySideDocument({{a, b}, {}, ""});
        ADD_FAILURE() << "accepted " << b;
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with the path of the broken recording and does not merely mention it.
        EXPECT_EQ(std::string(e.what()).rfind(b + ": unreadable message", 0), 0u) << e.what();
    }
}

TEST_F(SideBySide, RecordingsOfDifferentMapsAreRefused) {
    const std::string map = write("small.json", kMap);
    std::string changed = kMap;
    // The 16 characters replaced are the crater's position, whose x goes from 30 to 31. The rest
    // of the map stays the same, so one changed coordinate has to be enough for a refusal.
    changed.replace(changed.find("\"x\": 30, \"y\": 20"), 16, "\"x\": 31, \"y\": 20");
    const std::string other = write("other.json", changed);
    std::vector<RecordedMessage> longer = twoRuns();
    // The map file is the same, but the server's first message gives a time limit of 2500 instead
    // of 1500.
    longer[0].bytes = "I 100.000 100.000 2500 10.000 40.000 20.000 40.0 90.0 ;";
    const std::string a = recording("a.vrec", map, twoRuns());
    const std::string b = recording("b.vrec", other, twoRuns());
    const std::string c = recording("c.vrec", map, longer);
    // In the third case the map is named outright and the refusal still comes, because the "I"
    // messages must agree whichever map is used.
    const struct {
        std::vector<std::string> paths;
        std::string mapOverride;
        std::string says;
    } cases[] = {
        {{a, b}, "", a + " and " + b + " are recordings of different maps (" + map + " and " + other + ")"},
        {{a, c}, "", "begin with \"I 100.000 100.000 1500"},
        {{a, c}, map, "begin with \"I 100.000 100.000 1500"},
    };
    for (const auto& k : cases) {
        try {
            sideBySideDocument({k.paths, {}, k.mapOverride});
            ADD_FAILURE() << "accepted " << k.paths[1];
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(k.says), std::string::npos) << e.what();
        }
    }
    // --map names one map for both: the recordings' own paths do not matter.
    EXPECT_NO_THROW(sideBySideDocument({{a, b}, {}, map}));
}

// ---------------------------------------------------------------- the page

TEST(ReplayPage, ScriptSafeJsonKeepsItsValue) {
    const struct {
        std::string json;
        std::string safe;
    } cases[] = {
        {R"("</script>")", R"("\u003c/script\u003e")"},
        {R"("a&b<!--c")", R"("a\u0026b\u003c!--c")"},
        {"\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\"", "\"\\u2028\\u2029\xe2\x80\xaa\""},
        {R"("\\<")", R"("\\\u003c")"},
        {R"({"a":[1,2.5,null]})", R"({"a":[1,2.5,null]})"},
    };
    for (const auto& c : cases) {
        const std::string safe = escapeForScript(c.json);
        EXPECT_EQ(safe, c.safe);
        rapidjson::Document before, after;
        before.Parse(c.json.c_str());
        after.Parse(safe.c_str());
        ASSERT_FALSE(after.HasParseError()) << safe;
        EXPECT_TRUE(before == after) << c.json;
    }
}

// Nothing from the recording or the debug text can close the data element
// or open one of its own: the page holds exactly the template's elements,
// and the data element's text reads back as the strings given. Both in a
// bare template and in the browser page's own.
TEST(ReplayPage, RecordingAndDebugTextCannotCloseTheDataElement) {
    // Holds what could end or confuse a script element: closing and opening tags, an entity, a
    // comment start and U+2028. It enters in three ways: through the map path, the controller's
    // bytes and the debug text.
    const std::string evil = "</script><script>alert(1)</script><img src=x onerror=alert(2)>&amp;\xe2\x80\xa8<!--";
    std::string text = recordHeader("maps/" + evil + ".json");
    for (const RecordedMessage& m : twoRuns()) text += recordLine(m);
    // Both runs have ended by now, so the bytes sent here wait for the telemetry that follows and
    // become the commands of its frame.
    text += recordLine({2500, 'C', evil}) + recordLine({2500, 'S', "T 200 -- 0.000 0.000 0.0 0.000 ;"}) + recordEnd(2600);
    DebugRecord debug;
    debug.t = 0;
    debug.run = 1;
    debug.text = evil;
    debug.lines = {{0, 0, 1, 1, ""}};
    const std::string json = replayDocument(parseRecording(text), smallWorld(), {debug});

    const auto count = [](std::string_view haystack, std::string_view needle) {
        std::size_t n = 0;
        for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
        return n;
    };
    const struct {
        const char* name;
        std::string pageTemplate;
        std::string placeholder;
    } templates[] = {
        {"bare",
         "<!doctype html><html><body><script type=\"application/json\" id=\"velsork-replay-data\">@DATA@</script>"
         "<script>main()</script></body></html>",
         "@DATA@"},
        {"browser page", std::string(replayPageTemplate()), std::string(kReplayDataPlaceholder)},
    };
    for (const auto& t : templates) {
        SCOPED_TRACE(t.name);
        const std::string page = replayHtml(t.pageTemplate, t.placeholder, json);
        // The escaped data holds none of these three characters, so their counts must be the
        // template's own. One more < would mean that some of the data got through unescaped.
        EXPECT_EQ(count(page, "<"), count(t.pageTemplate, "<"));
        EXPECT_EQ(count(page, ">"), count(t.pageTemplate, ">"));
        EXPECT_EQ(count(page, "&"), count(t.pageTemplate, "&"));
        EXPECT_EQ(page.find("\xe2\x80\xa8"), std::string::npos);
        const std::string open = "id=\"velsork-replay-data\">";
        ASSERT_EQ(count(page, open), 1u);
        // The data is read as a browser would find it, from the end of the opening tag to the
        // first closing one. If the data held a closing tag, the piece would be cut short and
        // would no longer equal the escaped JSON.
        const std::size_t start = page.find(open) + open.size();
        const std::string data = page.substr(start, page.find("</script>", start) - start);
        const rapidjson::Document d = parsed(data);
        EXPECT_EQ(std::string(d["mapPath"].GetString()), "maps/" + evil + ".json");
        EXPECT_EQ(std::string(d["runs"][0]["debug"][0]["text"].GetString()), evil);
        ASSERT_EQ(d["runs"].Size(), 3u);  // the last telemetry opens a third run
        EXPECT_EQ(std::string(d["runs"][2]["frames"][0]["commands"].GetString()), evil);
        EXPECT_EQ(data, escapeForScript(json));
    }
}

TEST(ReplayPage, TheTemplateMustHoldThePlaceholderOnce) {
    // With no placeholder the data would have nowhere to go, and with two it would be put in
    // twice, so both are refused, even when the two stand side by side.
    EXPECT_EQ(replayHtml("<p>@D@</p>", "@D@", "{}"), "<p>{}</p>");
    EXPECT_THROW(replayHtml("<p></p>", "@D@", "{}"), std::runtime_error);
    EXPECT_THROW(replayHtml("<p>@D@@D@</p>", "@D@", "{}"), std::runtime_error);
}

}  // namespace
