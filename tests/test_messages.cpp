/*
 * Checks the text form of numbers, times and control states, then the buffer that carries them,
 * then the whole messages built from both. Number formatting is compared with fixed strings and
 * with snprintf. The buffer and message tests send through an OutputBuffer whose sink is usually a
 * Recorder, so they can check where the output was cut as well as its bytes. Telemetry tests build
 * a World, a Run that points at it and a list of seen entity indices. The last test compares
 * telemetry written from kept object texts with telemetry formatted afresh.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

// Counts heap allocations while `countAllocations` is set, so a test can
// show that writing a message does not allocate.
namespace {
bool countAllocations = false;
std::size_t allocations = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global operator for the whole program; the library's array form forwards here, so
// string and vector storage is counted too. A request for zero bytes asks malloc for one, because
// malloc(0) may return null, which would be taken for exhaustion and throw.
void* operator new(std::size_t size) {
    if (countAllocations) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both the plain and the sized delete must
// hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

std::string fixedText(double x, int decimals) {
    std::string s;
    appendFixed(s, x, decimals);
    return s;
}

// Gives the reference text for the comparisons. The buffer must hold the whole result, since
// snprintf returns the full length even when it cuts the text: DBL_MAX with 40 decimals needs 309
// + 1 + 40 = 350 characters, well within 512.
std::string printfText(double x, int decimals) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string millisText(Time t) {
    std::string s;
    appendMillis(s, t);
    return s;
}

// Keeps every piece handed to the sink.
struct Recorder {
    std::vector<std::string> pieces;
    // The returned function captures this recorder's address, so the recorder must stay in place
    // and outlive the buffer using it. The tests declare it before the buffer, which means it is
    // destroyed after it.
    OutputBuffer::Sink sink() {
        return [this](const char* bytes, std::size_t count) { pieces.emplace_back(bytes, count); };
    }
    std::string all() const {
        std::string s;
        for (const auto& p : pieces) s += p;
        return s;
    }
};

struct FixedCase {
    double x;
    int decimals;
    const char* text;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(FixedText, Cases) {
    const FixedCase cases[] = {
        {0.0, 3, "0.000"},
        {12.5, 3, "12.500"},
        {-7.25, 3, "-7.250"},
        {-0.0, 3, "0.000"},
        {-0.0004, 3, "-0.000"},
        {45.0, 1, "45.0"},
        {180.0, 1, "180.0"},
        {-180.0, 1, "-180.0"},
        {179.96, 1, "180.0"},
        {-179.96, 1, "-180.0"},
        {0.04, 1, "0.0"},
        {999.9996, 3, "1000.000"},
        // Exactly half-way in binary: to the even last digit.
        {0.0625, 3, "0.062"},
        {0.1875, 3, "0.188"},
        {2.0625, 3, "2.062"},
        {25.5625, 3, "25.562"},
        {0.125, 2, "0.12"},
        {0.25, 1, "0.2"},
        {0.75, 1, "0.8"},
        {-0.25, 1, "-0.2"},
        // Not half-way once the decimal is stored in binary.
        {0.0005, 3, "0.001"},
        {0.0015, 3, "0.002"},
        {1.0005, 3, "1.000"},
        {0.05, 1, "0.1"},
        {2.5e-4, 3, "0.000"},
        {kNaN, 3, "nan"},
        {-kNaN, 3, "nan"},
        {std::copysign(kNaN, -1.0), 1, "nan"},
        {kInf, 3, "inf"},
        {-kInf, 1, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixedText(c.x, c.decimals), c.text) << c.x << " with " << c.decimals;
    }
}

TEST(FixedText, HugeAndTinyValuesAreWrittenInFull) {
    const std::string huge = fixedText(1e300, 3);
    // 1e300 has 301 digits before the point; the other four characters are ".000".
    EXPECT_EQ(huge.size(), 301u + 4u);
    EXPECT_EQ(huge.substr(0, 4), "1000");
    EXPECT_EQ(huge.find('e'), std::string::npos);
    EXPECT_EQ(huge, printfText(1e300, 3));

    EXPECT_EQ(fixedText(DBL_MAX, 3), printfText(DBL_MAX, 3));
    EXPECT_EQ(fixedText(-DBL_MAX, 1), "-" + printfText(DBL_MAX, 1));
    EXPECT_EQ(fixedText(DBL_MAX, 40), printfText(DBL_MAX, 40));
    EXPECT_EQ(fixedText(DBL_TRUE_MIN, 3), "0.000");
    EXPECT_EQ(fixedText(-DBL_TRUE_MIN, 3), "-0.000");
}

// Values of every binary exponent around the ordinary range, exact
// half-way cases (multiples of 2^-k), and the neighbours of 2^40, where
// the integer rounding hands over to the general conversion.
TEST(FixedText, AgreesWithPrintfOnRandomAndHalfWayValues) {
    std::mt19937_64 rng(7);
    std::vector<double> values;
    for (int i = 0; i < 20000; ++i) {
        const double mantissa = std::uniform_real_distribution<double>(1.0, 2.0)(rng);
        // The exponent runs from -80 to 49, so the magnitudes lie on both sides of 2^40.
        values.push_back(std::ldexp(mantissa, static_cast<int>(rng() % 130) - 80));
    }
    for (int k = 1; k <= 20; ++k) {
        for (int i = 0; i < 200; ++i) {
            // An odd number over 2^k has exactly k decimals and ends in 5, so it is half-way when
            // written with k - 1 decimals: 1/16 = 0.0625 is half-way at three. With zero to four
            // decimals tried below, k from 1 to 5 gives the exact ties.
            values.push_back(std::ldexp(static_cast<double>(rng() % 4000000), -k));
        }
    }
    for (const double edge : {0x1p40, 0x1p53, 1e12, 1e15}) {
        values.push_back(edge);
        // The closest doubles on either side of an edge show whether a switch of method there
        // changes the text.
        values.push_back(std::nextafter(edge, 0.0));
        values.push_back(std::nextafter(edge, kInf));
    }
    for (const double x : values) {
        for (int decimals = 0; decimals <= 4; ++decimals) {
            ASSERT_EQ(fixedText(x, decimals), printfText(x, decimals)) << x << " with " << decimals;
            ASSERT_EQ(fixedText(-x, decimals), printfText(-x, decimals)) << -x << " with " << decimals;
        }
    }
}

TEST(FixedText, AppendsBehindExistingText) {
    std::string s = "x=";
    appendFixed(s, -1.5, 1);
    appendFixed(s, 2.0, 3);
    // The two numbers run together because appendFixed adds no separator: "-1.5" is followed at
    // once by "2.000".
    EXPECT_EQ(s, "x=-1.52.000");
}

// Random bit patterns cover every exponent; small values near half-way
// points cover the rounding that matters on the wire.
TEST(FixedText, MatchesPrintfOnRandomValues) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> coordinate(0.0, 2000.0);
    std::uniform_int_distribution<int> thousandths(0, 2'000'000);
    int compared = 0;
    for (int i = 0; i < 200000; ++i) {
        double x;
        // The kind of value repeats every three rounds and the number of decimals every two, so
        // each kind is tried with both three decimals and one.
        switch (i % 3) {
            case 0: {
                // The mask clears the sign bit, which leaves x non-negative; the negative side is
                // checked below by putting "-" before the reference text.
                const std::uint64_t bits = rng() & 0x7fff'ffff'ffff'ffffULL;
                std::memcpy(&x, &bits, sizeof x);
                break;
            }
            case 1:
                x = coordinate(rng);
                break;
            default:
                // Puts x next to a half-way point at three decimals, for example 1 / 1000.0 +
                // 0.0005, about 0.0015. The stored double usually falls slightly to one side, and
                // that side decides the last digit.
                x = thousandths(rng) / 1000.0 + 0.0005;
                break;
        }
        // Random bits with the top exponent form an infinity or NaN. About one pattern in 2048
        // does, so the count checked after the loop stays far above its limit.
        if (!std::isfinite(x)) continue;
        const int decimals = (i % 2 == 0) ? 3 : 1;
        ASSERT_EQ(fixedText(x, decimals), printfText(x, decimals)) << "bits of " << x;
        ASSERT_EQ(fixedText(-x, decimals), "-" + printfText(x, decimals)) << "bits of " << -x;
        ++compared;
    }
    EXPECT_GT(compared, 190000);
}

// Times are cut toward zero to whole milliseconds, and the "~" for a negative time appears when
// the cut value is not zero: -1'999'999 gives "~1", but -500'000 gives "0". The smallest Time has
// no positive counterpart in its type, so its digits can't come from simply negating it.
TEST(MillisText, Cases) {
    const struct {
        Time t;
        const char* text;
    } cases[] = {
        {0, "0"},
        {fromMillis(12340), "12340"},
        {fromMillis(30000), "30000"},
        {fromMillis(-400), "~400"},
        {-1, "0"},
        {-500'000, "0"},
        {1'999'999, "1"},
        {-1'999'999, "~1"},
        {std::numeric_limits<Time>::max(), "9223372036854"},
        {std::numeric_limits<Time>::min(), "~9223372036854"},
    };
    for (const auto& c : cases) EXPECT_EQ(millisText(c.t), c.text) << c.t;
}

TEST(ControlText, AllFifteenStates) {
    // Rows follow accel from -1 to 1 and columns follow turn from -2 to 2, hence the offsets of 1
    // and 2 in the lookup. The control value itself takes turn first: {-2, -1} reads row 0, column
    // 0, which is "bR".
    const char* expected[3][5] = {
        {"bR", "br", "b-", "bl", "bL"},
        {"-R", "-r", "--", "-l", "-L"},
        {"aR", "ar", "a-", "al", "aL"},
    };
    for (AccelState accel = -1; accel <= 1; ++accel) {
        for (TurnState turn = -2; turn <= 2; ++turn) {
            EXPECT_EQ(controlText({turn, accel}), expected[accel + 1][turn + 2]) << accel << "," << turn;
        }
    }
}

TEST(OutputBuffer, FlushSendsHeldBytesOnceAndNothingWhenEmpty) {
    Recorder rec;
    OutputBuffer out(rec.sink());
    out.flushOutput();
    EXPECT_TRUE(rec.pieces.empty());
    out.putChar('x');
    out.putText("yz");
    out.flushOutput();
    out.flushOutput();
    // One piece shows that putChar and putText share the same held bytes and that the second flush
    // found nothing left to send.
    EXPECT_EQ(rec.pieces, std::vector<std::string>{"xyz"});
}

TEST(OutputBuffer, LongTextLeavesInFullPieces) {
    Recorder rec;
    OutputBuffer out(rec.sink());
    std::string text;
    for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
    out.putChar('<');
    // With the "<" this makes 3001 bytes: 2400 leave in two pieces and 601 stay held. The ">"
    // brings the last piece to 602.
    out.putText(text);
    // Two full buffers have gone; the rest waits for the flush.
    ASSERT_EQ(rec.pieces.size(), 2u);
    out.putChar('>');
    out.flushOutput();
    ASSERT_EQ(rec.pieces.size(), 3u);
    EXPECT_EQ(rec.pieces[0].size(), 1200u);
    EXPECT_EQ(rec.pieces[1].size(), 1200u);
    EXPECT_EQ(rec.pieces[2].size(), 602u);
    EXPECT_EQ(rec.all(), "<" + text + ">");
}

TEST(OutputBuffer, FullBufferIsSentOnlyWhenMoreBytesCome) {
    Recorder rec;
    OutputBuffer out(rec.sink());
    out.putText(std::string(1200, 'q'));
    // An empty text must not push out the full buffer; the next real byte does that.
    out.putText("", 0);
    EXPECT_TRUE(rec.pieces.empty());
    out.putChar(';');
    ASSERT_EQ(rec.pieces.size(), 1u);
    EXPECT_EQ(rec.pieces[0], std::string(1200, 'q'));
    out.flushOutput();
    ASSERT_EQ(rec.pieces.size(), 2u);
    EXPECT_EQ(rec.pieces[1], ";");
}

TEST(OutputBuffer, HeldMessagesLeaveTogetherAtTheRelease) {
    Recorder rec;
    OutputBuffer out(rec.sink());
    // A release without a hold before it must be harmless.
    out.release();  // nothing held: nothing sent
    EXPECT_TRUE(rec.pieces.empty());
    out.hold();
    out.putText("T 0 ;");
    out.flushOutput();
    const std::string longText(1500, 'x');
    out.putText(longText);  // fills the buffer once on the way
    out.flushOutput();
    // While held, neither a flush nor running past 1200 bytes may reach the sink. The 5 + 1500 =
    // 1505 bytes then leave as a single piece, longer than an ordinary full one.
    EXPECT_TRUE(rec.pieces.empty());
    out.release();
    ASSERT_EQ(rec.pieces.size(), 1u);
    EXPECT_EQ(rec.pieces[0], "T 0 ;" + longText);
    // After the release every flush goes out on its own again.
    out.putText("B 60 ;");
    out.flushOutput();
    out.release();
    ASSERT_EQ(rec.pieces.size(), 2u);
    EXPECT_EQ(rec.pieces[1], "B 60 ;");
}

TEST(OutputBuffer, NumberSplitAcrossTheBufferEnd) {
    Recorder rec;
    OutputBuffer out(rec.sink());
    out.putText(std::string(1199, '.'));
    // The minus sign is byte 1200 and fills the buffer, so the digits start the next piece. The
    // second piece also shows that putFixed and putMillis each put a space after their number.
    out.putFixed(-12.5, 3);
    out.putMillis(fromMillis(-7));
    out.flushOutput();
    ASSERT_EQ(rec.pieces.size(), 2u);
    EXPECT_EQ(rec.pieces[0], std::string(1199, '.') + "-");
    EXPECT_EQ(rec.pieces[1], "12.500 ~7 ");
}

World exampleWorld() {
    World w;
    w.halfSize = 50.0;
    w.timeLimit = fromMillis(30000);
    w.vehicleParams.maxSpeed = 20.0;
    w.vehicleParams.accel = 2.0;
    w.vehicleParams.brake = 6.0;
    w.vehicleParams.turn = 20.0;
    w.vehicleParams.hardTurn = 60.0;
    w.vehicleParams.frontView = 60.0;
    w.vehicleParams.rearView = 5.0;
    // The order matters: the entities of exampleRun refer to these objects by their index here.
    w.objects = {
        {ObjectKind::Home, {{0.0, 0.0}, kHomeRadius}},
        {ObjectKind::Crater, {{-45.0, 60.0}, 3.0}},
        {ObjectKind::Boulder, {{-35.0, 40.0}, 2.5}},
        {ObjectKind::Boulder, {{10.0, -20.25}, 1.125}},
    };
    return w;
}

// A run of exampleWorld: home, the crater and two boulders, no martians
// unless a test adds them (in front of the objects, as in every run).
Run exampleRun(const World& world) {
    ::Run run;
    // The run keeps a pointer, so the world passed in must outlive it; a temporary would leave it
    // dangling.
    run.world = &world;
    run.vehicle.motion = makeMotionState(-40.0, 25.5, 90.0, 0.0);
    // The second value of each entry is the object's index in world.objects.
    run.entities = {
        {EntityKind::Home, 0, false},
        {EntityKind::Crater, 1, false},
        {EntityKind::Boulder, 2, false},
        {EntityKind::Boulder, 3, false},
    };
    return run;
}

// Inserts the new entity after the martians already present and before the other entities. The
// second martian, for example, goes in at index 1. Each call moves the later entities up by one,
// so a test must fill run.seen after its last addMartian.
void addMartian(Run& run, const MotionState& motion) {
    EnemyState enemy;
    enemy.id = static_cast<std::int32_t>(run.enemies.size());
    enemy.motion = motion;
    run.enemies.push_back(enemy);
    run.entities.insert(run.enemies.size() - 1, RunEntity{EntityKind::Martian, static_cast<std::uint32_t>(run.enemies.size() - 1), true});
}

// Suits messages that fit in one buffer, since it expects exactly one piece. It doesn't flush, so
// it also relies on sendTelemetry doing that itself.
std::string telemetry(Time elapsed, const Run& run) {
    Recorder rec;
    OutputBuffer out(rec.sink());
    sendTelemetry(out, elapsed, run);
    EXPECT_EQ(rec.pieces.size(), 1u);
    return rec.all();
}

TEST(Messages, InitDescribesTheMap) {
    World world = exampleWorld();
    Recorder rec;
    OutputBuffer out(rec.sink());
    sendInit(out, world);
    // The map's sides are twice halfSize, 2 * 50 = 100. After the time limit come rearView,
    // frontView, maxSpeed, turn and hardTurn, the last two with one decimal; accel and brake are
    // not sent.
    EXPECT_EQ(rec.pieces, std::vector<std::string>{"I 100.000 100.000 30000 5.000 60.000 20.000 20.0 60.0 ;"});

    world.halfSize = 12.3125;
    world.timeLimit = fromMillis(-400);
    world.vehicleParams.turn = 22.25;
    world.vehicleParams.hardTurn = -0.0;
    sendInit(out, world);
    ASSERT_EQ(rec.pieces.size(), 2u);
    // 22.25 is exactly half-way at one decimal and goes to the even digit, 22.2, and the negative
    // zero loses its sign.
    EXPECT_EQ(rec.pieces[1], "I 24.625 24.625 ~400 5.000 60.000 20.000 22.2 0.0 ;");
}

TEST(Messages, TelemetryOfTheRunStartAndAfterAnAccelerate) {
    const World world = exampleWorld();
    ::Run run = exampleRun(world);
    // Indices into run.entities, here the crater and the first boulder, so home and the second
    // boulder must not appear in the message.
    run.seen = {1, 2};
    EXPECT_EQ(telemetry(0, run), "T 0 -- -40.000 25.500 90.0 0.000 c -45.000 60.000 3.000 b -35.000 40.000 2.500 ;");

    run.vehicle.control.accel = 1;
    run.vehicle.motion.pos.y = 25.5625;
    run.vehicle.motion.speed = 0.5;
    EXPECT_EQ(telemetry(fromMillis(300), run),
              "T 300 a- -40.000 25.562 90.0 0.500 c -45.000 60.000 3.000 b -35.000 40.000 2.500 ;");
}

TEST(Messages, TelemetryWithoutObjectsEndsAfterTheSpeed) {
    const World world = exampleWorld();
    ::Run run = exampleRun(world);
    run.vehicle.control = {-2, -1};
    // NaN stands in the speed's place as "nan" and the message still ends normally. The direction
    // -180 is written as it is, not turned into 180.
    run.vehicle.motion = makeMotionState(-0.0, -0.0004, -180.0, kNaN);
    EXPECT_EQ(telemetry(fromMillis(1200), run), "T 1200 bR 0.000 -0.000 -180.0 nan ;");
}

TEST(Messages, TelemetryReportsSeenEntitiesInTheirOrder) {
    const World world = exampleWorld();
    ::Run run = exampleRun(world);
    addMartian(run, makeMotionState(12.3456, -7.0, -179.96, 3.25));
    addMartian(run, makeMotionState(1.0, 2.0, 45.0, 0.0));
    addMartian(run, makeMotionState(-3.0005, 8.0625, 0.05, 19.9996));
    // entities: martians 0..2, home 3, crater 4, boulders 5 and 6
    run.seen = {0, 2, 3, 6};
    run.vehicle.control = {1, 0};
    EXPECT_EQ(telemetry(fromMillis(100), run),
              "T 100 -l -40.000 25.500 90.0 0.000 "
              "m 12.346 -7.000 -180.0 3.250 "
              "m -3.001 8.062 0.1 20.000 "
              "h 0.000 0.000 5.000 "
              "b 10.000 -20.250 1.125 ;");
}

TEST(Messages, LongTelemetryArrivesInFullPiecesThenTheRest) {
    World world = exampleWorld();
    // Keeps home at index 0, so that boulder i lands at index i of world.objects. The run has no
    // home entity, which is why the same boulder is entity i - 1.
    world.objects.resize(1);
    ::Run run;
    run.world = &world;
    run.vehicle.motion = makeMotionState(1.0, 2.0, 3.0, 4.0);
    std::string expected = "T 500 -- 1.000 2.000 3.0 4.000 ";
    for (std::uint32_t i = 1; i <= 150; ++i) {
        // Growing the vector here is fine although run.world is already set, because the run
        // points at the world and not at the vector's storage.
        world.objects.push_back({ObjectKind::Boulder, {{-1.0 * i, 0.5 * i}, 1.5}});
        run.entities.push_back({EntityKind::Boulder, i, true});
        run.seen.push_back(i - 1);
        expected += "b " + fixedText(-1.0 * i, 3) + " " + fixedText(0.5 * i, 3) + " 1.500 ";
    }
    expected += ";";
    ASSERT_GT(expected.size(), 2 * OutputBuffer::kCapacity);

    Recorder rec;
    OutputBuffer out(rec.sink());
    sendTelemetry(out, fromMillis(500), run);
    // The message is 3505 bytes long, so it leaves as 1200, 1200 and 1105. The formula needs a
    // length that is not a multiple of 1200, since otherwise the last piece would itself be full.
    ASSERT_EQ(rec.pieces.size(), expected.size() / 1200 + 1);
    for (std::size_t i = 0; i + 1 < rec.pieces.size(); ++i) EXPECT_EQ(rec.pieces[i].size(), 1200u);
    EXPECT_EQ(rec.pieces.back().size(), expected.size() % 1200);
    EXPECT_EQ(rec.all(), expected);
}

TEST(Messages, EventsAndRunEndFollowEachOtherDirectly) {
    Recorder rec;
    OutputBuffer out(rec.sink());
    sendEvent(out, 'B', fromMillis(740));
    sendEvent(out, 'S', fromMillis(950));
    sendRunEnd(out, fromMillis(950), fromMillis(950));
    // One unit above -400 ms is cut toward zero and becomes "~399".
    sendRunEnd(out, fromMillis(-400), fromMillis(-400) + 1);
    const std::vector<std::string> expected = {"B 740 ;", "S 950 ;", "E 950 950 ;", "E ~400 ~399 ;"};
    EXPECT_EQ(rec.pieces, expected);
    EXPECT_EQ(rec.all(), "B 740 ;S 950 ;E 950 950 ;E ~400 ~399 ;");
}

TEST(Messages, WritingMessagesDoesNotAllocate) {
    const World world = exampleWorld();
    ::Run run = exampleRun(world);
    // The huge coordinate brings a number of more than 300 characters into the measured loop.
    addMartian(run, makeMotionState(-1e300, 2.0, 3.0, 4.0));
    run.seen = {0, 1, 2, 3, 4};
    std::size_t sent = 0;
    // Adds up sizes instead of using a Recorder, whose strings would allocate and spoil the count.
    OutputBuffer out([&sent](const char*, std::size_t count) { sent += count; });
    sendTelemetry(out, 0, run);  // the first use may size the scratch text

    allocations = 0;
    countAllocations = true;
    for (int i = 0; i < 10; ++i) {
        sendInit(out, world);
        sendTelemetry(out, fromMillis(100) * i, run);
        sendEvent(out, 'B', fromMillis(100) * i);
        sendRunEnd(out, fromMillis(100) * i, fromMillis(-5));
    }
    // Counting must stop before the expectations, which may allocate for their own purposes.
    countAllocations = false;
    EXPECT_EQ(allocations, 0u);
    // Shows that the loop really sent its messages: the martian's x alone takes over 300 bytes in
    // each telemetry.
    EXPECT_GT(sent, 10u * 300u);
}

}  // namespace

// The kept texts (some made ahead of their first message) give the plain
// telemetry's pieces, byte for byte and cut at the same places, over
// several messages that see the objects in
// changing subsets: numbers of every length (texts kept and texts too long
// to keep), signed zeros, a home whose record is not the origin circle.
TEST(Messages, TelemetryFromKeptObjectTextsIsThePlainTelemetry) {
    std::mt19937_64 rng(13);
    const std::vector<double> values = {0.0, -0.0, 0.0004, -0.0005, 12.3456, -7.5, 1e15, -3e20, 1e300, -1.7e308, 0.5};
    // The factor lies between 1 and about 143.7, so the largest entries can overflow to infinity,
    // for example -1.7e308 times 2. Infinite numbers are therefore compared as well.
    const auto pick = [&] { return values[rng() % values.size()] * (1 + static_cast<double>(rng() % 1000) / 7.0); };
    World world;
    world.objects.push_back({ObjectKind::Home, {{3.0, 4.0}, 9.0}});
    ::Run run;
    run.world = &world;
    run.vehicle.motion = makeMotionState(1.0, 2.0, 3.0, 4.0);
    addMartian(run, makeMotionState(-1e300, 2.0, 3.0, 4.0));
    run.entities.push_back({EntityKind::Home, 0, false});
    for (std::uint32_t i = 1; i < 400; ++i) {
        const bool crater = rng() % 2 == 0;
        world.objects.push_back({crater ? ObjectKind::Crater : ObjectKind::Boulder, {{pick(), pick()}, pick()}});
        run.entities.push_back({crater ? EntityKind::Crater : EntityKind::Boulder, i, false});
    }

    // Some texts made ahead, from a seen list of their own; and every text
    // made at once, read through the const interface, as games share them.
    ObjectTexts texts;
    // Takes every second entity. Index 0 is the martian and index 1 is home, so the list includes
    // an entity that is no map object while home has no text made ahead.
    for (std::uint32_t e = 0; e < run.entities.size(); e += 2) run.seen.push_back(e);
    texts.keepSeen(run);
    ObjectTexts allMade;
    allMade.makeAll(world.objects);
    const ObjectTexts& shared = allMade;
    for (int message = 0; message < 6; ++message) {
        run.seen.clear();
        for (std::uint32_t e = 0; e < run.entities.size(); ++e) {
            // Each entity is seen with a chance of two in three, so an object may come, go and
            // return between messages while the kept texts live on.
            if (rng() % 3 != 0) run.seen.push_back(e);
        }
        // The recorders and buffers start afresh for each message, which makes the cuts of all
        // three outputs comparable from the first byte.
        Recorder plain, kept, fromShared;
        OutputBuffer plainOut(plain.sink()), keptOut(kept.sink()), sharedOut(fromShared.sink());
        sendTelemetry(plainOut, fromMillis(100) * message, run);
        sendTelemetry(keptOut, fromMillis(100) * message, run, texts);
        sendTelemetry(sharedOut, fromMillis(100) * message, run, shared);
        // Without several pieces, the comparison would say little about where the output is cut.
        ASSERT_GT(plain.pieces.size(), 2u);
        EXPECT_EQ(kept.pieces, plain.pieces) << "message " << message;
        EXPECT_EQ(fromShared.pieces, plain.pieces) << "message " << message;
    }
}
