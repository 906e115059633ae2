// velsork-record: a TCP relay between one controller and a server that
// writes the game into a recording (see recording.h for the format).
//
//   velsork-record --listen PORT --to HOST:PORT --map MAP --out game.vrec
//
// Start the server first, then the recorder, then point the controller at
// PORT. The relay passes every byte on unchanged in both directions; when
// the server ends the connection the recording is closed and the recorder
// exits 0. A controller that resets its connection resets the server's too,
// and the connection to the server always ends with a reset.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/message_reader.h"
#include "recording.h"

namespace {

struct Options {
    int listenPort = 0;
    std::string host = "127.0.0.1";
    int serverPort = 17676;
    std::string mapPath;
    std::string outPath;
};

// A TCP port number, 1 .. 65535, as plain digits; 0 otherwise.
int parsePort(const std::string& text) {
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || port < 1 || port > 65535) return 0;
    return static_cast<int>(port);
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--listen") {
            o.listenPort = parsePort(v);
        } else if (a == "--to") {
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) return false;
            o.host = v.substr(0, colon);
            o.serverPort = parsePort(v.substr(colon + 1));
        } else if (a == "--map") {
            o.mapPath = v;
        } else if (a == "--out") {
            o.outPath = v;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o.listenPort > 0 && o.serverPort > 0 && !o.mapPath.empty() && !o.outPath.empty();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "velsork-record: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

int listenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("listen");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) die("listen");
    return fd;
}

int connectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) die("resolve " + host);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0) die("connect to the server");
    freeaddrinfo(found);
    return fd;
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

void resetAndClose(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs("usage: velsork-record --listen PORT --to HOST:PORT --map MAP --out FILE\n", stderr);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    FILE* out = std::fopen(o.outPath.c_str(), "w");
    if (!out) die("open " + o.outPath);
    const int listenFd = listenOn(o.listenPort);
    std::printf("recording: waiting for a controller on port %d\n", o.listenPort);
    std::fflush(stdout);

    int controller;
    do {
        controller = accept(listenFd, nullptr, nullptr);
    } while (controller < 0 && errno == EINTR);
    if (controller < 0) die("accept");
    const auto start = std::chrono::steady_clock::now();
    const int server = connectTo(o.host, o.serverPort);
    noDelay(controller);
    noDelay(server);
    const auto micros = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    };
    std::fputs(recordHeader(o.mapPath).c_str(), out);

    wire::MessageReader serverMessages;
    bool controllerOpen = true;
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{server, POLLIN, 0}, {controller, static_cast<short>(controllerOpen ? POLLIN : 0), 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (fds[0].revents) {
            const ssize_t n = recv(server, buf, sizeof buf, 0);
            if (n <= 0) break;  // the game is over (or the server failed)
            const std::int64_t at = micros();
            serverMessages.append(std::string_view(buf, static_cast<std::size_t>(n)));
            while (auto message = serverMessages.next()) std::fputs(recordLine({at, 'S', *message}).c_str(), out);
            std::fflush(out);
            if (controllerOpen && !sendAll(controller, buf, static_cast<std::size_t>(n))) break;
        }
        if (controllerOpen && fds[1].revents) {
            const ssize_t n = recv(controller, buf, sizeof buf, 0);
            if (n < 0 && errno == ECONNRESET) break;
            if (n <= 0) {
                controllerOpen = false;
                shutdown(server, SHUT_WR);
                continue;
            }
            std::fputs(recordLine({micros(), 'C', std::string(buf, static_cast<std::size_t>(n))}).c_str(), out);
            std::fflush(out);
            if (!sendAll(server, buf, static_cast<std::size_t>(n))) break;
        }
    }
    // A reset in every case: it passes a controller's reset on, and once the
    // server has closed there is nothing left to say to it.
    resetAndClose(server);
    if (serverMessages.partial()) std::fputs(recordLine({micros(), 'S', serverMessages.pending()}).c_str(), out);
    std::fputs(recordEnd(micros()).c_str(), out);
    std::fclose(out);
    close(controller);
    close(listenFd);
    return 0;
}
