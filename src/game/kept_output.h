#pragma once
// What events run ahead of the clock leave for later, in the order the
// events made it, each piece with the time it is due to leave: bytes for
// the controller, lines for standard output, the end of the game and a
// failure. The bytes themselves wait in the output buffer's hold, in the
// same order: a bytes piece only counts them, so keeping a message costs
// no copy of it.
//
// Invariants: due times never decrease from one piece to the next; a
// failure is the last piece. Storage is reused once emptied, so a running
// game does not allocate.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

class KeptOutput {
public:
    enum class Kind : std::uint8_t {
        Bytes,    // for the controller: the next `bytes` held bytes
        Line,     // one line of standard output, "\n" included
        Finish,   // the end of the game after the last run
        Failure,  // an event raised: the game ends with it
    };
    struct Piece {
        Time due = 0;
        Kind kind = Kind::Bytes;
        std::size_t bytes = 0;       // Bytes
        std::string_view text;       // Line; valid until the next keep
        std::exception_ptr failure;  // Failure
    };

    bool empty() const { return next_ == pieces_.size(); }
    // The due time of the first piece; must not be empty.
    Time firstDue() const { return pieces_[next_].due; }
    // The bytes counted by the pieces not yet released.
    std::size_t keptBytes() const { return keptBytes_; }

    // Counts `count` more held bytes (none kept for 0); joins the last
    // piece when that is bytes due at the same time.
    void keepBytes(Time due, std::size_t count);
    void keepLine(Time due, const std::string& line);
    void keepFinish(Time due);
    void keepFailure(Time due, std::exception_ptr failure);

    // Removes every piece due at or before `t`, first to last, and hands
    // each to `emit` once it is removed (so a piece that raises in `emit`
    // is gone as well).
    template <class Emit>
    void releaseDueBy(Time t, Emit&& emit) {
        while (!empty() && pieces_[next_].due <= t) emit(takeFirst());
    }

private:
    struct Stored {
        Time due;
        Kind kind;
        std::size_t size;   // bytes counted, or the length of the line
        std::size_t begin;  // a line's first byte in text_
    };
    void keep(Stored stored);
    Piece takeFirst();

    std::vector<Stored> pieces_;
    std::size_t next_ = 0;  // the first piece not yet released
    std::size_t keptBytes_ = 0;
    std::string text_;  // the lines' text
    std::exception_ptr failure_;
};
