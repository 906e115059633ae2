/*
 * Plays one fixed script of bytes to one loopback client. The constructor finishes listening
 * before it starts the thread, so clients can connect as soon as it returns. The object owns the
 * listening socket, while serveOne closes the accepted one.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace {

// Sends every byte it can (stopping at the first failure, as when the peer
// has gone), half-closes, and drains until the peer closes.
void serveOne(int fd, const std::string& script) {
    for (std::size_t sent = 0; sent < script.size();) {
        const ssize_t n = send(fd, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Ends only the sending side; closing with unread input would cause a reset.
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close(fd);
}

}  // namespace

ScriptedServer::ScriptedServer(std::string script, int port) {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the bound address, which turns port 0 into the real port.
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listenFd_, 1) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listenFd_ >= 0) close(listenFd_);
        throw std::runtime_error("the scripted server cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    port_ = ntohs(addr.sin_port);
    serving_ = std::thread([fd = listenFd_, script = std::move(script)] {
        const int connection = accept(fd, nullptr, nullptr);
        if (connection >= 0) serveOne(connection, script);
    });
}

ScriptedServer::~ScriptedServer() {
    // Wakes a blocked accept, without which join would hang. The descriptor is closed only after
    // the thread has finished with it.
    shutdown(listenFd_, SHUT_RDWR);
    serving_.join();
    close(listenFd_);
}
