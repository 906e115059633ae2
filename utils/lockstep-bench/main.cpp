// lockstep-bench: the two ends of the lockstep throughput benchmark.
//
//   lockstep-bench controller [--port PORT] [--command C]
//   lockstep-bench ping --size BYTES [--count N] [--port PORT]
//
// `controller` is the trivial controller: it connects to a server on the
// loopback address, answers every "T" the moment it has read it with the
// fixed command "C;" and the empty command ";", and at the end of the
// stream prints one line of counts:
//
//   telemetry <T messages> telemetry-bytes <their bytes> runs <E messages>
//   game-ms <sum of the E messages' run times> wall-s <connect to end>
//
// `ping` stands in for the server in a bare TCP ping-pong with the same
// controller: it listens on the loopback address, and once connected sends
// N telemetry-shaped messages of BYTES bytes each ("T 0 ...;"), each time
// reading until the answer's empty command has arrived, then closes and
// prints "round-trips N wall-s <first send to last answer>". Both ends set
// TCP_NODELAY, as the servers do. bench_lockstep.py runs the whole
// benchmark. The command line is the kit's (tool_command_line.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "tool_command_line.h"

namespace {

using WallClock = std::chrono::steady_clock;

double secondsSince(WallClock::time_point start) {
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Connects to the loopback port, retrying for up to 10 s while the server
// starts; -1 when it never listens.
int connectWithRetry(int port) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in addr = loopback(port);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            noDelay(fd);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int playController(int port, const std::string& command) {
    const int fd = connectWithRetry(port);
    if (fd < 0) {
        std::fprintf(stderr, "lockstep-bench: nothing listens on port %d\n", port);
        return 1;
    }
    const std::string answer = command.empty() ? ";" : command + ";;";
    const auto start = WallClock::now();
    long telemetry = 0, telemetryBytes = 0, runs = 0, gameMs = 0;
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t end; (end = pending.find(';', begin)) != std::string::npos; begin = end + 1) {
            const char letter = pending[begin];
            if (letter == 'T') {
                ++telemetry;
                telemetryBytes += static_cast<long>(end + 1 - begin);
                if (!sendAll(fd, answer.data(), answer.size())) break;
            } else if (letter == 'E') {
                ++runs;
                gameMs += std::strtol(pending.c_str() + begin + 2, nullptr, 10);
            }
        }
        pending.erase(0, begin);
    }
    const double wall = secondsSince(start);
    close(fd);
    std::printf("telemetry %ld telemetry-bytes %ld runs %ld game-ms %ld wall-s %.6f\n", telemetry, telemetryBytes,
                runs, gameMs, wall);
    return 0;
}

int playPing(int port, std::size_t size, long count) {
    const int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    if (bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 1) != 0) {
        std::fprintf(stderr, "lockstep-bench: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("listening on port %d\n", port);
    std::fflush(stdout);
    const int fd = accept(listenFd, nullptr, nullptr);
    close(listenFd);
    if (fd < 0) return 1;
    noDelay(fd);
    // "T 0 " and filler, ending with ";": a telemetry message to the controller.
    std::string message = "T 0 " + std::string(size > 5 ? size - 5 : 0, 'x') + ";";
    const auto start = WallClock::now();
    char buf[4096];
    for (long i = 0; i < count; ++i) {
        if (!sendAll(fd, message.data(), message.size())) return 1;
        // Read until the empty command: a ";" right after a ";".
        char last = '\0';
        bool answered = false;
        while (!answered) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 1;
            for (ssize_t k = 0; k < n; ++k) {
                if (buf[k] == ';' && last == ';') answered = true;
                last = buf[k];
            }
        }
    }
    const double wall = secondsSince(start);
    close(fd);
    std::printf("round-trips %ld wall-s %.6f\n", count, wall);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The two ends of the lockstep throughput benchmark: a trivial controller and a bare ping-pong.",
                 "lockstep-bench"};
    prepareTool(app);
    app.require_subcommand(1);
    int port = 17676;
    std::string command = "l";
    CLI::App* controller = app.add_subcommand("controller", "Answer every telemetry message at once");
    controller->add_option("--port", port, "The server's port")->type_name("PORT")->check(portNumber())->capture_default_str();
    controller->add_option("--command", command, "The command sent before the empty command (empty: none)")
        ->type_name("C")
        ->capture_default_str();
    long size = 0;
    long count = 20000;
    CLI::App* ping = app.add_subcommand("ping", "Send telemetry-sized messages and wait for each answer");
    ping->add_option("--size", size, "Bytes per message, 5 <= BYTES <= 1000000")
        ->type_name("BYTES")
        ->check(wholeNumberWithin(5, 1'000'000, "BYTES"))
        ->required();
    ping->add_option("--count", count, "Round trips, 1 <= N <= 100000000")
        ->type_name("N")
        ->check(wholeNumberWithin(1, 100'000'000, "N"))
        ->capture_default_str();
    ping->add_option("--port", port, "The port to listen on")->type_name("PORT")->check(portNumber())->capture_default_str();
    if (const std::optional<int> status = parseToolCommandLine(app, argc, argv)) return *status;
    if (controller->parsed()) return playController(port, command);
    return playPing(port, static_cast<std::size_t>(size), count);
}
