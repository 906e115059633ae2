/*
 * Reads and replaces whole files through POSIX calls. Reading checks the opened descriptor, not
 * the path, so the file tested is the file read; the size from fstat only refuses early and sizes
 * the first buffer, and the loop enforces the limit. Replacing completes a temporary file before
 * rename puts it in place.
 */
#include "tool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

std::string reason(int errnum) { return std::strerror(errnum); }

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::string readRegularFile(const std::string& path, std::size_t maxBytes) {
    // Non-blocking, so that opening a FIFO with no writer returns at once.
    const Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) throw std::runtime_error(path + ": " + reason(errno));
    struct stat st {};
    if (fstat(file.fd, &st) != 0) throw std::runtime_error(path + ": " + reason(errno));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + ": not a regular file");
    const auto tooLarge = [&] {
        return std::runtime_error(path + ": larger than " + std::to_string(maxBytes) + " bytes");
    };
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) throw tooLarge();
    std::string bytes;
    // The spare byte leaves room for the read that finds the end: a 10-byte file fills 10 of 11,
    // then read returns 0. A zero-length request would return 0 without proving the end.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    // Read to the end: the file may have grown since fstat, up to the bound.
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > maxBytes) throw tooLarge();
            // With maxBytes 100, a growing file that began at 30 bytes gets buffers of 31, 62 and
            // 101; filling the 101st byte proves it too large.
            bytes.resize(std::min(maxBytes + 1, bytes.size() * 2));
        }
        const ssize_t n = read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(path + ": " + reason(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes) throw tooLarge();
    bytes.resize(filled);
    return bytes;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void replaceFile(const std::string& path, std::string_view bytes) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    const std::runtime_error failure("cannot write " + path);
    if (fd < 0) throw failure;
    const auto fail = [&] {
        close(fd);
        unlink(temporary.c_str());
        return failure;
    };
    const mode_t mask = umask(0);
    umask(mask);
    // mkstemp creates the file with mode 0600; a umask of 022 makes this 0644.
    if (fchmod(fd, 0666 & ~mask) != 0) throw fail();
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail();
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that a crash doesn't leave path naming an
    // incomplete file.
    if (fsync(fd) != 0) throw fail();
    // fail() isn't used here because it would close fd a second time.
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        throw failure;
    }
}
