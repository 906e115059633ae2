// The recorder: its escapes and its parser on hand-made text, and a real
// game relayed through it between the server and a scripted controller.

#include "recording.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/controller.h"
#include "support/process.h"
#include "support/scripted_server.h"

namespace {

// ---------------------------------------------------------------- escapes

TEST(RecordingEscapes, EveryByteSurvivesTheRoundTripOnOneLine) {
    // The counter is an int because an unsigned char would never reach 256 and the loop would not
    // end.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string all3 = all + all + all;  // runs of backslashes and line ends in a row
    // The third string already looks escaped: it holds backslashes before an "n", a real line end
    // and the four characters \x41. If escapeBytes left backslashes as they are, unescaping would
    // turn those four into "A".
    for (const std::string& bytes : {all, all3, std::string("\\\\\\n\n\\x41")}) {
        const std::string text = escapeBytes(bytes);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        for (const char c : text) {
            // Where char is signed, bytes from 0x80 up are negative and fail the lower bound, as
            // they should. The cast makes the message show them as 128 to 255.
            EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << int(static_cast<unsigned char>(c));
        }
        EXPECT_EQ(unescapeBytes(text), bytes);
    }
}

// Printable ASCII, from space to "~", stands for itself, except that a backslash is doubled. A
// line end has the short form \n, and the other bytes become \x with two lower-case hex digits.
// The NUL case gives its length because a plain literal would stop at the first byte.
TEST(RecordingEscapes, WrittenForms) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"T 0 -- 1.000 ;", "T 0 -- 1.000 ;"},
        {"a\\b", "a\\\\b"},
        {"al;\n", "al;\\n"},
        {std::string("\0\r\t", 3), "\\x00\\x0d\\x09"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
        {" ~", " ~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeBytes(c.bytes), c.text);
        EXPECT_EQ(unescapeBytes(c.text), c.bytes);
    }
    // Capital hex digits are read but not written, so this form cannot be part of the two-way
    // table above.
    EXPECT_EQ(unescapeBytes("\\xAB\\xab"), "\xab\xab");
}

TEST(RecordingEscapes, MalformedEscapesAreRefused) {
    // An escape needs exactly two hex digits after \x. "\x-1" and "\x 1" are here because a
    // general number parser could take the sign or the space as part of a number. "\N" shows that
    // the letter's case matters.
    for (const char* text : {"\\", "ab\\", "\\q", "\\x", "\\x4", "\\x4g", "\\xg4", "\\x-1", "\\x 1", "\\N"}) {
        EXPECT_THROW(unescapeBytes(text), std::runtime_error) << text;
    }
}

// ---------------------------------------------------------------- parser

TEST(RecordingParser, ReadsWhatTheWritersWrite) {
    // The map path holds a space and a backslash and one message a line end, the bytes that could
    // break a line-based format. Two records share the time 1500, which is allowed: times may stay
    // equal but not fall.
    const std::string text = recordHeader("maps/a b\\c.json") + recordLine({0, 'S', "I 100.000 ;"}) +
                             recordLine({1500, 'C', "a;\n;"}) + recordLine({1500, 'S', "T 0 -- ;"}) +
                             recordEnd(2000);
    const Recording r = parseRecording(text);
    EXPECT_EQ(r.mapPath, "maps/a b\\c.json");
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[0].micros, 0);
    EXPECT_EQ(r.messages[0].from, 'S');
    EXPECT_EQ(r.messages[0].bytes, "I 100.000 ;");
    EXPECT_EQ(r.messages[1].micros, 1500);
    EXPECT_EQ(r.messages[1].from, 'C');
    EXPECT_EQ(r.messages[1].bytes, "a;\n;");
    EXPECT_EQ(r.messages[2].bytes, "T 0 -- ;");
    EXPECT_EQ(r.endMicros, 2000);
}

TEST(RecordingParser, FaultsNameTheirLine) {
    const std::string head = "velsork-recording 1\nmap m.json\n";
    const struct {
        const char* what;
        std::string text;
        std::string message;
    } cases[] = {
        {"empty file", "", "recording too short"},
        {"header only", "velsork-recording 1\n", "recording too short"},
        {"other format", "velsork-recording 2\nmap m\n0 end\n", "line 1: not a velsork recording"},
        {"no map line", "velsork-recording 1\n0 end\n", "line 2: expected the map line"},
        {"bad escape in the map", "velsork-recording 1\nmap a\\q\n0 end\n", "line 2: bad escape"},
        {"time with a letter", head + "12a S x\n0 end\n", "line 3: expected a time"},
        {"signed time", head + "+5 S x\n", "line 3: expected a time"},
        {"negative time", head + "-5 S x\n", "line 3: expected a time"},
        {"no time", head + " S x\n", "line 3: expected a time"},
        {"time alone", head + "12\n", "line 3: expected a time"},
        {"empty line", head + "\n0 end\n", "line 3: expected a time"},
        {"unknown sender", head + "5 X x\n", "line 3: expected S, C, cut or end"},
        {"sender without its space", head + "5 S\n", "line 3: expected S, C, cut or end"},
        {"bad escape in a message", head + "5 S ab\\x4\n", "line 3: bad escape"},
        {"time going backwards", head + "5 S a;\n4 C b;\n9 end\n", "line 4: time goes backwards"},
        {"record after the end", head + "5 end\n6 S a;\n", "line 4: record after the end"},
        {"cut-off record after the end", head + "5 end\n6 S a", "line 4: record after the end"},
        {"server message after a cut one", head + "5 cut T 1\n6 S a;\n", "line 4: server message after the cut one"},
        {"two cut messages", head + "5 cut T 1\n6 C a;\n7 cut T\n", "line 5: a second cut message"},
        {"bad escape in a cut message", head + "5 cut T\\q\n", "line 3: bad escape"},
    };
    for (const auto& c : cases) {
        // ADD_FAILURE is reached only if the parser accepted the text; it records the failure and
        // the loop goes on to the next case. The whole message is compared, so the line number
        // counts too.
        try {
            parseRecording(c.text);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
    }
}

// A recorder stopped before the game ended leaves no "end" record, and may
// have been stopped in the middle of writing a record.
TEST(RecordingParser, ACutShortRecordingKeepsWhatWasWritten) {
    const std::string head = "velsork-recording 1\nmap m.json\n";
    // A record counts only once its line end is there. In "9 S T 0 -- 1.0" the time can be read
    // but the record is dropped, so endMicros stays at 5, the last whole record, and is 0 when
    // there is none. An escape broken off at the very end is therefore no error, while the same
    // break before a line end is one.
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> messages;
        std::int64_t endMicros;
    } cases[] = {
        {"nothing recorded", head, {}, 0},
        {"whole records", head + "5 S I ;\n9 C a;\n", {"I ;", "a;"}, 9},
        {"the last record cut off", head + "5 S I ;\n9 S T 0 -- 1.0", {"I ;"}, 5},
        {"cut off inside an escape", head + "5 S I ;\n9 C a\\x", {"I ;"}, 5},
        {"cut off inside the time", head + "5 S I ;\n1", {"I ;"}, 5},
    };
    for (const auto& c : cases) {
        const Recording r = parseRecording(c.text);
        EXPECT_TRUE(r.endsEarly) << c.what;
        EXPECT_EQ(r.endMicros, c.endMicros) << c.what;
        std::vector<std::string> bytes;
        for (const RecordedMessage& m : r.messages) bytes.push_back(m.bytes);
        EXPECT_EQ(bytes, c.messages) << c.what;
    }
    EXPECT_FALSE(parseRecording(head + "5 S I ;\n9 end\n").endsEarly);
}

// ---------------------------------------------------------------- a real game

// The folder of a file made by writeTempFile.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Also spelled out in the waiting line that RecordedGame expects, so the two must be changed
// together.
constexpr int kRecorderPort = 17690;

// Martians that wander and chase and a vehicle that starts facing the east
// edge: the game has bounces and martians in view.
const char* kMap = R"({"size": 100, "timeLimit": 1500,
  "vehicleParams": {"maxSpeed": 20, "accel": 4, "brake": 8, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 60, "rearView": 10},
  "martianParams": {"maxSpeed": 12, "accel": 3, "brake": 6, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 20, "rearView": 5},
  "craters": [{"x": 30, "y": 20, "r": 3}],
  "boulders": [{"x": 40, "y": -15, "r": 2}, {"x": 10, "y": 30, "r": 3}],
  "runs": [
    {"vehicle": {"x": 47, "y": 0, "dir": 0},
     "enemies": [{"x": 40, "y": 6, "dir": 0, "speed": 3, "view": 8},
                 {"x": 20, "y": -20, "dir": 90, "speed": 5, "view": 12}]},
    {"vehicle": {"x": -10, "y": 40, "dir": 90},
     "enemies": [{"x": 0, "y": 30, "dir": 0, "speed": 4, "view": 10}]}]})";

// Each ";" ends one poll, so every command lands on a known poll whatever
// the relay's delay: both games below see the same commands.
std::string scriptedCommands() {
    // The whole string is sent at once, so the runs of empty commands do the pacing. Adding or
    // removing one ";" shifts every later command to another poll.
    std::string s = "a;;;;;;;;;l;;;;;r;r;;;;;;b;;;;;";
    for (int i = 0; i < 10; ++i) s += ";";
    return s + "a;;;;;l;l;;;;;r;;;;;";
}

// Splits a server's byte stream after every ";".
std::vector<std::string> messagesOf(const std::string& wire) {
    std::vector<std::string> messages;
    // end is set in the condition before anything reads it, and each piece keeps its ";". "I 1 ;E
    // 0" gives only "I 1 ;": a tail without a ";" is left out.
    for (std::size_t start = 0, end; (end = wire.find(';', start)) != std::string::npos; start = end + 1) {
        messages.push_back(wire.substr(start, end + 1 - start));
    }
    return messages;
}

// Both ends of one game played without the recorder, held against the relayed game.
struct Game {
    std::string wire;       // what the controller received
    ProcessResult server;
};

// Starts the server with the same command line as the fixture does, hence on the same port, so the
// fixture's server must have ended before this is called.
Game playDirect(const std::string& map) {
    ChildProcess server({binaryPath("server"), map}, Millis(60000));
    EXPECT_TRUE(server.waitForStdout(kWaitingLine, Millis(10000))) << server.stderrSoFar();
    TestController controller;
    controller.send(scriptedCommands());
    Game g;
    g.wire = controller.readToEnd(Millis(30000));
    g.server = server.wait();
    return g;
}

// Starts a server and then a recorder pointing at it, anew for each test. A failed ASSERT in SetUp
// keeps the test body from running. Members are destroyed in reverse order, so the recorder goes
// before the server it is connected to.
class RecordedGame : public testing::Test {
protected:
    void SetUp() override {
        map_ = writeTempFile("record-map.json", kMap);
        // Next to the map, in the folder that writeTempFile chose.
        out_ = map_.substr(0, map_.rfind('/')) + "/game.vrec";
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{binaryPath("server"), map_}, Millis(60000));
        ASSERT_TRUE(server_->waitForStdout(kWaitingLine, Millis(10000))) << server_->stderrSoFar();
        recorder_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{binaryPath("tools/velsork-record/velsork-record"), "--listen",
                                     std::to_string(kRecorderPort), "--to", "127.0.0.1:17676", "--map", map_,
                                     "--out", out_},
            Millis(60000));
        // The controller may connect only once the recorder listens, so SetUp does not return
        // before this line has appeared.
        ASSERT_TRUE(recorder_->waitForStdout("recording: waiting for a controller on port 17690\n", Millis(10000)))
            << recorder_->stderrSoFar();
    }

    std::string map_;
    std::string out_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> recorder_;
};

TEST_F(RecordedGame, RelaysEveryByteAndRecordsTheWholeGameInOrder) {
    // Connects to the recorder's port, not the server's; everything read or sent from here on
    // passes through the relay.
    TestController controller(kRecorderPort);
    controller.send(scriptedCommands());
    const std::string wire = controller.readToEnd(Millis(30000));
    // Reaping the server here also frees its port for playDirect below.
    const ProcessResult server = server_->wait();
    const ProcessResult recorder = recorder_->wait();
    ASSERT_EQ(server.exitCode, 0) << server.err;
    ASSERT_EQ(recorder.exitCode, 0) << recorder.err;
    EXPECT_EQ(recorder.err, "");

    // The same commands straight to a server give the same bytes and results.
    const Game direct = playDirect(map_);
    ASSERT_EQ(direct.server.exitCode, 0) << direct.server.err;
    EXPECT_EQ(wire, direct.wire);
    EXPECT_EQ(server.out, direct.server.out);
    EXPECT_NE(wire.find(";B "), std::string::npos) << "the game should have bounces";
    EXPECT_NE(wire.find(" m "), std::string::npos) << "the game should have martians in view";

    const Recording r = parseRecording(readFile(out_));
    EXPECT_EQ(r.mapPath, map_);
    // The two directions are gathered differently. The recorder writes one record for each server
    // message, so those are compared one by one. Controller bytes may arrive in pieces of any
    // size, so only their joined text is fixed.
    std::vector<std::string> fromServer;
    std::string fromController;
    std::int64_t last = 0;
    for (const RecordedMessage& m : r.messages) {
        // Equal times are fine, since two messages can be recorded in the same microsecond; only a
        // step back would be wrong.
        EXPECT_GE(m.micros, last);
        last = m.micros;
        if (m.from == 'S') {
            fromServer.push_back(m.bytes);
        } else {
            fromController += m.bytes;
        }
    }
    EXPECT_EQ(fromServer, messagesOf(wire));
    EXPECT_EQ(fromController, scriptedCommands());
    EXPECT_GE(r.endMicros, last);
    // Two runs of 1.5 s, each after a pause of 1 s.
    ASSERT_FALSE(r.messages.empty());
    // 2 x (1.5 s + 1 s) is 5 s, and 0.1 s is left for the recorder's clock starting late. The
    // upper bound is wide so that a loaded machine does not fail the test.
    EXPECT_GE(r.endMicros, 4'900'000);
    EXPECT_LT(r.endMicros, 10'000'000);
    EXPECT_EQ(fromServer.back().substr(0, 2), "E ");
}

// A controller that leaves early: the server fails on the closed connection,
// and the recording still ends properly with what was played.
TEST_F(RecordedGame, ControllerLeavingEarlyStillGivesACompleteRecording) {
    {
        TestController controller(kRecorderPort);
        controller.send("a;");
        // Reading both messages before closing makes sure that they have passed through the
        // recorder; closing straight after the send could leave the recording without them.
        ASSERT_EQ(controller.readMessage().substr(0, 2), "I ");
        ASSERT_EQ(controller.readMessage().substr(0, 4), "T 0 ");
        controller.close();
    }
    const ProcessResult server = server_->wait();
    const ProcessResult recorder = recorder_->wait();
    EXPECT_EQ(server.exitCode, 1);
    EXPECT_EQ(recorder.exitCode, 0) << recorder.err;

    const Recording r = parseRecording(readFile(out_));
    std::vector<std::string> fromServer;
    std::string fromController;
    for (const RecordedMessage& m : r.messages) {
        // Four characters are enough to tell the kind of message and, for telemetry, the time 0;
        // the numbers after them do not matter here.
        if (m.from == 'S') fromServer.push_back(m.bytes.substr(0, 4));
        if (m.from == 'C') fromController += m.bytes;
    }
    // At least two and not exactly two: more telemetry may have come through before the server
    // noticed the closed connection.
    ASSERT_GE(fromServer.size(), 2u);
    EXPECT_EQ(fromServer[0].substr(0, 2), "I ");
    EXPECT_EQ(fromServer[1], "T 0 ");
    EXPECT_EQ(fromController, "a;");
}

// A bad command line exits with 2, apart from the 1 used for failures later on. Only one fault is
// named even when there are several: with no arguments at all it is --listen. The --host case has
// no --to and is still refused for its host, so --to is not a required option.
TEST(Recorder, RefusesABadCommandLineSayingWhy) {
    const std::string recorder = binaryPath("tools/velsork-record/velsork-record");
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{}, "--listen is required"},
        {{"--listen", "17690", "--to", "127.0.0.1:17676", "--map", "m.json"}, "--out is required"},
        {{"--listen", "0", "--to", "127.0.0.1:17676", "--map", "m.json", "--out", "g.vrec"},
         "--listen: 0 is not in 1 <= PORT <= 65535"},
        {{"--listen", "17690x", "--to", "127.0.0.1:17676", "--map", "m.json", "--out", "g.vrec"},
         "--listen: 17690x is not a whole number"},
        {{"--listen", "17690", "--to", "127.0.0.1", "--map", "m.json", "--out", "g.vrec"},
         "--to: 127.0.0.1 is not HOST:PORT"},
        {{"--listen", "17690", "--to", "127.0.0.1:70000", "--map", "m.json", "--out", "g.vrec"},
         "--to: 70000 is not in 1 <= PORT <= 65535"},
        {{"--listen", "17690", "--host", "localhost", "--map", "m.json", "--out", "g.vrec"},
         "--host: localhost is not an IPv4 address such as 127.0.0.1 or 0.0.0.0"},
        {{"--listen", "17690", "--to", "127.0.0.1:17676", "--map", "m.json", "--out", "g.vrec", "--x"},
         "The following argument was not expected: --x"},
    };
    for (const auto& c : cases) {
        // The program's path goes first and the case's arguments after it, so the first case runs
        // the recorder with no arguments.
        std::vector<std::string> argv{recorder};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(argv, Millis(5000));
        const ProcessResult r = child.wait();
        EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "velsork-record: " + c.reason + "\nRun \"velsork-record --help\" for the options.\n");
    }
}

// ---------------------------------------------------------------- a hostile server

constexpr int kFakeServerPort = 17691;

// The server's bytes reach the controller unchanged whatever they are; the
// recording keeps every whole message, and a message the server never
// finished, or one too long to hold, as its "cut" record. A recording that
// cannot be written is reported and the recorder fails.
TEST(RecorderAgainstAHostileServer, RecordsWhatItCanAndSaysWhatItCannot) {
    const std::string map = writeTempFile("record-map.json", kMap);
    // 100,000 bytes past the limit, so the recorder cannot hold the message whole and has to cut
    // it.
    const std::string overlong = std::string(kMaxRecordedMessageBytes + 100'000, 'x');
    // In the overlong case the controller still gets "E 0 0 ;", but no record of it is expected:
    // after a "cut" record the parser refuses further server messages, so the recorder has to stop
    // recording them.
    const struct {
        const char* what;
        std::string sent;
        std::string out;  // empty: a new file
        int status;
        std::string err;
        std::vector<std::string> recorded;  // the "S" records
        std::string cut;                    // the start of the "cut" record's bytes, "" for none
    } cases[] = {
        {"a whole game", "I 1 ;E 0 0 ;", "", 0, "", {"I 1 ;", "E 0 0 ;"}, ""},
        {"closed in the middle of a message", "I 1 ;T 0 -- 1.0", "", 0, "", {"I 1 ;"}, "T 0 -- 1.0"},
        {"a message too long to hold", "I 1 ;" + overlong + ";E 0 0 ;", "", 0, "", {"I 1 ;"},
         overlong.substr(0, kMaxRecordedMessageBytes)},
        {"a full disk", "I 1 ;E 0 0 ;", "/dev/full", 1, "velsork-record: cannot write /dev/full: No space left on device\n",
         {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary file itself is not used; it is made only to get a folder for the
        // recording.
        const std::string out = c.out.empty() ? folderOf(writeTempFile("x", "")) + "/game.vrec" : c.out;
        // Listening before the recorder is started and kept until the end of the loop body, so it
        // outlasts the whole relay.
        const ScriptedServer server(c.sent, kFakeServerPort);
        ChildProcess recorder({binaryPath("tools/velsork-record/velsork-record"), "--listen",
                               std::to_string(kRecorderPort), "--to", "127.0.0.1:" + std::to_string(kFakeServerPort),
                               "--map", map, "--out", out},
                              Millis(60000));
        ASSERT_TRUE(recorder.waitForStdout("recording: waiting for a controller", Millis(10000)))
            << recorder.stderrSoFar();
        // Kept outside the block because the controller is destroyed at the end of it, before the
        // wait for the recorder to finish.
        std::string wire;
        {
            TestController controller(kRecorderPort);
            wire = controller.readToEnd(Millis(30000));
        }
        const ProcessResult r = recorder.wait();
        // Holds in all four cases: neither a cut message nor a failed write may change or shorten
        // what is relayed.
        EXPECT_EQ(wire, c.sent);
        EXPECT_EQ(r.exitCode, c.status);
        EXPECT_EQ(r.err, c.err);
        // Nothing can be read back after the failed write: /dev/full yields zero bytes without
        // end, so readFile must not be tried on it.
        if (c.status != 0) continue;
        const Recording recording = parseRecording(readFile(out));
        // A cut message is not a cut-short recording: the recorder still wrote its "end" record,
        // even when the server broke off.
        EXPECT_FALSE(recording.endsEarly);
        std::vector<std::string> recorded;
        for (const RecordedMessage& m : recording.messages) recorded.push_back(m.bytes);
        EXPECT_EQ(recorded, c.recorded);
        ASSERT_EQ(recording.cutMessage.has_value(), !c.cut.empty());
        if (recording.cutMessage) {
            // Only the start is compared, because the recorder may keep somewhat more than the
            // limit; the next check allows up to 65536 bytes more.
            EXPECT_EQ(recording.cutMessage->bytes.substr(0, c.cut.size()), c.cut);
            EXPECT_LE(recording.cutMessage->bytes.size(), kMaxRecordedMessageBytes + 65536);
        }
    }
}

// 128 MiB without a ";": the recorder holds a few MiB of it, not all.
TEST(RecorderAgainstAHostileServer, HoldsABoundedPartOfAMessageWithoutEnd) {
    const std::string map = writeTempFile("record-map.json", kMap);
    const std::string out = folderOf(map) + "/game.vrec";
    // Started before the test holds the bytes: a child's peak size counts
    // what it shared with the test process when it was forked.
    ChildProcess recorder({binaryPath("tools/velsork-record/velsork-record"), "--listen", std::to_string(kRecorderPort),
                           "--to", "127.0.0.1:" + std::to_string(kFakeServerPort), "--map", map, "--out", out},
                          Millis(60000));
    ASSERT_TRUE(recorder.waitForStdout("recording: waiting for a controller", Millis(10000))) << recorder.stderrSoFar();
    const std::string endless(128u << 20, 'x');
    // The recorder has reached its waiting line with no server on this port yet. The server has to
    // be there only before the controller connects.
    const ScriptedServer server(endless, kFakeServerPort);
    // Only the size is kept, so the received copy is freed at once and the test does not hold the
    // 128 MiB twice for longer than it must.
    std::size_t received = 0;
    {
        TestController controller(kRecorderPort);
        received = controller.readToEnd(Millis(50000)).size();
    }
    const ProcessResult r = recorder.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(received, endless.size());
    rusage usage{};
    // RUSAGE_CHILDREN covers only children that have ended and been waited for, so this must
    // follow recorder.wait(). ru_maxrss is the peak of the largest child so far, in KiB on Linux,
    // so a big child of an earlier test in the same process would count as well. The bound is 64
    // MiB, half of the message.
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "KiB at the most";  // the whole message would be 128 MiB and more
    // "x" is written as itself, so the file is about as long as the part that was held; many bytes
    // needing escapes would make it up to four times as long.
    EXPECT_LT(readFile(out).size(), 2 * kMaxRecordedMessageBytes);
}

TEST(Recorder, RefusesToWriteOverTheMap) {
    const std::string map = writeTempFile("record-map.json", kMap);
    const std::string linked = folderOf(map) + "/linked.json";
    ASSERT_EQ(symlink(map.c_str(), linked.c_str()), 0);
    // The second path differs from the map's as text but leads to the same file, so comparing the
    // two strings would not be enough to refuse it.
    for (const std::string& out : {map, linked}) {
        ChildProcess recorder({binaryPath("tools/velsork-record/velsork-record"), "--listen",
                               std::to_string(kRecorderPort), "--map", map, "--out", out},
                              Millis(5000));
        const ProcessResult r = recorder.wait();
        // 1 and not 2: the options themselves are well formed, and it is the file they lead to
        // that is refused.
        EXPECT_EQ(r.exitCode, 1) << out;
        EXPECT_EQ(r.err, "velsork-record: refusing to write the recording to " + out + ": it is the map\n");
        // No waiting line either, so the recorder gave up before it offered to take a controller.
        EXPECT_EQ(r.out, "");
    }
    // Checked after both attempts: opening the output for writing before the refusal would already
    // have emptied the map.
    EXPECT_EQ(readFile(map), kMap);
}

}  // namespace
