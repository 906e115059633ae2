// bench_server_start: the server's start-up as a process that ends. Starts
// SERVER with the map, reads its standard output up to the waiting line,
// then ends the server (SIGKILL to its PID) and exits; so the whole time of
// this process is the server's time from its start to its waiting line,
// plus one fork and one kill. As it waits for the server, the peak
// resident size that `/usr/bin/time -v` reports for it is the server's.
//
//   bench_server_start SERVER MAP
//
// Exit status 0 when the line came, 1 when the server ended without it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_server_start SERVER MAP\n");
        return 2;
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 1;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execl(argv[1], argv[1], argv[2], static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    const std::string line = "waiting for client connection on port";
    std::string seen;
    bool found = false;
    char buffer[4096];
    for (ssize_t n; !found && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, static_cast<std::size_t>(n));
        found = seen.find(line) != std::string::npos;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!found) std::fprintf(stderr, "bench_server_start: no waiting line from %s\n", argv[1]);
    return found ? 0 : 1;
}
