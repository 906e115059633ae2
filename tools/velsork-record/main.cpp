// velsork-record: a TCP relay between one controller and a server that
// writes the game into a recording (see recording.h for the format).
//
//   velsork-record --listen PORT [--host ADDRESS] [--to HOST:PORT] --map MAP --out game.vrec
//
// Start the server first, then the recorder, then point the controller at
// PORT, which the recorder opens on the loopback address unless --host
// names another (0.0.0.0: every address). The relay passes every byte on
// unchanged in both directions; when the server ends the connection the
// recording is closed and the recorder exits 0, or 1 when the recording
// could not be written whole (a full disk), which it says on standard
// error as soon as a write fails. A controller that resets
// its connection resets the server's too, and the connection to the server
// always ends with a reset. MAP must load as a map; the recording is
// created only once the server has answered, so a failure before that
// (exit 1) leaves no file behind; --out naming the map file is refused
// (exit 1). The command line is the kit's
// (tool_command_line.h); any other failure exits 1 with a line on standard
// error.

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
#include <optional>
#include <string>

#include "base/failure.h"
#include "driver/controller_link.h"
#include "protocol/message_reader.h"
#include "recording.h"
#include "tool_command_line.h"
#include "tool_files.h"
#include "world/map_file.h"

namespace {

struct Options {
    int listenPort = 0;
    std::string listenHost = kLoopbackAddress;
    std::string serverHost = "127.0.0.1";
    int serverPort = kServerPort;
    std::string mapPath;
    std::string outPath;
};

// Splits "HOST:PORT" at its last colon into the options.
CLI::Validator serverAddress(Options& o) {
    return CLI::Validator(
        [&o](std::string& text) -> std::string {
            const auto colon = text.rfind(':');
            if (colon == std::string::npos || colon == 0) return text + " is not HOST:PORT";
            std::string port = text.substr(colon + 1);
            if (const std::string refused = portNumber()(port); !refused.empty()) return refused;
            o.serverHost = text.substr(0, colon);
            o.serverPort = std::stoi(port);
            return "";
        },
        "");
}

// The command line into `o`: nullopt to go on, or the exit status.
std::optional<int> parse(int argc, char** argv, Options& o) {
    CLI::App app{"Relays one game between a controller and a server and records it.", "velsork-record"};
    prepareTool(app);
    app.add_option("--listen", o.listenPort, "TCP port the controller connects to")
        ->type_name("PORT")
        ->check(portNumber())
        ->required();
    addListenAddressOption(app, o.listenHost);
    app.add_option("--to", "The server to relay to")
        ->type_name("HOST:PORT")
        ->check(serverAddress(o))
        ->default_str(o.serverHost + ":" + std::to_string(o.serverPort));
    app.add_option("--map", o.mapPath, "The server's map file, named in the recording")->type_name("MAP")->required();
    app.add_option("--out", o.outPath, "The recording to write")->type_name("FILE")->required();
    return parseToolCommandLine(app, argc, argv);
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "velsork-record: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

int listenOn(const std::string& address, int port) {
    try {
        return openListener(address, port);
    } catch (const ListenerError& e) {
        errno = e.errnum;
        die("listen on " + address + ":" + std::to_string(port));
    }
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

bool relay(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// The recording being written. The first failed write is reported on
// standard error at once; the relay goes on (the game is not the
// recorder's to spoil), nothing more is written, and close() tells.
class RecordingFile {
public:
    RecordingFile(FILE* file, std::string path) : file_(file), path_(std::move(path)) {}

    // Writes and flushes, so that a served replay sees every record at once.
    void write(const std::string& text) {
        if (failed_ || text.empty()) return;
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) fail();
    }

    // Closes the file; false when any write failed.
    bool close() {
        if (std::fclose(file_) != 0 && !failed_) fail();
        return !failed_;
    }

private:
    void fail() {
        failed_ = true;
        std::fprintf(stderr, "velsork-record: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
    }

    FILE* file_;
    std::string path_;
    bool failed_ = false;
};

void resetAndClose(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const std::optional<int> status = parse(argc, argv, o)) return *status;
    try {
        loadWorld(o.mapPath);
    } catch (const Failure& f) {
        std::fprintf(stderr, "velsork-record: cannot load the map %s: %s\n", o.mapPath.c_str(), f.message().c_str());
        return 1;
    }
    if (sameFile(o.outPath, o.mapPath)) {
        std::fprintf(stderr, "velsork-record: refusing to write the recording to %s: it is the map\n",
                     o.outPath.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    const int listenFd = listenOn(o.listenHost, o.listenPort);
    std::printf("recording: waiting for a controller on port %d\n", o.listenPort);
    std::fflush(stdout);

    int controller;
    do {
        controller = accept(listenFd, nullptr, nullptr);
    } while (controller < 0 && errno == EINTR);
    if (controller < 0) die("accept");
    const auto start = std::chrono::steady_clock::now();
    const int server = connectTo(o.serverHost, o.serverPort);
    FILE* out = std::fopen(o.outPath.c_str(), "w");
    if (!out) die("open " + o.outPath);
    noDelay(controller);
    noDelay(server);
    const auto micros = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    };
    RecordingFile recording{out, o.outPath};
    recording.write(recordHeader(o.mapPath));

    // The server's bytes are cut into messages for the recording up to a
    // message that outgrows what the recorder holds; from then on they are
    // only relayed.
    wire::MessageReader serverMessages;
    std::size_t unfinishedBytes = 0;  // of the server's message not yet ended by its ";"
    bool serverRecorded = true;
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
            if (serverRecorded) {
                const std::string_view bytes(buf, static_cast<std::size_t>(n));
                serverMessages.append(bytes);
                const std::size_t lastEnd = bytes.rfind(';');
                unfinishedBytes = lastEnd == std::string_view::npos ? unfinishedBytes + bytes.size()
                                                                    : bytes.size() - lastEnd - 1;
                std::string lines;
                while (auto message = serverMessages.next()) lines += recordLine({at, 'S', *message});
                if (unfinishedBytes > kMaxRecordedMessageBytes) {
                    lines += recordCut(at, serverMessages.pending());
                    serverMessages = wire::MessageReader{};
                    serverRecorded = false;
                }
                recording.write(lines);
            }
            if (controllerOpen && !relay(controller, buf, static_cast<std::size_t>(n))) break;
        }
        if (controllerOpen && fds[1].revents) {
            const ssize_t n = recv(controller, buf, sizeof buf, 0);
            if (n < 0 && errno == ECONNRESET) break;
            if (n <= 0) {
                controllerOpen = false;
                shutdown(server, SHUT_WR);
                continue;
            }
            recording.write(recordLine({micros(), 'C', std::string(buf, static_cast<std::size_t>(n))}));
            if (!relay(server, buf, static_cast<std::size_t>(n))) break;
        }
    }
    // A reset in every case: it passes a controller's reset on, and once the
    // server has closed there is nothing left to say to it.
    resetAndClose(server);
    if (serverMessages.partial()) recording.write(recordCut(micros(), serverMessages.pending()));
    recording.write(recordEnd(micros()));
    const bool written = recording.close();
    close(controller);
    close(listenFd);
    return written ? 0 : 1;
}
