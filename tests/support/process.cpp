/*
 * Runs child programs with their output redirected to files, and moves the test process into its
 * own network namespace during static initialisation. The ChildProcess constructor forks and
 * execs; afterwards the parent polls through reap, the one place that calls waitpid and records
 * the status. Since output goes to files and not pipes, a child cannot stall because nobody reads
 * it, and the text can be read again at any time. The deadline set at construction is enforced in
 * wait, while waitForStdout has a limit of its own.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::string makeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velsork-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// Every test process that links this file gets its own network namespace
// before any test runs.
const bool privateNetwork = enterPrivateNetwork();

}  // namespace

namespace {

// Writes `text` to a /proc file of this process; false when it cannot.
bool writeProcFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The kernel accepts or refuses the text at the write itself; flushing forces that write
    // before the stream state is tested.
    out.flush();
    return static_cast<bool>(out);
}

// A user namespace with a network namespace of its own, for a process that
// is not root: where the kernel allows unprivileged user namespaces, the
// process may then configure its own network. Its user and group map to
// themselves, so files and child programs see the same ids as before.
bool enterUserNetworkNamespace() {
    // Both ids are read before unshare, because in the new namespace they show as the overflow id
    // until the maps are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // The order matters: an unprivileged process may write gid_map only after setgroups is denied.
    // A map line such as "1000 1000 1" means id 1000 inside is id 1000 outside, for a range of
    // one.
    return writeProcFile("/proc/self/setgroups", "deny") &&
           writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

}  // namespace

bool enterPrivateNetwork() {
    // -1 is not tried yet, 0 failed, 1 in place. Remembering the result keeps a second call from
    // unsharing again, which would give another namespace with its loopback down.
    static int state = -1;
    if (state >= 0) return state == 1;
    // Recorded as failed up front, so each early return below leaves the right answer for later
    // calls.
    state = 0;
    // Root can unshare the network directly; other users need a user namespace to gain that right.
    // The kernel refuses CLONE_NEWUSER to a process with several threads, so this has to run
    // before any thread starts.
    if (geteuid() == 0 ? unshare(CLONE_NEWNET) != 0 : !enterUserNetworkNamespace()) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    // Loopback starts down in a new namespace. The flags are read first so that only IFF_UP is
    // added to them.
    if (ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
        req.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &req) == 0) state = 1;
    }
    close(fd);
    return state == 1;
}

std::string privateSecondAddress() {
    static const std::string address = [] () -> std::string {
        if (!enterPrivateNetwork()) return "";
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return "";
        // An alias of the namespace's own loopback: the address is local,
        // so a connection to it never leaves the namespace.
        ifreq req{};
        std::strncpy(req.ifr_name, "lo:1", IFNAMSIZ - 1);
        auto* in = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, "10.200.0.1", &in->sin_addr);
        bool added = ioctl(fd, SIOCSIFADDR, &req) == 0;
        // Address and netmask share one union in ifreq, so the same storage is refilled for the
        // second call. The address must be set first; the all-ones mask then limits the alias to
        // this single address.
        inet_pton(AF_INET, "255.255.255.255", &in->sin_addr);
        added = added && ioctl(fd, SIOCSIFNETMASK, &req) == 0;
        close(fd);
        return added ? "10.200.0.1" : "";
    }();
    return address;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, Millis timeout) {
    (void)privateNetwork;
    const std::string dir = makeTempDir();
    outPath_ = dir + "/stdout";
    errPath_ = dir + "/stderr";
    deadline_ = std::chrono::steady_clock::now() + timeout;
    // The pointers refer to the strings of the by-value argv, which live until the exec.
    // Everything that allocates is done before fork, leaving the child only plain system calls.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        // 127 follows the shell's convention for a command that cannot be run. _exit skips the
        // exit handlers and stdio buffers copied from the parent.
        if (out < 0 || err < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(args[0], args.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (!ended_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

std::string ChildProcess::stdoutSoFar() const { return readFile(outPath_); }
std::string ChildProcess::stderrSoFar() const { return readFile(errPath_); }

// Collects the child's status once. Without `block`, waitpid returns 0 while the child runs and
// ended_ stays false. After success the pid is not waited for again, since the system may reuse
// it.
bool ChildProcess::reap(bool block) {
    if (ended_) return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        ended_ = true;
        status_ = status;
    }
    return ended_;
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::sendSignal(int sig) {
    // Until it is reaped, even an exited child keeps its pid, so the signal cannot reach an
    // unrelated process.
    if (!ended_) kill(pid_, sig);
}

bool ChildProcess::waitForStdout(const std::string& needle, Millis timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stdoutSoFar().find(needle) != std::string::npos) return true;
        if (!running() || std::chrono::steady_clock::now() > until) {
            // Looks once more, because the child may have written the text and ended between the
            // read above and the check that it runs.
            return stdoutSoFar().find(needle) != std::string::npos;
        }
        std::this_thread::sleep_for(Millis(5));
    }
}

ProcessResult ChildProcess::wait() {
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() > deadline_) {
            // A child killed here is reported with timedOut set, signal 9 and exitCode still -1.
            timedOut_ = true;
            kill(pid_, SIGKILL);
            reap(true);
            break;
        }
        std::this_thread::sleep_for(Millis(5));
    }
    ProcessResult r;
    r.timedOut = timedOut_;
    if (WIFEXITED(status_)) r.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) r.signal = WTERMSIG(status_);
    r.out = stdoutSoFar();
    r.err = stderrSoFar();
    return r;
}

std::string binaryPath(const std::string& relative) { return std::string(VELSORK_BINARY_DIR) + "/" + relative; }
std::string sourcePath(const std::string& relative) { return std::string(VELSORK_SOURCE_DIR) + "/" + relative; }

std::string writeTempFile(const std::string& name, const std::string& text) {
    const std::string path = makeTempDir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is written out before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}
