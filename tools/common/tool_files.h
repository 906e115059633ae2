#pragma once
// Files the tools read on a recording's word and files they write for the
// user: reading only regular files of a bounded size (a named FIFO or a
// device never blocks or floods a tool), telling whether two paths are one
// file, and replacing a file whole, so that a failed write leaves the old
// file (or none) and never a truncated one.

#include <cstddef>
#include <string>
#include <string_view>

// The whole file. Throws std::runtime_error "PATH: ..." when it cannot be
// opened or read, is not a regular file, or holds more than `maxBytes`.
std::string readRegularFile(const std::string& path, std::size_t maxBytes);

// True when both paths exist and name the same file (links included).
bool sameFile(const std::string& a, const std::string& b);

// Writes `bytes` to a new file beside `path` and renames it over `path`,
// with the permissions a newly created file gets (0666 less the umask).
// Throws std::runtime_error "cannot write PATH", after removing the new
// file.
void replaceFile(const std::string& path, std::string_view bytes);
