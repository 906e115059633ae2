// velsork-bot: a sample controller for the Velsork server.
//
//   velsork-bot [--host HOST] [--port PORT] [--quiet] [--debug-out FILE]
//
// Connects to the server, reads the "I" message, then answers telemetry
// with commands that drive the vehicle home, run after run, until the
// server closes the connection after the last run. Prints one line per run
// (unless --quiet) and the total score. Exit status 0 when the server ended
// the game normally after at least one run, 1 on a connection or protocol
// error or a game without a run, 2 for a refused command line (the kit's,
// tool_command_line.h). With --debug-out it writes its debug drawing to
// FILE (see the replay's debug_channel.h): for each decision, after its
// commands are sent, the path it planned, the craters and boulders it
// remembers and one line on why; the commands are the same with or without
// it.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "debug_drawing.h"
#include "driver.h"
#include "tool_command_line.h"

namespace {

using namespace bot;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "17676";
    bool quiet = false;
    std::string debugOut;
};

// The command line into `o`: nullopt to go on, or the exit status.
std::optional<int> parseOptions(int argc, char** argv, Options& o) {
    CLI::App app{"A sample controller: drives the vehicle home, run after run.", "velsork-bot"};
    prepareTool(app);
    app.add_option("--host", o.host, "Where the server runs (a name or an address)")
        ->type_name("HOST")
        ->capture_default_str();
    app.add_option("--port", o.port, "The server's port")->type_name("PORT")->check(portNumber())->capture_default_str();
    app.add_flag("--quiet", o.quiet, "No line per run");
    app.add_option("--debug-out", o.debugOut,
                   "Write the debug drawing (planned path, remembered obstacles, reasons) to FILE as JSON lines")
        ->type_name("FILE");
    return parseToolCommandLine(app, argc, argv);
}

// Connects over TCP. The server may still be loading its map when the
// controller starts, so a refused connection is retried for a few seconds.
int connectTo(const Options& o) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found); rc != 0) {
        throw std::runtime_error("cannot resolve " + o.host + ": " + gai_strerror(rc));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int lastError = 0;
    for (;;) {
        for (addrinfo* a = found; a; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd < 0) continue;
            if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                freeaddrinfo(found);
                return fd;
            }
            lastError = errno;
            close(fd);
        }
        if (lastError != ECONNREFUSED || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    freeaddrinfo(found);
    throw std::runtime_error("cannot connect to " + o.host + ":" + o.port + ": " + std::strerror(lastError));
}

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
}

const char* outcomeText(char eventLetter) {
    switch (eventLetter) {
        case 'S': return "reached home";
        case 'C': return "crashed into crater";
        case 'K': return "killed by martian";
        default: return "time limit exceeded";  // the time limit sends no letter
    }
}

// What the controller knows about the game so far.
class Game {
public:
    Game(int fd, bool quiet, std::FILE* debugOut) : fd_(fd), quiet_(quiet), debugOut_(debugOut) {}

    void handle(const Message& message) {
        std::visit([this](const auto& m) { on(m); }, message);
    }

    bool inRun() const { return inRun_; }
    bool initialised() const { return driver_.has_value(); }
    int runs() const { return runs_; }

    void finish() const {
        std::printf("%d runs, %d reached home, total score %lld\n", runs_, homeRuns_, totalScore_);
    }

private:
    void on(const InitMessage& m) { driver_.emplace(m); }

    void on(const TelemetryMessage& m) {
        if (!driver_) throw ProtocolError("telemetry before the \"I\" message");
        inRun_ = true;
        const auto commands = driver_->respond(m);
        sendAll(fd_, answerText(commands));
        if (commands && debugOut_) {
            std::fputs(debugLine(debugRecordOf(*driver_, m.timeMs, runs_ + 1)).c_str(), debugOut_);
            std::fflush(debugOut_);
        }
    }

    void on(const EventMessage& m) {
        if (m.letter != 'B') endingLetter_ = m.letter;
    }

    void on(const RunEndMessage& m) {
        if (!driver_) throw ProtocolError("end of run before the \"I\" message");
        ++runs_;
        if (endingLetter_ == 'S') ++homeRuns_;
        totalScore_ += m.score;
        if (!quiet_) {
            std::printf("run %d: %s after %lld ms, score %lld\n", runs_, outcomeText(endingLetter_),
                        static_cast<long long>(m.timeMs), static_cast<long long>(m.score));
            std::fflush(stdout);
        }
        driver_->startRun();
        endingLetter_ = 0;
        inRun_ = false;
    }

    int fd_;
    bool quiet_;
    std::FILE* debugOut_;
    std::optional<Driver> driver_;
    char endingLetter_ = 0;
    bool inRun_ = false;
    int runs_ = 0;
    int homeRuns_ = 0;
    long long totalScore_ = 0;
};

int play(const Options& options) {
    std::FILE* debugOut = nullptr;
    if (!options.debugOut.empty()) {
        debugOut = std::fopen(options.debugOut.c_str(), "w");
        if (!debugOut) throw std::runtime_error("cannot write " + options.debugOut + ": " + std::strerror(errno));
    }
    const int fd = connectTo(options);
    Game game(fd, options.quiet, debugOut);
    MessageReader reader;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // The server closes the connection after the last run. Commands it
        // had not read yet may make its system answer with a reset instead
        // of a normal close; between runs both mean the game is over.
        if (n == 0 || (n < 0 && errno == ECONNRESET && !game.inRun())) break;
        if (n < 0) throw std::runtime_error(std::string("receive failed: ") + std::strerror(errno));
        reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        while (const auto message = reader.next()) game.handle(parseMessage(*message));
    }
    close(fd);
    if (debugOut) std::fclose(debugOut);
    if (game.inRun() || reader.partial()) throw std::runtime_error("the server closed the connection during a run");
    // A server that refused its map, or one that is playing with another
    // controller and ends, drops a connection still waiting in its queue.
    if (!game.initialised()) {
        throw std::runtime_error("the server closed the connection before its first message: no game was played");
    }
    if (game.runs() == 0) throw std::runtime_error("the server closed the connection before the first run");
    game.finish();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> status = parseOptions(argc, argv, options)) return *status;
    try {
        return play(options);
    } catch (const ProtocolError& e) {
        std::fprintf(stderr, "velsork-bot: bad message from the server: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velsork-bot: %s\n", e.what());
    }
    return 1;
}
