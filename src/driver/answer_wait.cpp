/*
 * Bounds how long a lockstep game waits on its controller, in both directions. The receive side
 * keeps the start time of the awaited message across calls and shortens the socket's time-out to
 * what is left; the send side sets one time-out up front and takes a short send as a controller
 * that does not read.
 */
#include "driver/answer_wait.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "driver/controller_link.h"

AnswerWait::AnswerWait(int connFd, Time patience) : connFd_(connFd), patience_(patience) {}

std::string patienceLine(const TelemetryMark& awaited, Time patience) {
    return "lockstep: no answer to T " + std::to_string(toMillis(awaited.elapsed)) + " of run " +
           std::to_string(awaited.run) + " within the patience of " + std::to_string(toMillis(patience)) +
           " ms\n";
}

// The common case, one receive per answer, costs one system call: the
// time-out stays at the whole patience while every answer comes in one
// piece.
Received AnswerWait::operator()(const TelemetryMark& awaited, char* into, std::size_t capacity) {
    const Time now = wall_.now();
    // A repeated call for the same message keeps its start, so the pieces of an answer share one
    // patience.
    if (!waiting_ || awaited.due != current_.due || awaited.run != current_.run) {
        current_ = awaited;
        startedAt_ = now;
        waiting_ = true;
    }
    const Time left = startedAt_ + patience_ - now;
    if (left > 0) {
        // Less than a millisecond used counts as none: with a patience of 1000 ms, 0.4 ms used
        // keeps 1000 ms, while 300 ms used sets 700 ms.
        setTimeout(left > patience_ - fromMillis(1) ? patience_ : left);
        const Received received = receiveWaiting(connFd_, into, capacity);
        // Data or the end of the stream is returned even when it arrives past the deadline.
        if (received.status != ReceiveStatus::NothingYet || wall_.now() < startedAt_ + patience_) return received;
    }
    std::fputs(patienceLine(awaited, patience_).c_str(), stderr);
    std::fflush(stdout);
    close(connFd_);
    std::exit(1);
}

void AnswerWait::setTimeout(Time timeout) {
    if (timeout == timeoutSet_) return;
    setSocketTimeout(connFd_, SO_RCVTIMEO, timeout);
    timeoutSet_ = timeout;
}

PatientSender::PatientSender(int connFd, Time patience) : connFd_(connFd), patience_(patience) {
    setSocketTimeout(connFd_, SO_SNDTIMEO, patience_);
}

std::string unreadLine(Time patience) {
    return "lockstep: the controller read nothing of the server's messages within the patience of " +
           std::to_string(toMillis(patience)) + " ms\n";
}

void PatientSender::operator()(const char* bytes, std::size_t count) const {
    if (sendAllWithin(connFd_, bytes, count)) return;
    std::fputs(unreadLine(patience_).c_str(), stderr);
    std::fflush(stdout);
    close(connFd_);
    std::exit(1);
}
