// The byte counting of terminal sessions on a manual clock: the cut before an
// incomplete character, the coalescing of reads into flushes, the replay
// buffer's trim, and the steps that end a shell.
#include "terminal/pty_pump.h"

#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorval {
namespace {

using namespace std::chrono_literals;

// Checks the byte and time rules of a terminal session without a shell or a real wait.
// pty_complete_cut tells how many leading bytes can go out without splitting a UTF-8 character,
// and the coalescer tests show that cut at work on gathered reads. PtyReplay is checked for the
// newest bytes it keeps, and PtyLifetime for the step it gives at each moment after the output
// ended. Time moves only when a test advances the manual clock, and the test must then run the
// deadline or ask for the step itself.
struct PtyCutCase {
    char const* name;
    std::string bytes;
    // Count of leading bytes that may go out now; the rest waits for more input.
    std::size_t cut;
};

class PtyCompleteCut : public ::testing::TestWithParam<PtyCutCase> {};

TEST_P(PtyCompleteCut, HoldsBackOnlyAnIncompleteLastCharacter)
{
    EXPECT_EQ(pty_complete_cut(GetParam().bytes), GetParam().cut);
}

// In "a\xE2\x82" the lead byte announces three bytes and two have come, so the cut is 1. Bytes
// that no later read could complete are not held: three lone continuations give 3, and the invalid
// lead \xF8 passes as well.
INSTANTIATE_TEST_SUITE_P(Table, PtyCompleteCut,
    ::testing::Values(PtyCutCase { "empty", "", 0 }, PtyCutCase { "ascii", "ab", 2 },
        PtyCutCase { "lone_lead_of_three", "a\xE2", 1 }, PtyCutCase { "two_of_three", "a\xE2\x82", 1 },
        PtyCutCase { "three_of_three", "a\xE2\x82\xAC", 4 }, PtyCutCase { "three_of_four", "\xF0\x9D\x84", 0 },
        PtyCutCase { "four_of_four", "\xF0\x9D\x84\x9E", 4 }, PtyCutCase { "two_of_two", "x\xC3\xA9", 3 },
        PtyCutCase { "only_continuations", "\x80\x80\x80", 3 }, PtyCutCase { "invalid_lead", "ab\xF8", 3 },
        PtyCutCase { "lead_beyond_three_back", "\xF0\x9D\x84\x9E\x80\x80\x80", 7 }),
    [](auto const& info) { return std::string(info.param.name); });

// Drives a coalescer on a manual clock and keeps what it flushed.
struct PtyCoalescerRig {
    rt::ManualClock clock;
    std::vector<std::string> flushes;
    // The callback holds this rig's address, so a copied or moved rig would still flush into the
    // old one.
    PtyCoalescer coalescer { [this](std::string_view bytes) { flushes.emplace_back(bytes); } };

    void chunk(std::string const& bytes) { coalescer.on_chunk(bytes, clock.now()); }
    // Moves the clock on by `by` and runs the deadline when it has come.
    void pass(std::chrono::milliseconds by)
    {
        clock.advance(by);
        // No deadline means nothing is waiting. At most one deadline runs per call, however far
        // the clock moved, so tests that look at two windows call pass() more than once.
        if (auto const due = coalescer.deadline(); due && *due <= clock.now())
            coalescer.on_deadline(clock.now());
    }
};

TEST(PtyCoalescer, ReadsWithinTheWindowBecomeOneFlushAtItsEnd)
{
    PtyCoalescerRig rig;
    // The reads come at 0, 1 and 2 ms and the loop leaves the clock at 3 ms. The window of 4 ms
    // counts from the first read, so the next millisecond flushes all six bytes.
    for (int i = 0; i < 3; ++i) {
        rig.chunk("ab");
        rig.pass(1ms);
    }
    // The later reads did not move the deadline set by the first.
    EXPECT_TRUE(rig.flushes.empty());
    rig.pass(1ms);
    EXPECT_EQ(rig.flushes, std::vector<std::string> { "ababab" });
    EXPECT_FALSE(rig.coalescer.deadline());
}

TEST(PtyCoalescer, FourKilobytesFlushAtOnceUpToTheLastCompleteCharacter)
{
    PtyCoalescerRig rig;
    // 4094 + 2 = 4096 bytes reach the limit without any time passing; the two bytes of the
    // unfinished character stay pending.
    rig.chunk(std::string(4094, 'a') + "\xE2\x82");
    ASSERT_EQ(rig.flushes.size(), 1u);
    EXPECT_EQ(rig.flushes[0].size(), 4094u);
    EXPECT_EQ(rig.coalescer.pending(), 2u);
    rig.pass(1ms);
    rig.chunk("\xAC");
    rig.pass(3ms);
    EXPECT_EQ(rig.flushes.back(), "\xE2\x82\xAC");
}

TEST(PtyCoalescer, ACharacterSplitOverTwoReadsComesWhole)
{
    PtyCoalescerRig rig;
    // Cut now, this would give "x" alone; the rest arrives at 1 ms, before the window ends at 4
    // ms.
    rig.chunk("x\xE2");
    rig.pass(1ms);
    rig.chunk("\x82\xAC");
    rig.pass(3ms);
    EXPECT_EQ(rig.flushes, std::vector<std::string> { "x\xE2\x82\xAC" });
}

TEST(PtyCoalescer, ALoneLeadByteWaitsTwoWindowsThenGoesOut)
{
    PtyCoalescerRig rig;
    rig.chunk("\xE2");
    // At 4 ms the cut is 0, so nothing goes out and a second window starts. With no new byte by 8
    // ms the lead goes out as it is, or it would wait forever.
    rig.pass(4ms);
    EXPECT_TRUE(rig.flushes.empty());
    rig.pass(3ms);
    EXPECT_TRUE(rig.flushes.empty());
    rig.pass(1ms);
    EXPECT_EQ(rig.flushes, std::vector<std::string> { "\xE2" });
}

TEST(PtyCoalescer, HeldBackBytesJoinedByMoreAreCutAgain)
{
    PtyCoalescerRig rig;
    rig.chunk("ab\xF0\x9D");
    // "ab" leaves at 4 ms and two bytes stay. The third joins them, so at 8 ms three of four bytes
    // are held again; the fourth completes the character, which leaves at 12 ms.
    rig.pass(4ms);
    EXPECT_EQ(rig.flushes, std::vector<std::string> { "ab" });
    rig.chunk("\x84");
    rig.pass(4ms);
    // Something came since the last cut, so the cut holds back again.
    EXPECT_EQ(rig.flushes.size(), 1u);
    rig.chunk("\x9E");
    rig.pass(4ms);
    EXPECT_EQ(rig.flushes.back(), "\xF0\x9D\x84\x9E");
}

TEST(PtyCoalescer, TheEndFlushesEverythingStillPending)
{
    PtyCoalescerRig rig;
    rig.chunk("tail\xE2");
    // Nothing can follow to complete the character, so the end flushes without a cut.
    rig.coalescer.on_end();
    EXPECT_EQ(rig.flushes, std::vector<std::string> { "tail\xE2" });
    EXPECT_FALSE(rig.coalescer.deadline());
}

TEST(PtyReplay, KeepsTheNewestBytesFromACharacterBoundary)
{
    PtyReplay replay;
    // Filling the buffer exactly drops nothing; the trim starts with the next byte.
    replay.append(std::string(kPtyReplayBytes, 'a'));
    EXPECT_EQ(replay.bytes().size(), kPtyReplayBytes);
    replay.append("b");
    EXPECT_EQ(replay.bytes().size(), kPtyReplayBytes);
    EXPECT_EQ(replay.bytes().back(), 'b');

    // One more character of two bytes: the cut would leave its second byte first.
    PtyReplay mixed;
    // Exactly full with 2 + (kPtyReplayBytes - 2) bytes. The "z" pushes out \xC3, and \xA9 must go
    // with it, which leaves one byte less than the limit.
    mixed.append(std::string("\xC3\xA9") + std::string(kPtyReplayBytes - 2, 'a'));
    mixed.append("z");
    EXPECT_EQ(mixed.bytes().size(), kPtyReplayBytes - 1);
    EXPECT_EQ(mixed.bytes().front(), 'a');

    // Many trims keep the window right.
    PtyReplay flood;
    std::string all;
    for (int i = 0; i < 200; ++i) {
        // Neighbouring parts differ in their letter, so a window that is off by even one byte
        // shows where the parts meet.
        std::string const part(4099, static_cast<char>('a' + i % 26));
        flood.append(part);
        all += part;
    }
    // The 200 parts make 819,800 bytes, which must be at least kPtyReplayBytes, or substr would
    // throw.
    EXPECT_EQ(flood.bytes(), std::string_view(all).substr(all.size() - kPtyReplayBytes));
}

struct PtyLifetimeCase {
    char const* name;
    bool killed;          // SIGHUP went out at the end of the output
    bool stopping;        // the program is ending
    // The times must not decrease within a case, since the test advances the clock by the
    // difference between neighbours.
    std::vector<std::pair<std::chrono::milliseconds, PtyEndStep>> steps; // (time after the end, step)
};

class PtyLifetimeSteps : public ::testing::TestWithParam<PtyLifetimeCase> {};

TEST_P(PtyLifetimeSteps, EndTheShellOnTime)
{
    auto const& c = GetParam();
    rt::ManualClock clock;
    auto const ended = clock.now();
    PtyLifetime life(ended, PtyEndTimes { .hangup_grace = 1s, .linger = 5s, .reap_limit = 5s });
    // With the hangup already sent at the end of the output, the linger is skipped and the grace
    // before the kill counts from there.
    if (c.killed)
        life.hung_up(ended);
    auto at = 0ms;
    for (auto const& [when, expected] : c.steps) {
        // Times of 0, 4999 and 5000 ms advance the clock by 0, 4999 and 1 ms. The same PtyLifetime
        // serves the whole row, so each step builds on those before it.
        clock.advance(when - at);
        at = when;
        EXPECT_EQ(life.step(clock.now(), c.stopping), expected) << "at " << when.count() << " ms";
    }
}

// The limits add up: 5 s of linger give Hangup at 5000 ms, 1 s of grace gives Kill at 6000 ms, and
// 5 s for reaping give GiveUp at 11000 ms. One millisecond earlier the answer is still Wait. A
// program that is ending hangs up at 0 ms and kills at 1000 ms.
INSTANTIATE_TEST_SUITE_P(Table, PtyLifetimeSteps,
    ::testing::Values(
        PtyLifetimeCase { "lingering_shell", false, false,
            { { 0ms, PtyEndStep::Wait }, { 4999ms, PtyEndStep::Wait }, { 5000ms, PtyEndStep::Hangup },
                { 5999ms, PtyEndStep::Wait }, { 6000ms, PtyEndStep::Kill }, { 10999ms, PtyEndStep::Wait },
                { 11000ms, PtyEndStep::GiveUp } } },
        PtyLifetimeCase { "killed_shell", true, false,
            { { 0ms, PtyEndStep::Wait }, { 999ms, PtyEndStep::Wait }, { 1000ms, PtyEndStep::Kill } } },
        PtyLifetimeCase { "program_ending", false, true,
            { { 0ms, PtyEndStep::Hangup }, { 500ms, PtyEndStep::Wait }, { 1000ms, PtyEndStep::Kill } } }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(PtyLifetime, NextCheckIsTheNextStepsTime)
{
    rt::ManualClock clock;
    auto const ended = clock.now();
    PtyLifetime life(ended, PtyEndTimes { .hangup_grace = 1s, .linger = 5s, .reap_limit = 5s });
    EXPECT_EQ(life.next_check(), ended + 5s);
    clock.advance(5s);
    // The call also records that the hangup is due now, which moves the next check on by the
    // grace: 5 s + 1 s = 6 s after the end.
    ASSERT_EQ(life.step(clock.now(), false), PtyEndStep::Hangup);
    EXPECT_EQ(life.next_check(), ended + 6s);
}

} // namespace
} // namespace quorval
