// timing-probe: measures how well a server keeps its telemetry on the 100 ms
// grid. It starts the server on a map (or attaches to one by PID), connects
// as a silent controller, records the arrival of every periodic "T" of every
// run, and prints the median, 99th percentile and maximum deviation from the
// grid, plus the server's CPU time per wall-clock second.
//
//   timing-probe --server build/server maps/default.json [--reference]
//   timing-probe --pid 1234 [--port 17676] [--reference]
//
// With --reference, once the server is done, the probe measures in the same
// way a reference ticker, a child process that listens on the same port and
// sends as many "T" of the server's mean size on the same grid, sleeping
// until 5 ms before each tick and spinning on the clock from there: the
// best a sleeping process can do, at the price of 5 ms of busy waiting per
// tick. Both figures and their ratios are printed, so the two measurements
// share the machine's state.
//
// The offset of a "T" stamped s ms is its arrival minus s. The client cannot
// see where the server's grid lies, so each run's grid is anchored at its
// smallest offset (the "T" that arrived most promptly) and a message's
// deviation is its offset minus that anchor: how late it came. A "T" right
// after a "B" is a one-shot off the grid and is skipped. The command line
// is the kit's (tool_command_line.h).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of a process in seconds, from /proc/<pid>/stat.
double tickCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return NAN;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of a process in seconds: from /proc/<pid>/schedstat (its
// time on a CPU, in nanoseconds) where the kernel keeps it, else utime +
// stime from /proc/<pid>/stat, in clock ticks (10 ms on most kernels).
double cpuSeconds(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    long long onCpuNanos = -1;
    if (schedstat >> onCpuNanos && onCpuNanos >= 0) return static_cast<double>(onCpuNanos) / 1e9;
    return tickCpuSeconds(pid);
}

int connectWithRetry(int port) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// What one measurement found.
struct Lateness {
    int runs = 0;
    std::vector<double> deviations;  // milliseconds
    double cpu = 0.0;                // seconds of the measured process
    double wall = 0.0;               // seconds from the connection to the last "E"
    std::size_t telemetryBytes = 0;  // of the periodic "T" measured
};

// Reads the stream of a connected server until it closes: each periodic "T"
// against its run's grid (see the top of the file), and the CPU time that
// `pid` used from the connection to the last "E".
Lateness measure(int fd, pid_t pid) {
    Lateness found;
    const double cpuStart = cpuSeconds(pid);
    const auto wallStart = Clock::now();
    std::vector<double> runOffsets;  // milliseconds since the probe started, of the current run
    const auto closeRun = [&] {
        if (runOffsets.empty()) return;
        const double anchor = *std::min_element(runOffsets.begin(), runOffsets.end());
        for (const double offset : runOffsets) found.deviations.push_back(offset - anchor);
        runOffsets.clear();
    };
    std::string pending;
    bool afterBounce = false;
    double cpuEnd = cpuStart;
    auto wallEnd = wallStart;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        const auto arrival = Clock::now();
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find(';')) != std::string::npos; pending.erase(0, end + 1)) {
            const char letter = pending[0];
            if (letter == 'T' && !afterBounce) {
                const long stamp = std::strtol(pending.c_str() + 2, nullptr, 10);
                if (stamp == 0) {
                    closeRun();
                    ++found.runs;
                }
                runOffsets.push_back(std::chrono::duration<double, std::milli>(arrival - wallStart).count() -
                                     static_cast<double>(stamp));
                found.telemetryBytes += end + 1;
            }
            afterBounce = letter == 'B';
            if (letter == 'E') {
                cpuEnd = cpuSeconds(pid);
                wallEnd = Clock::now();
            }
        }
    }
    closeRun();
    found.cpu = cpuEnd - cpuStart;
    found.wall = std::chrono::duration<double>(wallEnd - wallStart).count();
    return found;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

void print(const Lateness& found, const char* who) {
    std::printf("deviation from the 100 ms grid: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(found.deviations, 0.5), percentile(found.deviations, 0.99),
                percentile(found.deviations, 1.0));
    std::printf("%s CPU time per wall-clock second: %.4f s/s (%.3f s over %.3f s)\n", who,
                found.wall > 0 ? found.cpu / found.wall : NAN, found.cpu, found.wall);
}

// ---- the reference ticker ------------------------------------------------------

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kTickNanos = 100 * kNanosPerMilli;
constexpr std::int64_t kSpinNanos = 5 * kNanosPerMilli;

std::int64_t monotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The child: accepts one connection on the port, then sends `ticks` messages
// "T <ms> <padding>;" of `size` bytes, one every 100 ms, then "E <ms> 0 ;",
// and exits. Before each tick it sleeps (absolute, on the monotonic clock,
// with the smallest timer slack) until 5 ms before it, then spins.
[[noreturn]] void runReferenceTicker(int listenFd, std::size_t ticks, std::size_t size) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) _exit(1);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::int64_t start = monotonicNanos() + kTickNanos;
    std::string message;
    for (std::size_t k = 0; k <= ticks; ++k) {
        const std::int64_t due = start + static_cast<std::int64_t>(k) * kTickNanos;
        const std::int64_t wake = due - kSpinNanos;
        const timespec until{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        while (monotonicNanos() < due) {
        }
        const long stamp = static_cast<long>(static_cast<std::int64_t>(k) * kTickNanos / kNanosPerMilli);
        message = (k < ticks ? "T " : "E ") + std::to_string(stamp) + (k < ticks ? " " : " 0 ");
        if (k < ticks && message.size() + 1 < size) message.append(size - 1 - message.size(), '0');
        message += ';';
        if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) _exit(1);
    }
    close(fd);
    _exit(0);
}

int listenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> serverAndMap;
    pid_t pid = -1;
    int port = 17676;
    CLI::App app{"Measures how closely a server keeps its telemetry on the 100 ms grid.", "timing-probe"};
    prepareTool(app);
    CLI::Option_group* target = app.add_option_group("target", "What to probe");
    target->add_option("--server", serverAndMap, "Start the server program PATH on the map MAP")
        ->type_name("PATH MAP")
        ->expected(2);
    target->add_option("--pid", pid, "Attach to the running server PID")
        ->type_name("PID")
        ->check(wholeNumberWithin(1, 4194304, "PID"));
    target->require_option(1);
    bool reference = false;
    app.add_flag("--reference", reference,
                 "Then measure a reference ticker (sleeps to 5 ms before each tick, then spins) the same way");
    app.add_option("--port", port, "The server's port")->type_name("PORT")->check(portNumber())->capture_default_str();
    if (const std::optional<int> status = parseToolCommandLine(app, argc, argv)) return *status;
    const std::string serverPath = serverAndMap.empty() ? "" : serverAndMap[0];
    const std::string mapPath = serverAndMap.empty() ? "" : serverAndMap[1];
    if (!serverPath.empty()) {
        pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execl(serverPath.c_str(), serverPath.c_str(), mapPath.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    const int fd = connectWithRetry(port);
    if (fd < 0) {
        std::fputs("timing-probe: cannot connect\n", stderr);
        return 1;
    }
    const Lateness server = measure(fd, pid);
    close(fd);
    if (!serverPath.empty()) waitpid(pid, nullptr, 0);
    std::printf("runs %d, telemetry messages measured %zu\n", server.runs, server.deviations.size());
    print(server, "server");
    if (!reference) return 0;

    const std::size_t ticks = std::max<std::size_t>(server.deviations.size(), 10);
    const std::size_t size = server.deviations.empty() ? 64 : server.telemetryBytes / server.deviations.size();
    const int listenFd = listenOn(port);
    if (listenFd < 0) {
        std::fprintf(stderr, "timing-probe: cannot listen on port %d for the reference ticker\n", port);
        return 1;
    }
    const pid_t ticker = fork();
    if (ticker == 0) runReferenceTicker(listenFd, ticks, size);
    close(listenFd);
    const int tickerFd = connectWithRetry(port);
    if (tickerFd < 0) {
        kill(ticker, SIGKILL);
        waitpid(ticker, nullptr, 0);
        std::fputs("timing-probe: cannot connect to the reference ticker\n", stderr);
        return 1;
    }
    const Lateness ticked = measure(tickerFd, ticker);
    close(tickerFd);
    waitpid(ticker, nullptr, 0);
    std::printf("reference ticker, telemetry messages measured %zu of %zu bytes\n", ticked.deviations.size(), size);
    print(ticked, "reference");
    const double serverP99 = percentile(server.deviations, 0.99);
    const double tickedP99 = percentile(ticked.deviations, 0.99);
    std::printf("server / reference: p99 %.2fx, CPU time per second %.3fx\n", serverP99 / tickedP99,
                (server.cpu / server.wall) / (ticked.cpu / ticked.wall));
    return 0;
}
