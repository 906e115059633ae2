#pragma once
// A scripted server for tests of programs that connect to a server: it
// accepts one connection, sends it fixed bytes, then ends its side and reads
// until the peer closes (so the peer sees a normal close, never a reset).
// It serves from a thread of the test, so the program under test reads while
// it sends.

#include <string>
#include <thread>

class ScriptedServer {
public:
    // Listens on 127.0.0.1:port; port 0 takes a free ephemeral port (see
    // port()). Throws std::runtime_error when it cannot listen.
    explicit ScriptedServer(std::string script, int port = 0);
    // Ends an accept that no connection answered, then waits for the thread.
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::thread serving_;
};
