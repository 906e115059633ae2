#pragma once
// The TCP endpoint: the listening socket (backlog 1; `server` listens on
// 0.0.0.0:17676), the one accepted controller, and the byte operations the
// protocol builds on.
// System calls interrupted by a signal are repeated where they are made.

#include <cstddef>
#include <string>

#include "base/time.h"
#include "protocol/commands.h"

constexpr int kServerPort = 17676;

// Every address of the machine: where `server` listens.
constexpr const char* kEveryAddress = "0.0.0.0";
// The loopback address: where the training tools listen unless told
// otherwise, so that only programs on the same machine reach them.
constexpr const char* kLoopbackAddress = "127.0.0.1";

struct ControllerLink {
    int listenFd = -1;
    int connFd = -1;
};

// Thrown by openListener: reported as "unhandled exception: SysErr: <text> [<name>]".
struct ListenerError {
    int errnum;
};

// socket, SO_REUSEADDR (so a port left in TIME_WAIT by a finished game does
// not block the next server; a port another socket listens on still fails
// with EADDRINUSE), bind to `address` (numeric IPv4; EINVAL otherwise) and
// `port`, listen(1). Throws ListenerError.
int openListener(const std::string& address, int port);

// Blocks until one controller connects; sets TCP no-delay on it. Raises
// SysErr on failure.
int acceptController(int listenFd);

// "ERROR: <system text> (<errno name>)\n".
std::string errorLine(int errnum);

// Writes every byte, continuing partial sends. On failure: the error line on
// standard output, close the connection, exit status 1. Never killed by
// SIGPIPE (MSG_NOSIGNAL).
void sendAll(int connFd, const char* bytes, std::size_t count);

// Sets the connection's SO_RCVTIMEO or SO_SNDTIMEO (`option`): how long
// one waiting receive or send may wait, at least a microsecond. Raises
// SysErr on failure.
void setSocketTimeout(int connFd, int option, Time timeout);

// As sendAll, on a connection with a send time-out, in one send: false
// when the system has not taken every byte within the time-out (a blocking
// send returns short only once its time-out has passed), which means a
// controller that does not read. Other failures as for sendAll.
bool sendAllWithin(int connFd, const char* bytes, std::size_t count);

// One recv of at most `capacity` bytes with MSG_DONTWAIT. On an error other
// than EAGAIN: the error line on standard output, exit status 1.
Received receiveAvailable(int connFd, char* into, std::size_t capacity);

// One recv of at most `capacity` bytes that waits, up to the connection's
// receive time-out (SO_RCVTIMEO). NothingYet at the time-out or when a
// signal interrupts it; any other error as for receiveAvailable.
Received receiveWaiting(int connFd, char* into, std::size_t capacity);

// How long the end of a game reads what the controller still sends.
constexpr Time kClosingLinger = fromMillis(500);

// The orderly end of the connection after a game's last byte: shuts down
// the sending side (the controller reads every byte, then the end of the
// stream), reads and discards what the controller still sends until it
// closes its side, an error, or `linger` has passed, then closes. Closing
// with unread bytes would reset the connection instead, and the
// controller's system could drop what it had not read yet. Raises SysErr
// when the close fails.
void closeInOrder(int connFd, Time linger);
