#include "viewer/idle_pacing.h"

#include <algorithm>

#include "game/text_loop.h"

Time idleSleep(const EventQueue& queue, Time now, Time lastRedisplay) {
    // The first clock time at which more than kRedisplayInterval has passed.
    const Time nextRedisplay = lastRedisplay + kRedisplayInterval + 1;
    Time sleep = std::min(kIdleSleepCap, nextRedisplay - now);
    if (!queue.empty()) {
        const Time remaining = queue.earliest().due - now;
        if (remaining <= kSleepThreshold) return 0;
        sleep = std::min(sleep, remaining);
    }
    return std::max<Time>(sleep, 0);
}
