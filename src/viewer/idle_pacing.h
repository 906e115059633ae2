#pragma once
// How the -v window's idle callback paces the game. GLUT calls the idle
// callback again as soon as it returns, so without a pause it would spin a
// whole core. The callback sleeps instead, the way the text-mode loop does:
// never while the next event is 5 ms or less away (it steps again and again
// then, so no event starts late by a sleep's granularity), otherwise until
// the next event is due, the next frame request is due, or 10 ms have
// passed, whichever comes first. The cap keeps key presses and exposures
// answered within 10 ms while the queue is empty after the last run.

#include "base/time.h"
#include "game/event_queue.h"

// Frame requests are more than this far apart (the callback requests one
// when strictly more has passed since the last request).
constexpr Time kRedisplayInterval = fromMillis(100);
// The longest single sleep of the idle callback.
constexpr Time kIdleSleepCap = fromMillis(10);

// How long the idle callback sleeps before it steps the game at clock time
// `now`, given the time of the last frame request: 0 to step at once,
// otherwise at most kIdleSleepCap. Never later than the next event's due
// time, nor than the first time a frame request is due.
Time idleSleep(const EventQueue& queue, Time now, Time lastRedisplay);
