// The served replay under hostile clients and files that change under it:
// the Host names it answers, byte ranges, stalled clients, a recording
// replaced by a game on another map or rewritten with the same size and
// time stamp, and a debug file that turns hostile while it serves.

#include "replay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

TEST(ReplayServerHost, OnlyTheNamesOfTheListeningAddressAreAccepted) {
    char name[256] = {};
    // One byte less than the buffer is offered, so the zero-filled last byte still ends the string
    // if the name is cut short.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string machine = name;
    const struct {
        std::string host;
        std::string listen;
        bool accepted;
    } cases[] = {
        {"127.0.0.1:17700", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"localhost:17700", "127.0.0.1", true},
        {"LocalHost:17700", "127.0.0.1", true},
        {"evil.example:17700", "127.0.0.1", false},
        {"evil.example", "127.0.0.1", false},
        {"127.0.0.1:80", "127.0.0.1", false},
        {"127.0.0.1:17700x", "127.0.0.1", false},
        {"127.0.0.2:17700", "127.0.0.1", false},
        {":17700", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {machine + ":17700", "127.0.0.1", false},
        {"10.200.0.1:17700", "10.200.0.1", true},
        {machine + ":17700", "10.200.0.1", true},
        {"localhost:17700", "10.200.0.1", false},
        {"10.200.0.2:17700", "10.200.0.1", false},
        {"192.168.1.5:17700", "0.0.0.0", true},
        {"localhost", "0.0.0.0", true},
        {machine, "0.0.0.0", true},
        {"evil.example:17700", "0.0.0.0", false},
        {"1.2.3.4.evil.example", "0.0.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostAccepted(c.host, c.listen, 17700), c.accepted) << c.host << " on " << c.listen;
    }
}

// The same number is written out in the default Host header of get, in the case tables and in the
// start-up line SetUp waits for; change them together.
constexpr int kPort = 17700;

// A connection to the served replay.
int connectToReplay() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the socket here, so a caller has a descriptor to close only when the
    // result is not negative.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Answer {
    int status = 0;  // 0: no answer
    std::string body;
};

// One request with "Connection: close" and the given extra header lines,
// read to its end or the time-out.
Answer get(const std::string& path, const std::string& headers = "Host: 127.0.0.1:17700\r\n",
           Millis timeout = Millis(20000)) {
    const int fd = connectToReplay();
    if (fd < 0) return {};
    // The limit is cut to whole seconds, so 1500 ms becomes 1 s, and anything under 1000 ms
    // becomes 0, which means no limit for SO_RCVTIMEO. It bounds each recv, not the whole
    // response.
    timeval limit{static_cast<time_t>(timeout.count() / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buf[65536];
    // Ends when the server closes the connection or when recv fails or times out. What had arrived
    // by then is kept, so a cut-off response still yields its status and part of its body.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
    close(fd);
    Answer a;
    if (response.rfind("HTTP/1.1 ", 0) != 0) return a;
    // "HTTP/1.1 " is nine characters long, so the three digits after it are the status: "HTTP/1.1
    // 206 ..." gives 206.
    a.status = std::stoi(response.substr(9, 3));
    const std::size_t bodyAt = response.find("\r\n\r\n");
    if (bodyAt != std::string::npos) a.body = response.substr(bodyAt + 4);
    return a;
}

const char* kMapA = R"({"size": 100, "timeLimit": 1500,
  "vehicleParams": {"maxSpeed": 20, "accel": 10, "brake": 8, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 40, "rearView": 10},
  "martianParams": {"maxSpeed": 3, "accel": 1, "brake": 6, "turn": 40, "hardTurn": 90,
                    "rotAccel": 0, "frontView": 20, "rearView": 5},
  "craters": [], "boulders": [],
  "runs": [{"vehicle": {"x": 0, "y": -12, "dir": 90}, "enemies": []}]})";

std::string mapOfSize(int size) {
    std::string map = kMapA;
    // Replaces the first "100" in the text, which is the value of "size". Keep that number ahead
    // of any other "100" in kMapA.
    map.replace(map.find("100"), 3, std::to_string(size));
    return map;
}

// A recording of one telemetry at x on the map at `mapPath`.
std::string recordingAt(const std::string& mapPath, const char* x) {
    return "velsork-recording 1\nmap " + mapPath + "\n5 S I 100.000 100.000 1500 10.000 40.000 20.000 40.0 90.0 ;\n" +
           "1000 S T 0 -- " + x + " -12.000 90.0 0.000 ;\n1001 end\n";
}

void rewrite(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the new bytes are in the
    // file before the next request goes out.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ServedReplay : public testing::Test {
protected:
    // The order matters: the recording contains the path of map A, and the command line needs the
    // recording and debug paths.
    void SetUp() override {
        mapA_ = writeTempFile("a.json", kMapA);
        mapB_ = writeTempFile("b.json", mapOfSize(250));
        recording_ = writeTempFile("game.vrec", recordingAt(mapA_, "1.000"));
        debug_ = writeTempFile("game.debug.jsonl", "{\"t\": 0, \"run\": 1, \"text\": \"fine\"}\n");
        replay_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{binaryPath("tools/velsork-replay/velsork-replay"), "--serve", std::to_string(kPort),
                                     recording_, "--debug", debug_},
            Millis(120000));
        // Requests may start only after this line has been printed; an earlier connect could be
        // refused and would show up as status 0.
        ASSERT_TRUE(replay_->waitForStdout("replay: serving http://127.0.0.1:17700/\n", Millis(10000)))
            << replay_->stderrSoFar();
    }

    std::string mapA_;
    std::string mapB_;
    std::string recording_;
    std::string debug_;
    std::unique_ptr<ChildProcess> replay_;
};

TEST_F(ServedReplay, AnswersOnlyItsOwnHostNamesAndOneRangeAtMost) {
    std::string manyRanges = "Range: bytes=0-";
    // Makes 1001 ranges in one header, each asking for the whole document.
    for (int k = 0; k < 1000; ++k) manyRanges += ",0-";
    const struct {
        const char* what;
        std::string headers;
        int status;
    } cases[] = {
        {"its address", "Host: 127.0.0.1:17700\r\n", 200},
        {"localhost", "Host: localhost:17700\r\n", 200},
        {"another site's name", "Host: evil.example:17700\r\n", 403},
        {"another port", "Host: 127.0.0.1:8080\r\n", 403},
        {"one range", "Host: 127.0.0.1:17700\r\nRange: bytes=0-9\r\n", 206},
        {"two ranges", "Host: 127.0.0.1:17700\r\nRange: bytes=0-9,20-29\r\n", 416},
        {"a thousand ranges", "Host: 127.0.0.1:17700\r\n" + manyRanges + "\r\n", 416},
    };
    const std::string whole = get("/replay.json").body;
    // The refusals below must stay under 100 bytes, which tells them from the document only if the
    // document itself is longer.
    ASSERT_GT(whole.size(), 100u);
    for (const auto& c : cases) {
        for (const char* path : {"/", "/replay.json"}) {
            const Answer a = get(path, c.headers);
            EXPECT_EQ(a.status, c.status) << c.what << " " << path;
            if (c.status == 206) {
                // Both ends of a byte range are included, so 0-9 is ten bytes.
                EXPECT_EQ(a.body.size(), 10u);
            } else if (c.status != 200) {
                EXPECT_LT(a.body.size(), 100u) << c.what;
            }
        }
    }
    EXPECT_EQ(get("/replay.json").body, whole);
    EXPECT_TRUE(replay_->running());
}

// Forty clients that send a header line every half second and never end
// their requests: another client is still answered.
TEST_F(ServedReplay, StalledClientsDoNotHoldUpTheOthers) {
    std::vector<int> stalled;
    for (int k = 0; k < 40; ++k) {
        const int fd = connectToReplay();
        ASSERT_GE(fd, 0);
        // Sends the 16 bytes of the request line but no blank line, so the request stays
        // incomplete.
        send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            // A server may drop a stalled client at any time. Without MSG_NOSIGNAL, writing to
            // such a socket would raise SIGPIPE and end the test process.
            for (const int fd : stalled) send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            std::this_thread::sleep_for(Millis(500));
        }
    });
    const Answer a = get("/replay.json");
    // The thread uses done and stalled by reference, so it is joined before the sockets are closed
    // and before the status is checked. The join can take about half a second, the length of one
    // sleep.
    done = true;
    trickle.join();
    for (const int fd : stalled) close(fd);
    EXPECT_EQ(a.status, 200);
}

// The document follows the files' bytes: a recording of a game on another
// map brings that map, and a rewrite that keeps the size and the time
// stamps is seen; a debug file that turns hostile is refused, and the
// server goes on.
TEST_F(ServedReplay, TheDocumentFollowsTheFilesContent) {
    // Cuts out the text between the first "size": (seven characters) and the next comma, so
    // "size":100.0, gives 100.0. A missing key gives an empty string, which fails the comparison.
    const auto worldSize = [] {
        const std::string json = get("/replay.json").body;
        const std::size_t at = json.find("\"size\":");
        return at == std::string::npos ? std::string{} : json.substr(at + 7, json.find(',', at) - at - 7);
    };
    ASSERT_EQ(worldSize(), "100.0");
    rewrite(recording_, recordingAt(mapB_, "1.000"));
    EXPECT_EQ(worldSize(), "250.0");

    struct stat before {};
    ASSERT_EQ(stat(recording_.c_str(), &before), 0);
    rewrite(recording_, recordingAt(mapB_, "7.000"));
    // Puts back both time stamps to the nanosecond. With 1.000 changed to 7.000 the size is equal
    // too, so a check of size and modification time would see no change and serve the old x.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, recording_.c_str(), times, 0), 0);
    EXPECT_NE(get("/replay.json").body.find("\"x\":7.0"), std::string::npos);

    // The brackets are balanced, so depth alone is the fault. A parser that recursed once per
    // level could run out of stack on 200,000 levels; the expected answer is a 500 that names the
    // line and the limit of 32.
    rewrite(debug_, "{\"t\": 0, \"run\": 1, \"x\": " + std::string(200'000, '[') + std::string(200'000, ']') + "}\n");
    const Answer refused = get("/replay.json");
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find(": line 1: nested deeper than 32 levels"), std::string::npos) << refused.body;
    // An empty debug file is valid, and the 200 shows that the earlier refusal does not stick.
    rewrite(debug_, "");
    EXPECT_EQ(get("/replay.json").status, 200);
    EXPECT_TRUE(replay_->running());
}

}  // namespace
