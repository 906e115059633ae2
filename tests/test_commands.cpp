/*
 * Drives the command parser with scripted input in place of a socket and checks both the controls
 * and the failure message it leaves behind. A test queues data, pauses or a close on a
 * FakeConnection, wraps its receiver in an InputBuffer, and polls through pollFailure, which turns
 * a thrown Failure into a string. Unfinished bytes live in the InputBuffer and effects accumulate
 * in the ControlState, so tests that poll repeatedly must keep the same pair throughout. Two tests
 * go below pollCommands, to nextCommand and applyCommand directly.
 */
#include "protocol/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"

namespace {

// A scripted controller side. Each receive takes the next step: a chunk of
// data (handed out at most `capacity` bytes at a time, like a socket that
// holds more than one read), an explicit "nothing yet", or the end of the
// stream. An exhausted script has nothing yet.
class FakeConnection {
public:
    void send(const std::string& bytes) { steps_.push_back({ReceiveStatus::Data, bytes}); }
    void pause() { steps_.push_back({ReceiveStatus::NothingYet, {}}); }
    void close() { steps_.push_back({ReceiveStatus::EndOfStream, {}}); }

    Receiver receiver() {
        // The lambda holds a bare pointer to this object, so the connection must outlive the
        // InputBuffer built on it; that is why the tests declare the connection first.
        return [this](char* into, std::size_t capacity) { return receive(into, capacity); };
    }

    // Pauses and closes count as steps too, and a data step counts until its last byte is handed
    // out.
    bool drained() const { return steps_.empty(); }
    // Counts calls that bring no data as well, so a test can pin down exactly how often a poll
    // reads.
    int receives = 0;
    std::size_t largestCapacity = 0;

private:
    struct Step {
        ReceiveStatus status;
        std::string bytes;
    };

    Received receive(char* into, std::size_t capacity) {
        ++receives;
        largestCapacity = std::max(largestCapacity, capacity);
        // Nothing is consumed here, so a later send() simply becomes the next step and the same
        // connection can serve further polls.
        if (steps_.empty()) return {ReceiveStatus::NothingYet, 0};
        Step& step = steps_.front();
        if (step.status != ReceiveStatus::Data) {
            // Copied out first because pop_front() destroys the step that the reference points to.
            const ReceiveStatus status = step.status;
            steps_.pop_front();
            return {status, 0};
        }
        // One receive never spans two steps, so separate send() calls stay separate arrivals. A
        // 10-byte step read with capacity 4 comes out as 4, 4 and 2 bytes.
        const std::size_t count = std::min(capacity, step.bytes.size());
        std::memcpy(into, step.bytes.data(), count);
        step.bytes.erase(0, count);
        if (step.bytes.empty()) steps_.pop_front();
        return {ReceiveStatus::Data, count};
    }

    std::deque<Step> steps_;
};

// The message of the Fail raised by one poll, or nothing when it succeeds.
std::optional<std::string> pollFailure(InputBuffer& input, ControlState& control) {
    try {
        pollCommands(input, control);
    } catch (const Failure& failure) {
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in
        // a function that returns one.
        EXPECT_EQ(failure.kind(), ErrorKind::Fail);
        return failure.message();
    }
    return std::nullopt;
}

struct PollCase {
    const char* name;
    // Initialised as {turn, accel}, so "a" ends at {0, 1} and "l" at {1, 0}.
    ControlState before;
    std::vector<std::string> chunks;  // arrive in separate receives, all before the poll
    bool closed;                      // the controller shuts its side after the chunks
    ControlState after;
    const char* failure;  // nullptr when the poll succeeds
};

TEST(PollCommands, OnePoll) {
    // Turn stays within -2 to 2 and accel within -1 to 1, clamped after each command rather than
    // at the end of the poll. From {2, -1}, "al;bl;ar;" goes to {2, 0}, {2, -1}, {1, 0}; clamping
    // only the final sum would give {2, 0}. Four bytes before the terminator still reach the
    // command check, while a fifth fails on length, even if a terminator follows.
    const PollCase cases[] = {
        {"nothing sent", {0, 0}, {}, false, {0, 0}, nullptr},
        {"empty command", {0, 0}, {";"}, false, {0, 0}, nullptr},
        {"a", {0, 0}, {"a;"}, false, {0, 1}, nullptr},
        {"b", {0, 0}, {"b;"}, false, {0, -1}, nullptr},
        {"l", {0, 0}, {"l;"}, false, {1, 0}, nullptr},
        {"r", {0, 0}, {"r;"}, false, {-1, 0}, nullptr},
        {"al", {0, 0}, {"al;"}, false, {1, 1}, nullptr},
        {"ar", {0, 0}, {"ar;"}, false, {-1, 1}, nullptr},
        {"bl", {0, 0}, {"bl;"}, false, {1, -1}, nullptr},
        {"br", {0, 0}, {"br;"}, false, {-1, -1}, nullptr},
        {"commands step, never set", {-2, 1}, {"b;l;"}, false, {-1, 0}, nullptr},
        {"a three times in one poll", {0, 0}, {"a;a;a;"}, false, {0, 1}, nullptr},
        {"two l for a hard left", {0, 0}, {"l;l;"}, false, {2, 0}, nullptr},
        {"clamped at the top", {2, 1}, {"a;l;al;"}, false, {2, 1}, nullptr},
        {"clamped at the bottom", {-2, -1}, {"b;r;br;"}, false, {-2, -1}, nullptr},
        {"clamped per component", {2, -1}, {"al;bl;ar;"}, false, {1, 0}, nullptr},
        {"split over receives", {0, 0}, {"a", "l", ";a", "r;"}, false, {0, 1}, nullptr},
        {"space is part of a command", {0, 0}, {"a; al;"}, false, {0, 1}, "illegal command \" al\""},
        {"case matters", {0, 0}, {"A;"}, false, {0, 0}, "illegal command \"A\""},
        {"three letters", {0, 0}, {"alr;"}, false, {0, 0}, "illegal command \"alr\""},
        {"four bytes pass the length check", {0, 0}, {"abcd;"}, false, {0, 0}, "illegal command \"abcd\""},
        {"line end", {0, 0}, {"a;\n"}, false, {0, 1}, nullptr},
        {"five bytes", {0, 0}, {"abcde"}, false, {0, 0}, "bogus command exceeds max length"},
        {"five bytes then ;", {0, 0}, {"abcde;"}, false, {0, 0}, "bogus command exceeds max length"},
        {"five bytes over receives", {0, 0}, {"l;ab", "c", "de"}, false, {1, 0},
         "bogus command exceeds max length"},
        {"closed", {0, 0}, {}, true, {0, 0}, "EOF"},
        {"commands before the close keep their effect", {0, 0}, {"a;r;"}, true, {-1, 1}, "EOF"},
        {"unfinished command then closed", {0, 0}, {"a;b"}, true, {0, 1}, "EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeConnection connection;
        // Everything is queued before the single poll, so the cases with several chunks pass only
        // if one poll keeps receiving until the script has nothing more.
        for (const auto& chunk : c.chunks) connection.send(chunk);
        if (c.closed) connection.close();
        InputBuffer input(connection.receiver());
        ControlState control = c.before;
        const auto failure = pollFailure(input, control);
        if (c.failure) {
            EXPECT_EQ(failure, std::optional<std::string>(c.failure));
        } else {
            EXPECT_EQ(failure, std::nullopt);
        }
        // Checked for failing cases too, since commands ahead of the fault keep their effect.
        EXPECT_EQ(control.turn, c.after.turn);
        EXPECT_EQ(control.accel, c.after.accel);
    }
}

TEST(PollCommands, UnfinishedCommandWaitsForItsTerminator) {
    FakeConnection connection;
    InputBuffer input(connection.receiver());
    ControlState control;

    connection.send("a");
    EXPECT_EQ(pollFailure(input, control), std::nullopt);
    EXPECT_EQ(control.accel, 0);
    EXPECT_EQ(control.turn, 0);

    // The held "a" must survive an idle poll without being applied or dropped; otherwise the "l;"
    // below would not complete "al".
    EXPECT_EQ(pollFailure(input, control), std::nullopt);  // nothing new
    EXPECT_EQ(control.accel, 0);

    connection.send("l;");
    EXPECT_EQ(pollFailure(input, control), std::nullopt);
    EXPECT_EQ(control.accel, 1);
    EXPECT_EQ(control.turn, 1);
}

TEST(PollCommands, UnfinishedBytesJoinTheNextOnes) {
    // The length limit covers bytes held over from an earlier poll: "abc" passes alone, but "de"
    // makes five without a terminator. In the second case the "a" is applied at once and only the
    // newline waits, to become the start of the next command.
    const struct {
        const char* first;
        const char* later;
        const char* failure;
    } cases[] = {
        {"a", "a;", "illegal command \"aa\""},
        {"a;\n", "a;", "illegal command \"\na\""},
        {"ab", "cd;", "illegal command \"abcd\""},
        {"abc", "de", "bogus command exceeds max length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        FakeConnection connection;
        InputBuffer input(connection.receiver());
        ControlState control;
        connection.send(c.first);
        ASSERT_EQ(pollFailure(input, control), std::nullopt);
        connection.send(c.later);
        EXPECT_EQ(pollFailure(input, control), std::optional<std::string>(c.failure));
    }
}

TEST(PollCommands, EmptyCommandEndsThePollWithoutReadingOn) {
    FakeConnection connection;
    InputBuffer input(connection.receiver());
    ControlState control;
    // The first poll applies "al" and stops at the empty command, leaving "r;" in the buffer and
    // the close in the script.
    connection.send("al;;r;");
    connection.close();

    EXPECT_EQ(pollFailure(input, control), std::nullopt);
    EXPECT_EQ(control.accel, 1);
    EXPECT_EQ(control.turn, 1);
    EXPECT_FALSE(connection.drained());  // the close is still unread

    // The next poll takes the waiting r, then finds the close.
    EXPECT_EQ(pollFailure(input, control), std::optional<std::string>("EOF"));
    EXPECT_EQ(control.accel, 1);
    EXPECT_EQ(control.turn, 0);
}

TEST(PollCommands, EmptyCommandsEachEndOnePoll) {
    FakeConnection connection;
    InputBuffer input(connection.receiver());
    ControlState control;
    connection.send(";;l;;l;");
    // Polls one and two each use up a leading empty command. The third applies "l" and stops at
    // the empty command behind it, the fourth applies the last "l", and the fifth finds nothing.
    const int expectedTurn[] = {0, 0, 1, 2, 2};
    for (const int turn : expectedTurn) {
        ASSERT_EQ(pollFailure(input, control), std::nullopt);
        EXPECT_EQ(control.turn, turn);
    }
    EXPECT_TRUE(connection.drained());
}

TEST(PollCommands, NothingYetKeepsTheBufferForLaterPolls) {
    FakeConnection connection;
    InputBuffer input(connection.receiver());
    ControlState control;
    connection.send("b");
    connection.pause();
    connection.send("r;");

    // The poll must stop at the pause although "r;" is already queued behind it, so "b" stays
    // pending and accel is unchanged.
    EXPECT_EQ(pollFailure(input, control), std::nullopt);
    EXPECT_EQ(control.accel, 0);
    EXPECT_EQ(connection.receives, 2);  // the data, then nothing yet

    EXPECT_EQ(pollFailure(input, control), std::nullopt);
    EXPECT_EQ(control.accel, -1);
    EXPECT_EQ(control.turn, -1);
}

TEST(PollCommands, LargeArrivalIsReadInChunksWithoutLosingBytes) {
    // Three-byte commands do not divide the chunk size, so commands
    // straddle the receives; the last "al" shows the end of the stream.
    std::string stream;
    // Each pair cancels out: from {0, 0}, "ar" gives {-1, 1} and "bl" returns to {0, 0}. The
    // closing "al" therefore ends at {1, 1} only if the whole 6003-byte stream was parsed in
    // order.
    for (int i = 0; i < 1000; ++i) stream += "ar;bl;";
    stream += "al;";
    FakeConnection connection;
    connection.send(stream);
    InputBuffer input(connection.receiver());
    ControlState control;

    EXPECT_EQ(pollFailure(input, control), std::nullopt);
    EXPECT_EQ(control.accel, 1);
    EXPECT_EQ(control.turn, 1);
    EXPECT_TRUE(connection.drained());
    EXPECT_EQ(connection.largestCapacity, kReceiveChunk);
    // Every chunk but the last is full, then one receive finds nothing.
    EXPECT_EQ(connection.receives, static_cast<int>((stream.size() + kReceiveChunk - 1) / kReceiveChunk) + 1);
}

TEST(PollCommands, LargeArrivalWithAFaultDeepInside) {
    std::string stream;
    // The 1400 valid commands bring turn back to 0 before the faulty one, so the final check also
    // shows that "x" changed nothing.
    for (int i = 0; i < 700; ++i) stream += "l;r;";
    stream += "x;";
    FakeConnection connection;
    connection.send(stream);
    InputBuffer input(connection.receiver());
    ControlState control;
    EXPECT_EQ(pollFailure(input, control), std::optional<std::string>("illegal command \"x\""));
    EXPECT_EQ(control.turn, 0);
}

TEST(NextCommand, ReturnsTheBytesBeforeEachTerminator) {
    FakeConnection connection;
    connection.send("bl;x");
    connection.send("yz;;q");
    InputBuffer input(connection.receiver());
    EXPECT_EQ(input.nextCommand(), "bl");
    // The "x" from the first arrival joins "yz" from the second. "xyz" is no valid command, yet it
    // is returned as is: judging it is left to applyCommand.
    EXPECT_EQ(input.nextCommand(), "xyz");
    EXPECT_EQ(input.nextCommand(), "");  // the empty command
    EXPECT_EQ(input.nextCommand(), "");  // q is unfinished, nothing more yet
    connection.send(";");
    EXPECT_EQ(input.nextCommand(), "q");
}

TEST(ApplyCommand, RejectsEverythingElseAndLeavesTheControls) {
    for (const char* command : {"", "aa", "la", "rb", "L", "a ", "al\n", "abcd"}) {
        // Both components start away from zero, so a reset would show as well as a partly applied
        // command: acting on the "l" of "la" would move turn to 2.
        ControlState control{1, -1};
        EXPECT_FALSE(applyCommand(command, control)) << command;
        EXPECT_EQ(control.turn, 1);
        EXPECT_EQ(control.accel, -1);
    }
}

}  // namespace
