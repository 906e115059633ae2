#include "game/event_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Counts heap allocations, so a test can show that the queue stops allocating
// once its pool has grown.
namespace {
std::size_t allocationCount = 0;
}

// The replacements below are a matched pair over malloc and free; GCC sees
// the free inlined into code that called new and wrongly reports a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++allocationCount;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A straightforward persistent Braun tree with immutable shared nodes, written
// from the insertion and removal rules alone. The pooled queue must yield the
// same events in the same order for any sequence of operations.
struct RefNode;
using RefTree = std::shared_ptr<const RefNode>;
struct RefNode {
    Event event;
    RefTree left;
    RefTree right;
};

RefTree node(Event e, RefTree l, RefTree r) {
    return std::make_shared<const RefNode>(RefNode{e, std::move(l), std::move(r)});
}

RefTree refInsert(const RefTree& t, Event e) {
    if (!t) return node(e, nullptr, nullptr);
    if (t->event.due < e.due) return node(t->event, refInsert(t->right, e), t->left);
    return node(e, refInsert(t->right, t->event), t->left);
}

std::pair<Event, RefTree> refExtractLeftmost(const RefTree& t) {
    if (!t->left) return {t->event, nullptr};
    auto [z, rest] = refExtractLeftmost(t->left);
    return {z, node(t->event, t->right, rest)};
}

RefTree refSiftDown(Event z, const RefTree& p, const RefTree& q) {
    if (!p) return node(z, nullptr, nullptr);
    if (z.due <= p->event.due && (!q || z.due <= q->event.due)) return node(z, p, q);
    if (q && q->event.due < p->event.due)
        return node(q->event, p, refSiftDown(z, q->left, q->right));
    return node(p->event, refSiftDown(z, p->left, p->right), q);
}

std::pair<Event, RefTree> refRemove(const RefTree& t) {
    if (!t->left) return {t->event, nullptr};
    auto [z, rest] = refExtractLeftmost(t->left);
    return {t->event, refSiftDown(z, t->right, rest)};
}

std::size_t refSize(const RefTree& t) { return t ? 1 + refSize(t->left) + refSize(t->right) : 0; }

// Heap order and Braun shape of the reference tree, so the reference itself
// is held to the invariants it claims.
bool refWellFormed(const RefTree& t) {
    if (!t) return true;
    const std::size_t l = refSize(t->left);
    const std::size_t r = refSize(t->right);
    if (l != r && l != r + 1) return false;
    if (t->left && t->left->event.due < t->event.due) return false;
    if (t->right && t->right->event.due < t->event.due) return false;
    return refWellFormed(t->left) && refWellFormed(t->right);
}

Event ev(Time due, EventAction action) { return Event{due, action}; }

// The action doubles as a tag that tells apart events with equal due times.
constexpr EventAction kTags[] = {EventAction::StartRun,       EventAction::Telemetry,
                                 EventAction::OneShotTelemetry, EventAction::CommandPoll,
                                 EventAction::BehaviourStep,  EventAction::PhysicsStep,
                                 EventAction::TimeLimit};

std::vector<EventAction> drain(EventQueue& queue) {
    std::vector<EventAction> order;
    while (!queue.empty()) order.push_back(queue.removeEarliest().action);
    return order;
}

TEST(EventQueueTies, EqualDueTimesComeOutInTheOrderTheTreeRulesGive) {
    using A = EventAction;
    // Worked by hand from the rules. With four events the fourth inserted
    // comes out first and the first inserted second: neither FIFO nor LIFO.
    struct Case {
        std::string name;
        std::vector<A> inserted;
        std::vector<A> removed;
    };
    const std::vector<Case> cases = {
        {"two", {A::Telemetry, A::CommandPoll}, {A::CommandPoll, A::Telemetry}},
        {"three",
         {A::Telemetry, A::CommandPoll, A::BehaviourStep},
         {A::BehaviourStep, A::CommandPoll, A::Telemetry}},
        {"four",
         {A::Telemetry, A::CommandPoll, A::BehaviourStep, A::PhysicsStep},
         {A::PhysicsStep, A::Telemetry, A::CommandPoll, A::BehaviourStep}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventQueue queue;
        for (A a : c.inserted) queue.insert(ev(fromMillis(7), a));
        EXPECT_EQ(queue.size(), c.inserted.size());
        EXPECT_EQ(drain(queue), c.removed);
    }
}

TEST(EventQueueOrder, RemovesInDueOrderAndEarliestIsTheRoot) {
    EventQueue queue;
    const std::vector<Time> dues = {50, -3, 20, 20, 7, 1000, 0, 19, 21, -3, 8};
    for (std::size_t i = 0; i < dues.size(); ++i) queue.insert(ev(dues[i], kTags[i % 7]));
    std::multiset<Time> expected(dues.begin(), dues.end());
    while (!queue.empty()) {
        EXPECT_EQ(queue.earliest().due, *expected.begin());
        const Event removed = queue.removeEarliest();
        EXPECT_EQ(removed.due, *expected.begin());
        expected.erase(expected.begin());
        EXPECT_EQ(queue.size(), expected.size());
    }
    EXPECT_TRUE(expected.empty());
}

TEST(EventQueueClear, DropsEveryEventAndTheQueueWorksAfterwards) {
    EventQueue queue;
    for (int i = 0; i < 20; ++i) queue.insert(ev(i % 3, kTags[i % 7]));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);

    // Nothing of the dropped tree may leak into the new one.
    queue.insert(ev(5, EventAction::TimeLimit));
    queue.insert(ev(2, EventAction::Telemetry));
    queue.insert(ev(5, EventAction::PhysicsStep));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(drain(queue), (std::vector<EventAction>{EventAction::Telemetry,
                                                      EventAction::PhysicsStep,
                                                      EventAction::TimeLimit}));
}

// Random mixes of inserts, removals and clears with heavy ties, compared step
// by step with the reference tree. Small due ranges force ties; the wide one
// checks plain heap order on a deeper tree.
TEST(EventQueueAgainstReference, RandomOperationSequencesMatch) {
    struct Mix {
        Time dueRange;
        int insertWeight;  // out of 100; the rest are removals, with rare clears
        int clearPermille;
    };
    const std::vector<Mix> mixes = {{1, 60, 0}, {3, 55, 5}, {4, 70, 2}, {1000, 60, 3}};
    for (const Mix& mix : mixes) {
        for (unsigned seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE("range " + std::to_string(mix.dueRange) + " seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            std::uniform_int_distribution<Time> due(0, mix.dueRange - 1);
            std::uniform_int_distribution<int> tag(0, 6);
            std::uniform_int_distribution<int> percent(0, 99);
            std::uniform_int_distribution<int> permille(0, 999);

            EventQueue queue;
            RefTree ref;
            for (int step = 0; step < 600; ++step) {
                if (permille(rng) < mix.clearPermille) {
                    queue.clear();
                    ref = nullptr;
                } else if (percent(rng) < mix.insertWeight || !ref) {
                    const Event e = ev(due(rng), kTags[tag(rng)]);
                    queue.insert(e);
                    ref = refInsert(ref, e);
                } else {
                    const auto [expected, rest] = refRemove(ref);
                    ref = rest;
                    const Event got = queue.removeEarliest();
                    ASSERT_EQ(got.due, expected.due) << "step " << step;
                    ASSERT_EQ(got.action, expected.action) << "step " << step;
                }
                ASSERT_EQ(queue.size(), refSize(ref));
                ASSERT_EQ(queue.empty(), ref == nullptr);
                if (ref) {
                    ASSERT_EQ(queue.earliest().due, ref->event.due);
                    ASSERT_EQ(queue.earliest().action, ref->event.action);
                }
            }
            ASSERT_TRUE(refWellFormed(ref));
            while (ref) {
                const auto [expected, rest] = refRemove(ref);
                ref = rest;
                const Event got = queue.removeEarliest();
                ASSERT_EQ(got.due, expected.due);
                ASSERT_EQ(got.action, expected.action);
            }
            EXPECT_TRUE(queue.empty());
        }
    }
}

struct Ran {
    Time scheduled;
    EventAction action;
    bool operator==(const Ran&) const = default;
};

void PrintTo(const Ran& r, std::ostream* os) {
    *os << "{" << r.scheduled << ", " << static_cast<int>(r.action) << "}";
}

TEST(RunDueEvents, RunsOnlyEventsDueAtOrBeforeNow) {
    EventQueue queue;
    queue.insert(ev(30, EventAction::CommandPoll));
    queue.insert(ev(10, EventAction::Telemetry));
    queue.insert(ev(31, EventAction::TimeLimit));
    queue.insert(ev(20, EventAction::PhysicsStep));
    std::vector<Ran> ran;
    const auto record = [&](const Event& e) { ran.push_back({e.due, e.action}); };

    runDueEvents(queue, 9, record);
    EXPECT_TRUE(ran.empty());
    runDueEvents(queue, 30, record);
    EXPECT_EQ(ran, (std::vector<Ran>{{10, EventAction::Telemetry},
                                     {20, EventAction::PhysicsStep},
                                     {30, EventAction::CommandPoll}}));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.earliest().due, 31);
}

TEST(RunDueEvents, EventRemovedBeforeItsActionRuns) {
    EventQueue queue;
    queue.insert(ev(5, EventAction::TimeLimit));
    std::size_t sizeDuringAction = 99;
    runDueEvents(queue, 5, [&](const Event&) { sizeDuringAction = queue.size(); });
    EXPECT_EQ(sizeDuringAction, 0u);
}

TEST(RunDueEvents, AlreadyDueInsertRunsInTheSameCallAfterEarlierOnes) {
    EventQueue queue;
    queue.insert(ev(10, EventAction::Telemetry));
    queue.insert(ev(40, EventAction::CommandPoll));
    queue.insert(ev(48, EventAction::BehaviourStep));
    queue.insert(ev(60, EventAction::TimeLimit));
    std::vector<Ran> ran;
    runDueEvents(queue, 50, [&](const Event& e) {
        ran.push_back({e.due, e.action});
        // Due at 45, before the clock reading 50 but after the 40 one.
        if (e.action == EventAction::Telemetry) queue.insert(ev(45, EventAction::OneShotTelemetry));
        // Due exactly at the clock reading: still runs in this call.
        if (e.action == EventAction::CommandPoll) queue.insert(ev(50, EventAction::PhysicsStep));
        // Not due yet: waits.
        if (e.action == EventAction::BehaviourStep) queue.insert(ev(51, EventAction::StartRun));
    });
    EXPECT_EQ(ran, (std::vector<Ran>{{10, EventAction::Telemetry},
                                     {40, EventAction::CommandPoll},
                                     {45, EventAction::OneShotTelemetry},
                                     {48, EventAction::BehaviourStep},
                                     {50, EventAction::PhysicsStep}}));
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.earliest().due, 51);
}

TEST(RunDueEvents, ClearInsideAnActionStopsTheStep) {
    EventQueue queue;
    queue.insert(ev(1, EventAction::TimeLimit));
    queue.insert(ev(2, EventAction::PhysicsStep));
    queue.insert(ev(3, EventAction::Telemetry));
    std::vector<EventAction> ran;
    runDueEvents(queue, 100, [&](const Event& e) {
        ran.push_back(e.action);
        if (e.action == EventAction::TimeLimit) queue.clear();
    });
    EXPECT_EQ(ran, std::vector<EventAction>{EventAction::TimeLimit});
    EXPECT_TRUE(queue.empty());
}

// A recurring 10 ms event whose process stalls: the one call after the stall
// catches up on the grid, each run seeing its own scheduled time.
TEST(RunDueEvents, StallCatchesUpOnTheGrid) {
    struct Case {
        Time now;
        std::size_t runs;
    };
    const std::vector<Case> cases = {
        {fromMillis(95), 9}, {fromMillis(100), 10}, {fromMillis(100) - 1, 9}, {fromMillis(9), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        EventQueue queue;
        queue.insert(ev(fromMillis(10), EventAction::PhysicsStep));
        std::vector<Time> scheduled;
        runDueEvents(queue, c.now, [&](const Event& e) {
            scheduled.push_back(e.due);
            queue.insert(ev(e.due + fromMillis(10), e.action));
        });
        ASSERT_EQ(scheduled.size(), c.runs);
        for (std::size_t i = 0; i < scheduled.size(); ++i)
            EXPECT_EQ(scheduled[i], fromMillis(10) * static_cast<Time>(i + 1));
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue.earliest().due, fromMillis(10) * static_cast<Time>(c.runs + 1));
    }
}

// One run as the run sequence queues it: the start event inserts the five
// events of the schedule in a fixed order, and every recurring one re-queues
// itself at its scheduled time plus its period. The ties between them are
// decided by the tree alone.
class RunSchedule {
public:
    RunSchedule(Time t0, Time timeLimit, bool limitEndsRun)
        : t0_(t0), timeLimit_(timeLimit), limitEndsRun_(limitEndsRun) {
        queue_.insert(ev(t0, EventAction::StartRun));
    }

    // Advances the clock in 1 ms steps, one event step per reading.
    void runUntil(Time end) {
        for (Time now = t0_; now <= end; now += fromMillis(1))
            runDueEvents(queue_, now, [this](const Event& e) { dispatch(e); });
    }

    // The actions run at `at` run time, in order.
    std::vector<EventAction> ranAt(Time at) const {
        std::vector<EventAction> order;
        for (const Ran& r : log_)
            if (r.scheduled == t0_ + at) order.push_back(r.action);
        return order;
    }

    const std::vector<Ran>& log() const { return log_; }

private:
    void dispatch(const Event& e) {
        log_.push_back({e.due, e.action});
        switch (e.action) {
            case EventAction::StartRun:
                queue_.insert(ev(e.due, EventAction::Telemetry));
                queue_.insert(ev(e.due + fromMillis(50), EventAction::CommandPoll));
                queue_.insert(ev(e.due + fromMillis(10), EventAction::BehaviourStep));
                queue_.insert(ev(e.due + fromMillis(10), EventAction::PhysicsStep));
                queue_.insert(ev(e.due + timeLimit_, EventAction::TimeLimit));
                break;
            case EventAction::Telemetry:
                queue_.insert(ev(e.due + fromMillis(100), e.action));
                break;
            case EventAction::CommandPoll:
            case EventAction::BehaviourStep:
                queue_.insert(ev(e.due + fromMillis(50), e.action));
                break;
            case EventAction::PhysicsStep:
                queue_.insert(ev(e.due + fromMillis(10), e.action));
                break;
            case EventAction::TimeLimit:
                if (limitEndsRun_) queue_.clear();
                break;
            case EventAction::OneShotTelemetry:
                break;
        }
    }

    EventQueue queue_;
    Time t0_;
    Time timeLimit_;
    bool limitEndsRun_;
    std::vector<Ran> log_;
};

TEST(RunScheduleOrder, SimultaneousEventsFollowTheTreeRules) {
    using A = EventAction;
    struct Case {
        std::string name;
        Time timeLimit;
        bool limitEndsRun;
        Time at;
        std::vector<A> order;
    };
    const std::vector<Case> cases = {
        {"start", fromMillis(1000), true, 0, {A::StartRun, A::Telemetry}},
        {"10 ms", fromMillis(1000), true, fromMillis(10), {A::PhysicsStep, A::BehaviourStep}},
        {"60 ms", fromMillis(1000), true, fromMillis(60), {A::BehaviourStep, A::PhysicsStep}},
        {"100 ms",
         fromMillis(1000),
         true,
         fromMillis(100),
         {A::PhysicsStep, A::Telemetry, A::CommandPoll}},
        // Left in place, the time limit shows where the command poll stands.
        {"300 ms limit kept",
         fromMillis(300),
         false,
         fromMillis(300),
         {A::PhysicsStep, A::Telemetry, A::TimeLimit, A::CommandPoll}},
        // Ending the run clears the queue before the command poll runs.
        {"300 ms limit ends run",
         fromMillis(300),
         true,
         fromMillis(300),
         {A::PhysicsStep, A::Telemetry, A::TimeLimit}},
        {"zero limit", 0, true, 0, {A::StartRun, A::TimeLimit}},
    };
    const Time t0 = fromSeconds(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSchedule run(t0, c.timeLimit, c.limitEndsRun);
        run.runUntil(t0 + fromMillis(400));
        EXPECT_EQ(run.ranAt(c.at), c.order);
    }
}

TEST(RunScheduleOrder, NegativeLimitEndsTheRunBeforeAnyTelemetry) {
    const Time t0 = fromSeconds(1);
    RunSchedule run(t0, fromMillis(-500), true);
    run.runUntil(t0 + fromMillis(200));
    EXPECT_EQ(run.log(), (std::vector<Ran>{{t0, EventAction::StartRun},
                                           {t0 - fromMillis(500), EventAction::TimeLimit}}));
}

// Runs of the schedule above, each ended by a clear and a new start event,
// reuse the pool: after a short first run, even longer runs allocate
// nothing, since the pool only ever holds the handful of pending events.
TEST(EventQueuePool, SteadyRunsDoNotAllocate) {
    EventQueue queue;
    const auto playRun = [&queue](Time t0, Time timeLimit) {
        queue.clear();
        queue.insert(ev(t0, EventAction::StartRun));
        for (Time now = t0; now <= t0 + timeLimit; now += fromMillis(1)) {
            runDueEvents(queue, now, [&queue, timeLimit](const Event& e) {
                switch (e.action) {
                    case EventAction::StartRun:
                        queue.insert(ev(e.due, EventAction::Telemetry));
                        queue.insert(ev(e.due + fromMillis(50), EventAction::CommandPoll));
                        queue.insert(ev(e.due + fromMillis(10), EventAction::BehaviourStep));
                        queue.insert(ev(e.due + fromMillis(10), EventAction::PhysicsStep));
                        queue.insert(ev(e.due + timeLimit, EventAction::TimeLimit));
                        break;
                    case EventAction::Telemetry:
                        queue.insert(ev(e.due + fromMillis(100), e.action));
                        break;
                    case EventAction::CommandPoll:
                    case EventAction::BehaviourStep:
                        queue.insert(ev(e.due + fromMillis(50), e.action));
                        break;
                    case EventAction::PhysicsStep:
                        queue.insert(ev(e.due + fromMillis(10), e.action));
                        // A bounce now and then adds a one-shot telemetry event.
                        if (e.due % fromMillis(70) == 0)
                            queue.insert(ev(e.due, EventAction::OneShotTelemetry));
                        break;
                    case EventAction::TimeLimit:
                        queue.clear();
                        break;
                    case EventAction::OneShotTelemetry:
                        break;
                }
            });
        }
    };
    playRun(fromSeconds(1), fromMillis(300));
    const std::size_t afterFirstRun = allocationCount;
    for (int run = 2; run <= 4; ++run) playRun(fromSeconds(10 * run), fromSeconds(3));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(allocationCount, afterFirstRun);
}

}  // namespace
