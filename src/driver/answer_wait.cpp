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
    if (!waiting_ || awaited.due != current_.due || awaited.run != current_.run) {
        current_ = awaited;
        startedAt_ = now;
        waiting_ = true;
    }
    const Time left = startedAt_ + patience_ - now;
    if (left > 0) {
        setTimeout(left > patience_ - fromMillis(1) ? patience_ : left);
        const Received received = receiveWaiting(connFd_, into, capacity);
        if (received.status != ReceiveStatus::NothingYet || wall_.now() < startedAt_ + patience_) return received;
    }
    std::fputs(patienceLine(awaited, patience_).c_str(), stderr);
    std::fflush(stdout);
    close(connFd_);
    std::exit(1);
}

void AnswerWait::setTimeout(Time timeout) {
    if (timeout == timeoutSet_) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout / fromSeconds(1));
    tv.tv_usec = static_cast<suseconds_t>(toMicros(timeout % fromSeconds(1)));
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no time-out at all
    if (setsockopt(connFd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) raise(ErrorKind::SysErr, std::strerror(errno));
    timeoutSet_ = timeout;
}
