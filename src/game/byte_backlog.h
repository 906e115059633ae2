#pragma once
// Bytes that have arrived and not yet been handed on, in arrival order:
// appended at the back, taken from the front. Memory: the bytes not yet
// taken, plus those taken since the backlog last ran empty (it starts over
// from the beginning of its storage whenever it does).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

class ByteBacklog {
public:
    bool empty() const { return start_ == bytes_.size(); }
    std::size_t size() const { return bytes_.size() - start_; }  // bytes not yet taken

    void append(std::string_view more) { bytes_.append(more); }
    void append(char byte) { bytes_ += byte; }

    // Moves up to `capacity` bytes from the front into `into`; returns how
    // many (0 when empty).
    std::size_t take(char* into, std::size_t capacity) {
        const std::size_t count = std::min(capacity, bytes_.size() - start_);
        std::memcpy(into, bytes_.data() + start_, count);
        start_ += count;
        if (start_ == bytes_.size()) {
            bytes_.clear();
            start_ = 0;
        }
        return count;
    }

private:
    std::string bytes_;
    std::size_t start_ = 0;  // bytes_ before this are taken
};
