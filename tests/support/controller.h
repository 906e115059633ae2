#pragma once
// A scripted controller for tests: a blocking TCP client with time-outs.
// At the end of the server's stream it ends its own side, as a controller
// does, so the server's orderly close need not wait.

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

class TestController {
public:
    // Connects to 127.0.0.1:port, retrying until `timeout` (the server may
    // still be starting). Throws on failure.
    explicit TestController(int port = 17676, Millis timeout = Millis(10000));
    ~TestController();
    TestController(const TestController&) = delete;
    TestController& operator=(const TestController&) = delete;

    void send(const std::string& bytes);
    // The next whole message, ";" included; empty at end of stream or time-out.
    std::string readMessage(Millis timeout = Millis(10000));
    // Messages until the one that starts with `letter` (included).
    std::vector<std::string> readUntil(char letter, Millis timeout = Millis(20000));
    // Every byte until the server closes the connection (or the time-out).
    std::string readToEnd(Millis timeout = Millis(20000));
    // True when the server has closed the connection (read returns 0).
    bool closedByPeer(Millis timeout = Millis(5000));
    // Closes normally (FIN).
    void close();
    // Closes with a reset (SO_LINGER 0).
    void reset();
    int fd() const { return fd_; }

private:
    void endOfStream();

    int fd_ = -1;
    std::string pending_;
};
