// Lockstep's own parts: the answers counted in the controller's bytes, and
// the bytes handed on to the input buffer unchanged whoever received them.

#include "game/lockstep.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

TEST(AnswerCounter, CountsEmptyCommandsAndNotesFaults) {
    struct Case {
        std::vector<std::string> pieces;
        std::int64_t answers;
        bool faulty;
    };
    const Case cases[] = {
        {{";"}, 1, false},
        {{"a;;"}, 1, false},
        {{"a;b;"}, 0, false},
        {{";;;"}, 3, false},
        {{"a", "l;", ";"}, 1, false},   // a command split over receives
        {{"al;;br;", ";"}, 2, false},
        {{"abcd;"}, 0, true},           // four bytes: illegal
        {{"abc", "de"}, 0, true},       // a fifth byte before any ";"
        {{";x;;"}, 1, true},            // answers after a fault do not count
        {{"a;\n", ";"}, 0, true},       // a line end is part of the next command
        {{"A;;"}, 0, true},
    };
    for (const Case& c : cases) {
        AnswerCounter counter;
        std::string all;
        for (const std::string& piece : c.pieces) {
            counter.scan(piece.data(), piece.size());
            all += piece;
        }
        EXPECT_EQ(counter.answers(), c.answers) << all;
        EXPECT_EQ(counter.faulty(), c.faulty) << all;
    }
}

// A stream of receives, each giving one scripted piece (NothingYet for "").
struct Script {
    std::deque<std::string> pieces;
    bool ended = false;
    Received next(char* into, std::size_t capacity) {
        if (pieces.empty()) return {ended ? ReceiveStatus::EndOfStream : ReceiveStatus::NothingYet, 0};
        std::string& piece = pieces.front();
        if (piece.empty()) {
            pieces.pop_front();
            return {ReceiveStatus::NothingYet, 0};
        }
        const std::size_t n = std::min(capacity, piece.size());
        piece.copy(into, n);
        piece.erase(0, n);
        if (piece.empty()) pieces.pop_front();
        return {ReceiveStatus::Data, n};
    }
};

TelemetryMark mark(std::int64_t ms) { return {1, fromMillis(ms), fromMillis(ms)}; }

// Everything the input buffer would get, in receives of at most `capacity`.
std::string drain(Lockstep& lockstep, std::size_t capacity, ReceiveStatus& last) {
    std::string got;
    std::vector<char> buffer(capacity);
    for (;;) {
        const Received r = lockstep.receive(buffer.data(), capacity);
        last = r.status;
        if (r.status != ReceiveStatus::Data) return got;
        EXPECT_LE(r.count, capacity);
        got.append(buffer.data(), r.count);
    }
}

TEST(Lockstep, HandsOnEveryByteInOrderWhetherReadAheadOrNot) {
    Script script;
    std::string ahead;  // one long piece, its answer at the very end
    for (int i = 0; i < 1000; ++i) ahead += "al;";
    ahead += ";";
    script.pieces = {"l;", ahead, "", "r;;tail"};
    std::vector<TelemetryMark> waitedFor;
    Lockstep lockstep([&script](char* into, std::size_t cap) { return script.next(into, cap); },
                      [&](const TelemetryMark& m, char* into, std::size_t cap) {
                          waitedFor.push_back(m);
                          return script.next(into, cap);
                      });
    lockstep.telemetrySent(mark(0));
    lockstep.awaitAnswers(fromMillis(50));  // reads "l;" and the long piece ahead
    ASSERT_EQ(waitedFor.size(), 4u);        // "l;", then 3001 bytes in receives of 1024 at most
    EXPECT_FALSE(lockstep.awaited(fromMillis(50)));
    ReceiveStatus last{};
    std::string got = drain(lockstep, 7, last);
    EXPECT_EQ(got, "l;" + ahead);
    EXPECT_EQ(last, ReceiveStatus::NothingYet);  // the scripted "" came through the source
    got = drain(lockstep, 1024, last);
    EXPECT_EQ(got, "r;;tail");
    script.ended = true;
    drain(lockstep, 1024, last);
    EXPECT_EQ(last, ReceiveStatus::EndOfStream);
}

TEST(Lockstep, AnswersMatchTelemetryInOrderAndMayComeAhead) {
    Script script;
    script.pieces = {";;"};
    Lockstep lockstep([&script](char* into, std::size_t cap) { return script.next(into, cap); },
                      [](const TelemetryMark&, char*, std::size_t) -> Received { throw 0; });
    ReceiveStatus last{};
    drain(lockstep, 1, last);  // two answers before any telemetry
    lockstep.telemetrySent(mark(0));
    lockstep.telemetrySent(mark(100));
    lockstep.telemetrySent(mark(200));
    EXPECT_FALSE(lockstep.awaited(fromMillis(200)));  // T 200 is not before the poll of 200
    const auto awaited = lockstep.awaited(fromMillis(250));
    ASSERT_TRUE(awaited);
    EXPECT_EQ(awaited->elapsed, fromMillis(200));
}

}  // namespace
