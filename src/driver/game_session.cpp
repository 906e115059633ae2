#include "driver/game_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "game/run_sequence.h"
#include "game/text_loop.h"
#include "protocol/commands.h"
#include "protocol/messages.h"
#include "sim/random_source.h"
#include "viewer/window.h"

namespace {

void closeOrFail(int fd) {
    if (close(fd) != 0) raise(ErrorKind::SysErr, std::strerror(errno));
}

// The end of the process after the last run (text mode) or on "q" (window
// mode): the connection first, then the listening socket, then status 0.
[[noreturn]] void closeAndExit(const ControllerLink& link) {
    closeOrFail(link.connFd);
    closeOrFail(link.listenFd);
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

void playGame(const World& world, const ControllerLink& link, Clock& clock, bool window,
              const std::string& mapPath) {
    OutputBuffer output([fd = link.connFd](const char* bytes, std::size_t count) { sendAll(fd, bytes, count); });
    InputBuffer input([fd = link.connFd](char* into, std::size_t capacity) {
        return receiveAvailable(fd, into, capacity);
    });
    RandomSource random;

    GameHooks hooks;
    hooks.writeLine = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    };
    hooks.finished = [link] { closeAndExit(link); };
    if (window) hooks.runStarted = viewerRunStarted;

    RunSequence sequence(world, clock, output, input, random, window ? DisplayMode::Window : DisplayMode::Text,
                         std::move(hooks));
    if (window) openViewer(sequence, clock, mapPath, [link] { closeAndExit(link); });

    sequence.startRuns();
    runTextLoop(sequence.queue(), clock, [&sequence] { sequence.runDueEvents(); });
    // Every run queues either the next run or the end of the process, so
    // the loop cannot run dry.
    raise(ErrorKind::Fail, "event queue ran empty");
}
