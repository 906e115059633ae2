// A preloadable library that records the time of every buffer swap of a
// GLUT program, so its frame pacing can be measured from outside without
// touching the program:
//
//   VELSORK_FRAME_LOG=frames.txt LD_PRELOAD=.../libvelsork_frame_log.so server -v map.json
//
// Each swap appends one line to the named file: the CLOCK_MONOTONIC time of
// the swap in microseconds. Lines are written unbuffered, so they survive
// however the program ends. Without VELSORK_FRAME_LOG nothing is recorded.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using SwapBuffers = void (*)();

int logFd() {
    static const int fd = [] {
        const char* path = std::getenv("VELSORK_FRAME_LOG");
        return path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    return fd;
}

void recordSwap() {
    const int fd = logFd();
    if (fd < 0) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[32];
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    const int length = std::snprintf(line, sizeof line, "%lld\n", micros);
    if (write(fd, line, static_cast<std::size_t>(length)) != length) std::abort();
}

}  // namespace

extern "C" void glutSwapBuffers() {
    static const auto real = reinterpret_cast<SwapBuffers>(dlsym(RTLD_NEXT, "glutSwapBuffers"));
    if (!real) std::abort();
    recordSwap();
    real();
}
