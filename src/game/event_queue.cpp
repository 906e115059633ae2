#include "game/event_queue.h"

// Indices, not references, are held across the recursive calls: newNode may
// grow the pool and move every node.

void EventQueue::insert(Event event) {
    root_ = insertInto(root_, event);
    ++size_;
}

Event EventQueue::removeEarliest() {
    const Index root = root_;
    const Event earliest = nodes_[root].event;
    const Index left = nodes_[root].left;
    const Index right = nodes_[root].right;
    if (left == kNone) {
        // A Braun tree whose left subtree is empty has an empty right one too.
        freeNode(root);
        root_ = kNone;
    } else {
        Index leftRest = kNone;
        const Event leftmost = extractLeftmost(left, leftRest);
        root_ = siftDown(root, leftmost, right, leftRest);
    }
    --size_;
    return earliest;
}

void EventQueue::clear() {
    // Keeps the capacity of both vectors, so refilling does not allocate.
    nodes_.clear();
    freeList_.clear();
    root_ = kNone;
    size_ = 0;
}

EventQueue::Index EventQueue::newNode(Event event, Index left, Index right) {
    if (!freeList_.empty()) {
        const Index node = freeList_.back();
        freeList_.pop_back();
        nodes_[node] = Node{event, left, right};
        return node;
    }
    nodes_.push_back(Node{event, left, right});
    return static_cast<Index>(nodes_.size() - 1);
}

void EventQueue::freeNode(Index node) { freeList_.push_back(node); }

// node(y, l, r) becomes node(min, insert(max into r), l): the subtrees swap
// sides at every level. On equal due times the new event takes y's place.
EventQueue::Index EventQueue::insertInto(Index tree, Event event) {
    if (tree == kNone) return newNode(event, kNone, kNone);
    const Event resident = nodes_[tree].event;
    const Index left = nodes_[tree].left;
    const Index right = nodes_[tree].right;
    const bool residentFirst = resident.due < event.due;
    const Event top = residentFirst ? resident : event;
    const Event down = residentFirst ? event : resident;
    const Index newLeft = insertInto(right, down);
    nodes_[tree] = Node{top, newLeft, left};
    return tree;
}

// node(a, b, c) yields a when b is empty; otherwise the leftmost event of b,
// leaving node(a, c, b without it).
Event EventQueue::extractLeftmost(Index tree, Index& rest) {
    const Event own = nodes_[tree].event;
    const Index left = nodes_[tree].left;
    const Index right = nodes_[tree].right;
    if (left == kNone) {
        freeNode(tree);
        rest = kNone;
        return own;
    }
    Index leftRest = kNone;
    const Event leftmost = extractLeftmost(left, leftRest);
    nodes_[tree].left = right;
    nodes_[tree].right = leftRest;
    rest = tree;
    return leftmost;
}

// The event stays on top unless a subtree root is due strictly earlier; the
// right root rises only when strictly earlier than the left one.
EventQueue::Index EventQueue::siftDown(Index slot, Event event, Index left, Index right) {
    if (left == kNone) {
        nodes_[slot] = Node{event, kNone, kNone};
        return slot;
    }
    const Event leftTop = nodes_[left].event;
    if (event.due <= leftTop.due && (right == kNone || event.due <= nodes_[right].event.due)) {
        nodes_[slot] = Node{event, left, right};
        return slot;
    }
    if (right != kNone && nodes_[right].event.due < leftTop.due) {
        const Event rightTop = nodes_[right].event;
        const Index below = siftDown(right, event, nodes_[right].left, nodes_[right].right);
        nodes_[slot] = Node{rightTop, left, below};
        return slot;
    }
    const Index below = siftDown(left, event, nodes_[left].left, nodes_[left].right);
    nodes_[slot] = Node{leftTop, below, right};
    return slot;
}
