#include "driver/game_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "driver/answer_wait.h"
#include "game/lockstep.h"
#include "game/run_sequence.h"
#include "game/text_loop.h"
#include "game/virtual_clock.h"
#include "protocol/commands.h"
#include "protocol/messages.h"
#include "sim/random_source.h"
#include "viewer/window.h"

namespace {

void closeOrFail(int fd) {
    if (close(fd) != 0) raise(ErrorKind::SysErr, std::strerror(errno));
}

// The end of the process after the last run (text mode) or on "q" (window
// mode): the connection first, in order, then the listening socket, then
// status 0.
[[noreturn]] void closeAndExit(const ControllerLink& link) {
    closeInOrder(link.connFd, kClosingLinger);
    closeOrFail(link.listenFd);
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

void playGame(const World& world, const ControllerLink& link, Clock& clock, const SessionOptions& options) {
    // Real time blocks in the send to a controller that does not read (the
    // game stalls, as documented); lockstep waits only its patience.
    OutputBuffer output(options.lockstepPatience
                            ? OutputBuffer::Sink(PatientSender(link.connFd, *options.lockstepPatience))
                            : OutputBuffer::Sink([fd = link.connFd](const char* bytes, std::size_t count) {
                                  sendAll(fd, bytes, count);
                              }));
    const Receiver fromSocket = [fd = link.connFd](char* into, std::size_t capacity) {
        return receiveAvailable(fd, into, capacity);
    };
    std::optional<Lockstep> lockstep;
    if (options.lockstepPatience) lockstep.emplace(fromSocket, AnswerWait(link.connFd, *options.lockstepPatience));
    InputBuffer input(lockstep ? Receiver([&lockstep](char* into, std::size_t capacity) {
        return lockstep->receive(into, capacity);
    })
                               : fromSocket);
    RandomSource random(options.seed);

    GameHooks hooks;
    hooks.writeLine = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    };
    hooks.finished = [link] { closeAndExit(link); };
    if (options.window) hooks.runStarted = viewerRunStarted;

    VirtualClock virtualClock;
    Clock& gameClock = lockstep ? static_cast<Clock&>(virtualClock) : clock;
    RunSequence sequence(world, gameClock, output, input, random,
                         options.window ? DisplayMode::Window : DisplayMode::Text, std::move(hooks));
    if (options.window) openViewer(sequence, clock, options.mapPath, [link] { closeAndExit(link); });

    sequence.startRuns();
    if (lockstep) {
        sequence.useLockstep(*lockstep);
        runVirtualLoop(sequence.queue(), virtualClock, [&sequence] { sequence.runDueEvents(); });
    } else {
        sequence.runAhead();
        runTextLoop([&sequence] { return sequence.nextDue(); }, clock, [&sequence] { sequence.runDueEventsAhead(); });
    }
    // Every run queues either the next run or the end of the process, so
    // the loop cannot run dry.
    raise(ErrorKind::Fail, "event queue ran empty");
}
