// The one reader of the server's messages: every message kind, the
// protocol document's own examples, malformed text, the cutting of the
// stream, and agreement with the server's formatter on random values.

#include "protocol/message_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "protocol/messages.h"
#include "sim/run.h"
#include "support/parse_as.h"
#include "world/world.h"

using namespace wire;

namespace {

// The value a reader gets back for x written with `decimals` decimals.
double asWritten(double x, int decimals) {
    // Goes through text and back, so the expected double is the one nearest to the rounded decimal
    // and can be compared exactly. For example 1.23456 with 3 decimals becomes "1.235" and then
    // 1.235.
    std::string text;
    appendFixed(text, x, decimals);
    return std::strtod(text.c_str(), nullptr);
}

// Captures what a send function writes by giving the buffer a sink that appends to a string. The
// string is declared first so that it outlives the buffer. No flush is called here, so the helper
// counts on the bytes reaching the sink without one.
std::string formatted(const std::function<void(OutputBuffer&)>& send) {
    std::string bytes;
    OutputBuffer out([&bytes](const char* b, std::size_t n) { bytes.append(b, n); });
    send(out);
    return bytes;
}

}  // namespace

// The fields are told apart by position alone, and rearView comes before frontView. Times mark a
// negative value with "~", so ~500 reads as -500.
TEST(MessageReader, ReadsTheInitMessage) {
    const auto i = parseAs<InitMessage>("I 100.000 100.000 30000 5.000 60.000 20.000 20.0 60.0 ;");
    EXPECT_EQ(i.width, 100.0);
    EXPECT_EQ(i.height, 100.0);
    EXPECT_EQ(i.timeLimitMs, 30000);
    EXPECT_EQ(i.rearView, 5.0);
    EXPECT_EQ(i.frontView, 60.0);
    EXPECT_EQ(i.maxSpeed, 20.0);
    EXPECT_EQ(i.turn, 20.0);
    EXPECT_EQ(i.hardTurn, 60.0);
    EXPECT_EQ(parseAs<InitMessage>("I 10.000 10.000 ~500 1.000 2.000 3.000 4.0 5.0 ;").timeLimitMs, -500);
}

TEST(MessageReader, ReadsTelemetryWithEveryKindOfObject) {
    // Martians carry x, y, direction and speed, while craters, boulders and home carry x, y and
    // radius. The tag in front decides how many numbers the reader takes, and groups of different
    // kinds may follow one another freely.
    const auto t = parseAs<TelemetryMessage>(
        "T 300 a- -40.000 25.562 90.0 0.500 m 3.250 -4.000 -179.5 6.125 h 0.000 0.000 5.000 "
        "c -45.000 60.000 3.000 b -35.000 40.000 2.500 b 1.000 2.000 0.750 ;");
    EXPECT_EQ(t.timeMs, 300);
    EXPECT_EQ(t.control, (Control{1, 0}));
    EXPECT_EQ(t.x, -40.0);
    EXPECT_EQ(t.y, 25.562);
    EXPECT_EQ(t.dir, 90.0);
    EXPECT_EQ(t.speed, 0.5);
    ASSERT_EQ(t.martians.size(), 1u);
    EXPECT_EQ(t.martians[0].x, 3.25);
    EXPECT_EQ(t.martians[0].y, -4.0);
    EXPECT_EQ(t.martians[0].dir, -179.5);
    EXPECT_EQ(t.martians[0].speed, 6.125);
    // The numbers of home are consumed, but what is checked of it is that it was seen.
    EXPECT_TRUE(t.homeSeen);
    ASSERT_EQ(t.craters.size(), 1u);
    EXPECT_EQ(t.craters[0].r, 3.0);
    ASSERT_EQ(t.boulders.size(), 2u);
    // The second boulder is checked to show that objects of one kind keep the order they had in
    // the message.
    EXPECT_EQ(t.boulders[1].x, 1.0);
    EXPECT_EQ(t.boulders[1].r, 0.75);
}

TEST(MessageReader, ReadsTelemetryWithoutObjects) {
    // Unlike times, coordinates and angles use a plain "-", and a negative zero is accepted too.
    const auto t = parseAs<TelemetryMessage>("T 0 -- 0.000 -0.000 -180.0 0.000 ;");
    EXPECT_EQ(t.dir, -180.0);
    EXPECT_FALSE(t.homeSeen);
    EXPECT_TRUE(t.boulders.empty() && t.craters.empty() && t.martians.empty());
}

TEST(MessageReader, ReadsEveryControlLetterPair) {
    // Each string is indexed by the state plus an offset: accel runs from b = -1 to a = 1, turn
    // from R = -2 to L = 2, with "-" for 0 in both. So a = 1 and r = -2 give "aR".
    const std::string accel = "b-a";
    const std::string turn = "Rr-lL";
    for (int a = -1; a <= 1; ++a) {
        for (int r = -2; r <= 2; ++r) {
            const std::string text = std::string("T 100 ") + accel[a + 1] + turn[r + 2] + " 1.000 2.000 3.0 4.000 ;";
            EXPECT_EQ(parseAs<TelemetryMessage>(text).control, (Control{a, r})) << text;
        }
    }
}

TEST(MessageReader, ReadsEventsAndRunEnds) {
    // The std::string is needed: looping over the bare literal would also visit its terminating
    // NUL.
    for (const char letter : std::string("BCKS")) {
        const auto e = parseAs<EventMessage>(std::string(1, letter) + " 740 ;");
        EXPECT_EQ(e.letter, letter);
        EXPECT_EQ(e.timeMs, 740);
    }
    const auto end = parseAs<RunEndMessage>("E 30000 30100 ;");
    EXPECT_EQ(end.timeMs, 30000);
    EXPECT_EQ(end.score, 30100);
    // The score may be negative as well as the time, and uses the same "~".
    const auto negative = parseAs<RunEndMessage>("E ~500 ~400 ;");
    EXPECT_EQ(negative.timeMs, -500);
    EXPECT_EQ(negative.score, -400);
}

TEST(MessageReader, RefusesMalformedMessages) {
    // Each text departs from a sound message in one respect, so a reader that grew lenient on a
    // single rule shows up as a single failure. The spacing cases matter because fields are
    // separated by exactly one space, also before the terminator.
    const std::vector<std::string> bad = {
        "",                                          // nothing
        "S 950 ",                                    // no terminator
        "S 950;",                                    // no space before the terminator
        "S  950 ;",                                  // two spaces
        "S -950 ;",                                  // times use "~", not "-"
        "S 9x0 ;",                                   // not a number
        "E 950 ;",                                   // a field missing
        "I 100.000 100.000 30000 5.000 60.000 20.000 20.0 ;",
        "T 0 -- 1.000 2.000 3.0 ;",                  // no speed
        "T 0 x- 1.000 2.000 3.0 4.000 ;",            // unknown accel letter
        "T 0 -- 1.000 2.000 3.0 4.000 q 1.000 ;",    // unknown tag
        "T 0 -- 1.000 2.000 3.0 4.000 b 1.000 2.000 ;",  // group cut short
        "T 0 -- 1.000 2.000 3.0 4.000 m 1.000 2.000 3.0 ;",
        "T 0 -- 1.000 2.000 3.0 4.000x ;",
        "X 1 ;",                                     // unknown letter
    };
    // Calls parseMessage directly, so the exception has to come from the parser and cannot stem
    // from a message of another type than the one asked for.
    for (const auto& text : bad) EXPECT_THROW(parseMessage(text), ProtocolError) << '"' << text << '"';
}

TEST(MessageReader, CutsTheStreamAtEveryTerminatorWhereverTheChunksEnd) {
    const std::string stream = "B 740 ;T 740 b- 1.000 2.000 3.0 4.000 ;S 950 ;E 950 950 ;";
    // Runs from single bytes up to the whole stream in one piece, so each possible position inside
    // a message, its terminator included, is at some time the end of a chunk.
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        MessageReader reader;
        std::vector<std::string> got;
        // The last chunk may be short; substr clips it at the end of the stream. One append can
        // complete several messages, or none, which is why next is called until it gives nothing.
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            reader.append(stream.substr(i, chunk));
            while (const auto m = reader.next()) got.push_back(*m);
        }
        // Messages come out with their terminator, which is the form parseMessage expects.
        EXPECT_EQ(got, (std::vector<std::string>{"B 740 ;", "T 740 b- 1.000 2.000 3.0 4.000 ;", "S 950 ;",
                                                 "E 950 950 ;"}))
            << "chunk " << chunk;
        EXPECT_FALSE(reader.partial());
    }
    MessageReader reader;
    reader.append("E 950 9");
    // Asking for a message too early must not lose anything: the fragment is still pending
    // afterwards.
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.partial());
    EXPECT_EQ(reader.pending(), "E 950 9");
    // What is pending is what has not been handed out, however the appends
    // and the takes interleave.
    MessageReader taken;
    taken.append("S 1 ;B 2 ;E 2");
    // Comparing the optional with a string checks two things at once, as an empty optional is
    // unequal to any string.
    EXPECT_EQ(taken.next(), "S 1 ;");
    EXPECT_EQ(taken.pending(), "B 2 ;E 2");
    taken.append(" 3");
    EXPECT_EQ(taken.next(), "B 2 ;");
    EXPECT_FALSE(taken.next());
    EXPECT_EQ(taken.pending(), "E 2 3");
    // This append finishes one message and begins the next, so after the take just "S" is left
    // over.
    taken.append(" ;S");
    EXPECT_EQ(taken.next(), "E 2 3 ;");
    EXPECT_FALSE(taken.next());
    EXPECT_TRUE(taken.partial());
    EXPECT_EQ(taken.pending(), "S");
}


TEST(MessageReader, ReadsEveryExampleOfTheProtocolDocument) {
    // The macro has to be a string literal, because it is joined with the path at compile time.
    std::ifstream in(VELSORK_SOURCE_DIR "/docs/protocol.md");
    ASSERT_TRUE(in) << "docs/protocol.md";
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    // Concrete server messages: a message letter, a number or "~", ..., ";".
    // Sketches that elide their fields with "..." are not messages.
    const std::regex example(R"(([ITBCKSE] [0-9~][^`;\n]* ;))");
    // Copies of the matches are kept, while the regex iterators point into doc; doc must therefore
    // stay a named string for as long as the loop runs.
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), example); it != std::sregex_iterator(); ++it) {
        if ((*it)[1].str().find("...") == std::string::npos) found.push_back((*it)[1]);
    }
    // If the document's layout changed and the pattern found nothing, the loop below would pass
    // without reading one example.
    ASSERT_GE(found.size(), 7u) << "the document's examples were not found";
    for (const std::string& message : found) EXPECT_NO_THROW(parseMessage(message)) << message;

    const auto t = parseAs<TelemetryMessage>(
        "T 0 -- -40.000 25.500 90.0 0.000 c -45.000 60.000 3.000 b -35.000 40.000 2.500 ;");
    // Ties the message parsed above to the document: whoever edits this example there has to
    // change both copies here.
    EXPECT_NE(doc.find("T 0 -- -40.000 25.500 90.0 0.000 c -45.000 60.000 3.000 b -35.000 40.000 2.500 ;"),
              std::string::npos);
    ASSERT_EQ(t.craters.size(), 1u);
    ASSERT_EQ(t.boulders.size(), 1u);
    EXPECT_EQ(t.boulders[0].r, 2.5);
}

// Whatever the server writes, the reader gives back the values as written
// (the server rounds: 3 decimals for lengths and speeds, 1 for angles).
TEST(MessageReader, ReadsBackWhatTheServerWritesOnRandomValues) {
    // The fixed seed makes a failing round come back on the next run with the same library.
    std::mt19937_64 rng(20261224);
    std::uniform_real_distribution<double> coordinate(-1000.0, 1000.0);
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    std::uniform_real_distribution<double> positive(0.0, 50.0);
    std::uniform_int_distribution<int> count(0, 6);
    std::uniform_int_distribution<std::int64_t> millis(-100000, 10000000);
    for (int round = 0; round < 300; ++round) {
        World world;
        // Adding 1 keeps the terrain from shrinking to nothing, as the distribution can give 0.
        world.halfSize = positive(rng) + 1.0;
        world.timeLimit = fromMillis(millis(rng));
        world.vehicleParams.rearView = positive(rng);
        world.vehicleParams.frontView = positive(rng);
        world.vehicleParams.maxSpeed = positive(rng);
        world.vehicleParams.turn = angle(rng);
        world.vehicleParams.hardTurn = angle(rng);
        const auto init = parseAs<InitMessage>(formatted([&](OutputBuffer& out) { sendInit(out, world); }));
        EXPECT_EQ(init.width, asWritten(2.0 * world.halfSize, 3));
        EXPECT_EQ(init.timeLimitMs, toMillis(world.timeLimit));
        EXPECT_EQ(init.frontView, asWritten(world.vehicleParams.frontView, 3));
        EXPECT_EQ(init.hardTurn, asWritten(world.vehicleParams.hardTurn, 1));

        // Home goes in first and gets index 0 among the objects; the obstacles follow from index
        // 1.
        world.objects.push_back({ObjectKind::Home, {{0.0, 0.0}, kHomeRadius}});
        const int objects = count(rng);
        for (int i = 0; i < objects; ++i) {
            // Alternating kinds mixes craters and boulders in the message, so a reader that put
            // one in the other's list would be caught.
            world.objects.push_back({i % 2 ? ObjectKind::Crater : ObjectKind::Boulder,
                                     {{coordinate(rng), coordinate(rng)}, positive(rng)}});
        }
        ::Run run;
        // sendTelemetry is handed the run and no world, so the map's objects are reached through
        // this pointer. The world belongs to the round and must outlive the sends.
        run.world = &world;
        run.vehicle.motion = makeMotionState(coordinate(rng), coordinate(rng), angle(rng), positive(rng));
        // The remainders give accel -1 to 1 and turn -2 to 2. As 3 and 5 share no factor, any 15
        // rounds in a row cover all 15 pairs, and 300 rounds meet each pair 20 times.
        run.vehicle.control.accel = static_cast<AccelState>(round % 3 - 1);
        run.vehicle.control.turn = static_cast<TurnState>(round % 5 - 2);
        const int martians = count(rng);
        for (int i = 0; i < martians; ++i) {
            EnemyState enemy;
            enemy.id = i;
            enemy.motion = makeMotionState(coordinate(rng), coordinate(rng), angle(rng), positive(rng));
            run.enemies.push_back(enemy);
            // The index of an entity depends on its kind: for a martian it is a place in
            // run.enemies, for the rest a place in world.objects.
            run.entities.push_back({EntityKind::Martian, static_cast<std::uint32_t>(i), true});
        }
        for (std::size_t k = 0; k < world.objects.size(); ++k) {
            run.entities.push_back({entityKindOf(world.objects[k].kind), static_cast<std::uint32_t>(k), true});
        }
        for (std::uint32_t e = 0; e < run.entities.size(); ++e) {
            // seen holds positions in run.entities, in rising order; about half of the entities
            // are taken, and sometimes none.
            if (rng() % 2) run.seen.push_back(e);
        }
        // The amount added on top keeps elapsed from being a plain fromMillis result, so the time
        // printed must match what toMillis makes of it, below zero as well.
        const Time elapsed = fromMillis(millis(rng)) + static_cast<Time>(rng() % 1000000);
        const std::string text = formatted([&](OutputBuffer& out) { sendTelemetry(out, elapsed, run); });
        const auto t = parseAs<TelemetryMessage>(text);
        EXPECT_EQ(t.timeMs, toMillis(elapsed)) << text;
        EXPECT_EQ(t.control, (Control{round % 3 - 1, round % 5 - 2})) << text;
        EXPECT_EQ(t.x, asWritten(run.vehicle.motion.pos.x, 3)) << text;
        EXPECT_EQ(t.y, asWritten(run.vehicle.motion.pos.y, 3)) << text;
        EXPECT_EQ(t.dir, asWritten(run.vehicle.motion.dir, 1)) << text;
        EXPECT_EQ(t.speed, asWritten(run.vehicle.motion.speed, 3)) << text;
        // The message mixes the kinds, but the reader sorts them into three lists. One counter per
        // list follows along while seen is walked: boulder, crater, boulder moves the boulder
        // counter to 2 and the crater counter to 1.
        std::size_t m = 0, b = 0, c = 0;
        bool home = false;
        for (const std::uint32_t e : run.seen) {
            const RunEntity& entity = run.entities[e];
            if (entity.kind == EntityKind::Martian) {
                // An assertion and not an expectation, because it must stop the test before the
                // list is read past its end.
                ASSERT_LT(m, t.martians.size()) << text;
                const MotionState& motion = run.enemies[entity.index].motion;
                EXPECT_EQ(t.martians[m].x, asWritten(motion.pos.x, 3)) << text;
                EXPECT_EQ(t.martians[m].dir, asWritten(motion.dir, 1)) << text;
                // The counter moves on in the last comparison of the group; any check added for
                // this martian belongs above this line.
                EXPECT_EQ(t.martians[m++].speed, asWritten(motion.speed, 3)) << text;
                continue;
            }
            // Reached after martians have been dealt with, since their index does not refer to
            // world.objects. Home is an object too, so the lookup is valid for it.
            const Obstacle& o = world.objects[entity.index].obstacle;
            if (entity.kind == EntityKind::Home) {
                home = true;
                continue;
            }
            const auto& list = entity.kind == EntityKind::Crater ? t.craters : t.boulders;
            // A reference, so that the increment below advances the counter of the chosen kind.
            std::size_t& i = entity.kind == EntityKind::Crater ? c : b;
            ASSERT_LT(i, list.size()) << text;
            EXPECT_EQ(list[i].x, asWritten(o.pos.x, 3)) << text;
            EXPECT_EQ(list[i].y, asWritten(o.pos.y, 3)) << text;
            EXPECT_EQ(list[i++].r, asWritten(o.r, 3)) << text;
        }
        // The loop shows that each object sent was read; equal totals show that the reader added
        // none.
        EXPECT_EQ(m, t.martians.size());
        EXPECT_EQ(c, t.craters.size());
        EXPECT_EQ(b, t.boulders.size());
        EXPECT_EQ(home, t.homeSeen);

        const Time score = fromMillis(millis(rng));
        const auto end = parseAs<RunEndMessage>(formatted([&](OutputBuffer& out) { sendRunEnd(out, elapsed, score); }));
        EXPECT_EQ(end.timeMs, toMillis(elapsed));
        EXPECT_EQ(end.score, toMillis(score));
        // Cycles through the four event letters, so each is sent in 75 of the 300 rounds.
        const char letter = "BCKS"[round % 4];
        const auto event =
            parseAs<EventMessage>(formatted([&](OutputBuffer& out) { sendEvent(out, letter, elapsed); }));
        EXPECT_EQ(event.letter, letter);
        EXPECT_EQ(event.timeMs, toMillis(elapsed));
    }
}
