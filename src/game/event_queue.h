#pragma once
// The one event queue of the process: a min-priority queue on due time held
// as a Braun tree (heap order; every left subtree holds as many events as the
// right one or one more). Ties come out in the order the tree's insertion and
// removal rules give: two equal due times inserted into an empty queue come
// out newest first. Nodes live in a pool that is reused, so a running game
// does not allocate. O(log n) per operation.

#include <cstdint>
#include <vector>

#include "base/time.h"

// What an event does; the run sequence gives each its meaning.
enum class EventAction : std::uint8_t {
    StartRun,
    Telemetry,          // every 100 ms
    OneShotTelemetry,   // once, right after a bounce
    CommandPoll,        // every 50 ms
    BehaviourStep,      // every 50 ms
    PhysicsStep,        // every 10 ms
    TimeLimit,          // once
};

struct Event {
    Time due = 0;  // every action receives this as its scheduled time
    EventAction action = EventAction::StartRun;
};

class EventQueue {
public:
    void insert(Event event);
    bool empty() const { return root_ == kNone; }
    std::size_t size() const { return size_; }
    // The earliest event; the queue must not be empty.
    const Event& earliest() const { return nodes_[root_].event; }
    // Removes and returns the earliest event; the queue must not be empty.
    Event removeEarliest();
    // Drops every pending event at once.
    void clear();

private:
    using Index = std::int32_t;
    static constexpr Index kNone = -1;
    struct Node {
        Event event;
        Index left = kNone;
        Index right = kNone;
    };

    // The tree is persistent in form: every operation describes the new tree
    // as fresh nodes built from the old ones. Because the queue holds the only
    // reference to its tree, a node that the new tree replaces is overwritten
    // in place, and a node that it drops goes back to the free list.
    Index newNode(Event event, Index left, Index right);
    void freeNode(Index node);
    // Each returns the root of the new tree.
    Index insertInto(Index tree, Event event);
    // Takes the leftmost event out of the non-empty `tree`; `rest` receives
    // the tree without it (empty when `tree` was a single node).
    Event extractLeftmost(Index tree, Index& rest);
    // Builds the node (event, left, right) with heap order restored, reusing
    // `slot` (a node the result replaces) for its root.
    Index siftDown(Index slot, Event event, Index left, Index right);

    std::vector<Node> nodes_;
    std::vector<Index> freeList_;
    Index root_ = kNone;
    std::size_t size_ = 0;
};

// The event step: runs every event due at or before `now`, earliest first,
// each removed before its action runs. An action may insert events (ones
// already due run in this same call) or clear the queue.
template <class Dispatch>
void runDueEvents(EventQueue& queue, Time now, Dispatch&& dispatch) {
    while (!queue.empty() && queue.earliest().due <= now) {
        const Event event = queue.removeEarliest();
        dispatch(event);
    }
}
