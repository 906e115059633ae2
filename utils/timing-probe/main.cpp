// timing-probe: measures how well a server keeps its telemetry on the 100 ms
// grid. It starts the server on a map (or attaches to one by PID), connects
// as a silent controller, records the arrival of every periodic "T" of every
// run, and prints the median, 99th percentile and maximum deviation from the
// grid, plus the server's CPU time per wall-clock second.
//
//   timing-probe --server build/server maps/default.json
//   timing-probe --pid 1234 [--port 17676]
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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
double cpuSeconds(pid_t pid) {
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

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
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
    const double cpuStart = cpuSeconds(pid);
    const auto wallStart = Clock::now();

    std::vector<double> deviations;  // milliseconds
    std::vector<double> runOffsets;  // milliseconds since the probe started, of the current run
    const auto closeRun = [&] {
        if (runOffsets.empty()) return;
        const double anchor = *std::min_element(runOffsets.begin(), runOffsets.end());
        for (const double offset : runOffsets) deviations.push_back(offset - anchor);
        runOffsets.clear();
    };
    std::string pending;
    bool afterBounce = false;
    int runs = 0;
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
                    ++runs;
                }
                runOffsets.push_back(std::chrono::duration<double, std::milli>(arrival - wallStart).count() -
                                     static_cast<double>(stamp));
            }
            afterBounce = letter == 'B';
            if (letter == 'E') {
                cpuEnd = cpuSeconds(pid);
                wallEnd = Clock::now();
            }
        }
    }
    closeRun();
    close(fd);
    if (!serverPath.empty()) waitpid(pid, nullptr, 0);

    const double wall = std::chrono::duration<double>(wallEnd - wallStart).count();
    std::printf("runs %d, telemetry messages measured %zu\n", runs, deviations.size());
    std::printf("deviation from the 100 ms grid: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(deviations, 0.5), percentile(deviations, 0.99), percentile(deviations, 1.0));
    std::printf("server CPU time per wall-clock second: %.4f s/s (%.3f s over %.3f s)\n",
                wall > 0 ? (cpuEnd - cpuStart) / wall : NAN, cpuEnd - cpuStart, wall);
    return 0;
}
