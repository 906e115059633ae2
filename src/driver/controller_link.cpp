#include "driver/controller_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"

int openListener(const std::string& address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw ListenerError{EINVAL};
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw ListenerError{errno};
    // Without this a game that just ended leaves the port in TIME_WAIT and
    // the next server could not start for a minute. It does not let two
    // servers listen at once: that bind still fails with EADDRINUSE.
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw ListenerError{errno};
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw ListenerError{errno};
    if (listen(fd, 1) != 0) throw ListenerError{errno};
    return fd;
}

int acceptController(int listenFd) {
    unsigned char peer[128];
    for (;;) {
        socklen_t len = sizeof peer;
        const int fd = accept(listenFd, reinterpret_cast<sockaddr*>(peer), &len);
        if (fd >= 0) {
            // Every message is sent on its own; none may wait for the next.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (errno != EINTR) raise(ErrorKind::SysErr, std::strerror(errno));
    }
}

std::string errorLine(int errnum) {
    return std::string("ERROR: ") + std::strerror(errnum) + " (" + errnoName(errnum) + ")\n";
}

namespace {

// The end of a game whose connection failed: the error line on standard
// output, the connection closed when the send side failed, status 1.
[[noreturn]] void connectionFailed(int errnum, int fdToClose) {
    std::fputs(errorLine(errnum).c_str(), stdout);
    std::fflush(stdout);
    if (fdToClose >= 0) close(fdToClose);
    std::exit(1);
}

}  // namespace

void sendAll(int connFd, const char* bytes, std::size_t count) {
    std::size_t offset = 0;
    while (offset < count) {
        const ssize_t n = send(connFd, bytes + offset, count - offset, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            connectionFailed(errno, connFd);
        }
        offset += static_cast<std::size_t>(n);
    }
}

void setSocketTimeout(int connFd, int option, Time timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout / fromSeconds(1));
    tv.tv_usec = static_cast<suseconds_t>(toMicros(timeout % fromSeconds(1)));
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no time-out at all
    if (setsockopt(connFd, SOL_SOCKET, option, &tv, sizeof tv) != 0) raise(ErrorKind::SysErr, std::strerror(errno));
}

bool sendAllWithin(int connFd, const char* bytes, std::size_t count) {
    for (;;) {
        const ssize_t n = send(connFd, bytes, count, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n) == count;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno != EINTR) connectionFailed(errno, connFd);
    }
}

Received receiveAvailable(int connFd, char* into, std::size_t capacity) {
    for (;;) {
        const ssize_t n = recv(connFd, into, capacity, MSG_DONTWAIT);
        if (n > 0) return {ReceiveStatus::Data, static_cast<std::size_t>(n)};
        if (n == 0) return {ReceiveStatus::EndOfStream, 0};
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReceiveStatus::NothingYet, 0};
        if (errno != EINTR) connectionFailed(errno, -1);
    }
}

Received receiveWaiting(int connFd, char* into, std::size_t capacity) {
    const ssize_t n = recv(connFd, into, capacity, 0);
    if (n > 0) return {ReceiveStatus::Data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReceiveStatus::EndOfStream, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {ReceiveStatus::NothingYet, 0};
    connectionFailed(errno, -1);
}

void closeInOrder(int connFd, Time linger) {
    // A controller that reset the connection already makes this fail; the
    // close below is all that is left then.
    if (shutdown(connFd, SHUT_WR) == 0) {
        using Wall = std::chrono::steady_clock;
        const Wall::time_point until = Wall::now() + std::chrono::nanoseconds(linger);
        char discard[kReceiveChunk];
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Wall::now()).count();
            if (left <= 0) break;
            pollfd p{connFd, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = recv(connFd, discard, sizeof discard, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
    }
    if (close(connFd) != 0) raise(ErrorKind::SysErr, std::strerror(errno));
}
