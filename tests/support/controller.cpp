/*
 * Drives one loopback TCP connection with blocking calls. Each read method computes its deadline
 * once on entry, so repeated polls share one time budget. Received bytes collect in pending_ until
 * a ';' completes a message; readUntil is built on readMessage, and readToEnd first takes over
 * what is left there. closedByPeer reads the socket directly and drops what it receives, so it
 * belongs after the messages of interest have been read.
 */
#include "support/controller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

TestController::TestController(int port, Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A fresh socket for each attempt: after a failed connect the state of the old one is
        // unspecified.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        ::close(fd_);
        fd_ = -1;
        // The socket is already closed here, which matters because a throwing constructor does not
        // run the destructor.
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("cannot connect");
        std::this_thread::sleep_for(Millis(10));
    }
    int one = 1;
    // Small commands leave at once instead of waiting for the acknowledgement of earlier ones.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestController::~TestController() {
    if (fd_ >= 0) ::close(fd_);
}

void TestController::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // May take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a vanished peer
        // into an error return; SIGPIPE would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("send failed");
        }
        off += static_cast<std::size_t>(n);
    }
}

std::string TestController::readMessage(Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto end = pending_.find(';');
        if (end != std::string::npos) {
            // With "ab;cd" pending this returns "ab;" and keeps "cd" for the next call.
            std::string msg = pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
            return msg;
        }
        // Checked after the search, so a message already buffered is returned even with a zero
        // time-out. An unfinished one stays in pending_.
        const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0) return {};
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) endOfStream();
        if (n <= 0) return {};
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> TestController::readUntil(char letter, Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> out;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        // Passes on only the time left, so the time-out covers the whole sequence. If it runs out,
        // the result lacks the wanted message at its end.
        std::string msg = readMessage(left);
        if (msg.empty()) return out;
        out.push_back(msg);
        if (msg[0] == letter) return out;
    }
}

std::string TestController::readToEnd(Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string all = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return all;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) endOfStream();
        if (n <= 0) return all;
        all.append(buf, static_cast<std::size_t>(n));
    }
}

bool TestController::closedByPeer(Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) {
            endOfStream();
            return true;
        }
        // A reset also counts as closed; other errors do not.
        if (n < 0) return errno == ECONNRESET;
    }
}

void TestController::endOfStream() {
    ::shutdown(fd_, SHUT_WR);
}

void TestController::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TestController::reset() {
    if (fd_ < 0) return;
    // Linger on with zero seconds: close drops unsent data and sends RST instead of FIN.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}
