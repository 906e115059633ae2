#pragma once
// The lockstep waiter of the servers: a receive on the controller's
// connection that waits for the answer to a telemetry message, with a
// patience of wall time per message. Past it the game is over: one error
// line on standard error names the message waited for, the connection is
// closed, the process ends with status 1. The same patience bounds each
// send to a controller that does not read.

#include <cstddef>
#include <string>

#include "base/time.h"
#include "driver/system_clock.h"
#include "game/lockstep.h"

class AnswerWait {
public:
    AnswerWait(int connFd, Time patience);

    // Lockstep's Waiter: one receive that waits until bytes, the end of the
    // stream or an error arrive (an error ends the process as a receive
    // failure does in real time), or ends the process once `awaited` has
    // been waited for `patience` in all.
    Received operator()(const TelemetryMark& awaited, char* into, std::size_t capacity);

private:
    // Sets the receive time-out of the connection, when it changes.
    void setTimeout(Time timeout);

    int connFd_;
    Time patience_;
    SystemClock wall_;
    TelemetryMark current_;  // the message whose wait began at startedAt_
    Time startedAt_ = 0;
    bool waiting_ = false;
    Time timeoutSet_ = -1;
};

// "lockstep: no answer to T <ms> of run <n> within the patience of <ms> ms\n".
std::string patienceLine(const TelemetryMark& awaited, Time patience);

// The lockstep server's output sink: every piece the output buffer flushes
// (at most its capacity) must be taken by the system within the patience;
// a controller that does not read makes it wait longer, and then the game
// is over as for a missing answer (the line below on standard error, the
// connection closed, status 1).
class PatientSender {
public:
    PatientSender(int connFd, Time patience);  // sets the connection's send time-out
    void operator()(const char* bytes, std::size_t count) const;

private:
    int connFd_;
    Time patience_;
};

// "lockstep: the controller read nothing of the server's messages within
// the patience of <ms> ms\n".
std::string unreadLine(Time patience);
