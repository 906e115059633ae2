#pragma once
// Child processes for tests: started with a time-out, their standard output
// and error captured in files, always ended by their PID.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

using Millis = std::chrono::milliseconds;

// What `server` writes once it has loaded its map and listens.
constexpr const char* kWaitingLine = "waiting for client connection on port 17676\n";

struct ProcessResult {
    int exitCode = -1;  // -1 when ended by a signal
    int signal = 0;     // the signal that ended it, 0 otherwise
    bool timedOut = false;
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // argv[0] is the program path. The child is killed with SIGKILL once
    // `timeout` has passed since the start.
    ChildProcess(std::vector<std::string> argv, Millis timeout);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string stdoutSoFar() const;
    std::string stderrSoFar() const;
    // True once standard output contains `needle`; false at the time-out or
    // when the child has ended without it.
    bool waitForStdout(const std::string& needle, Millis timeout);
    // True when the child is still running.
    bool running();
    void sendSignal(int sig);
    // Waits for the end (killing it at the time-out) and collects output.
    ProcessResult wait();

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::string outPath_;
    std::string errPath_;
    bool ended_ = false;
    bool timedOut_ = false;
    int status_ = 0;
};

// Paths of the build and of the source tree.
std::string binaryPath(const std::string& relative);
std::string sourcePath(const std::string& relative);

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// Writes `text` to a new file in a fresh temporary folder; returns its path.
std::string writeTempFile(const std::string& name, const std::string& text);

// Runs the test process in a private network namespace with loopback up
// when it may (as root, or elsewhere in a user namespace of its own where
// the kernel allows unprivileged ones), so tests that listen on the fixed
// port do not collide. Returns false where it cannot; tests are then
// serialised.
bool enterPrivateNetwork();

// A second address of the test process's private network namespace,
// 10.200.0.1 on its loopback interface, added on the first call: a
// non-loopback address for tests of who may connect to a listener. Empty
// where the test process has no private namespace (nothing is added then).
std::string privateSecondAddress();
