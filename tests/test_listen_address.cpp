// Who may connect: `server` listens on every address, the training tools on
// the loopback address unless --host opens another. Checked against a
// second, non-loopback address of the test's private network namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// One connection attempt to address:port, closed at once: 0 when it was
// accepted (it reached the listening socket's queue), errno otherwise.
int connectOnce(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    // errno is read before close, which may overwrite it. The caller gets 0 or a value such as
    // ECONNREFUSED, so it can tell a refusal from other errors.
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    close(fd);
    return result;
}

// The recorder and the replay server get fixed ports that differ from each other and from the
// 17676 that the rows of `server` and velsork-fast expect.
constexpr int kRecorderPort = 17690;
constexpr int kReplayPort = 17703;

// One way to start a listening program: its command line, how to tell that it listens, and whether
// the second address must reach it.
struct Listener {
    std::string name;
    std::vector<std::string> argv;
    // The test waits for this text on standard output before it connects; an earlier attempt could
    // be refused just because the program is still starting.
    std::string listeningLine;
    int port;
    bool reachableFromSecondAddress;
};

// Builds the table for a given second address, which is itself the --host value of two rows. Also
// writes the temporary files named on the recorder's and the replay server's command lines.
std::vector<Listener> listeners(const std::string& second) {
    const std::string map = sourcePath("maps/default.json");
    const std::string server = binaryPath("server");
    const std::string fast = binaryPath("tools/velsork-fast/velsork-fast");
    const std::vector<std::string> record = {binaryPath("tools/velsork-record/velsork-record"), "--listen",
                                             std::to_string(kRecorderPort), "--map", map, "--out",
                                             writeTempFile("game.vrec", "")};
    const std::string recording = "recording: waiting for a controller on port " + std::to_string(kRecorderPort);
    const std::vector<std::string> serve = {binaryPath("tools/velsork-replay/velsork-replay"), "--serve",
                                            std::to_string(kReplayPort),
                                            writeTempFile("served.vrec", "velsork-recording 1\nmap " + map + "\n5 end\n")};
    const std::string serving = ":" + std::to_string(kReplayPort) + "/";
    // Takes argv by value, so `record` and `serve` stay as they are for the rows without --host.
    const auto with = [](std::vector<std::string> argv, const std::vector<std::string>& more) {
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    // Four rows expect port 17676, so their programs cannot run side by side; the test starts one
    // row after the other.
    return {
        {"server", {server, map}, kWaitingLine, 17676, true},
        {"velsork-fast", {fast, map}, kWaitingLine, 17676, false},
        {"velsork-fast --host 0.0.0.0", {fast, "--host", "0.0.0.0", map}, kWaitingLine, 17676, true},
        {"velsork-fast --host " + second, {fast, "--host", second, map}, kWaitingLine, 17676, true},
        {"velsork-record", record, recording, kRecorderPort, false},
        {"velsork-record --host 0.0.0.0", with(record, {"--host", "0.0.0.0"}), recording, kRecorderPort, true},
        {"velsork-replay --serve", serve, "replay: serving http://127.0.0.1" + serving, kReplayPort, false},
        {"velsork-replay --serve --host " + second, with(serve, {"--host", second}),
         "replay: serving http://" + second + serving, kReplayPort, true},
    };
}

TEST(ListenAddress, OnlyServerAndAnOpenedHostAcceptASecondAddress) {
    const std::string second = privateSecondAddress();
    // Stops the test here: without a second address, the rows that expect a refusal would prove
    // nothing.
    ASSERT_FALSE(second.empty()) << "no private network namespace: run the tests as root, or where the kernel "
                                    "allows unprivileged user namespaces";
    for (const Listener& l : listeners(second)) {
        SCOPED_TRACE(l.name);
        // Declared inside the loop, so this row's child is destroyed before the next row starts
        // one, perhaps on the same port.
        ChildProcess child(l.argv, Millis(20000));
        ASSERT_TRUE(child.waitForStdout(l.listeningLine, Millis(10000))) << child.stderrSoFar();
        const int onSecond = connectOnce(second, l.port);
        if (l.reachableFromSecondAddress) {
            EXPECT_EQ(onSecond, 0) << std::strerror(onSecond);
        } else {
            // A refusal means that the address was reached but no socket listens there. A timeout
            // or an unreachable network gives another errno and fails the test.
            EXPECT_EQ(onSecond, ECONNREFUSED) << std::strerror(onSecond);
            // It does listen, on the loopback address.
            EXPECT_EQ(connectOnce("127.0.0.1", l.port), 0);
        }
    }
}

// --host names the one address: a listener on the second address is not
// reachable through the loopback address.
TEST(ListenAddress, HostNamesTheOnlyAddressListenedOn) {
    const std::string second = privateSecondAddress();
    ASSERT_FALSE(second.empty()) << "no private network namespace: run the tests as root, or where the kernel "
                                    "allows unprivileged user namespaces";
    ChildProcess fast({binaryPath("tools/velsork-fast/velsork-fast"), "--host", second, sourcePath("maps/default.json")},
                      Millis(20000));
    ASSERT_TRUE(fast.waitForStdout(kWaitingLine, Millis(10000))) << fast.stderrSoFar();
    // The refusal alone would also be seen if nothing listened at all; the connection to the
    // second address rules that out.
    EXPECT_EQ(connectOnce("127.0.0.1", 17676), ECONNREFUSED);
    EXPECT_EQ(connectOnce(second, 17676), 0);
}

}  // namespace
