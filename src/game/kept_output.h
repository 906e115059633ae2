#pragma once
// What events run ahead of the clock leave for later: bytes for the
// controller, lines for standard output, the end of the game and a failure,
// each with the time it is due to leave, in the order the events made them.
//
// Invariants: due times never decrease from one piece to the next; a
// failure is the last piece. The text of every piece lives in one buffer
// that keeps its capacity once emptied, so a running game does not
// allocate.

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
        Bytes,    // for the controller
        Line,     // one line of standard output, "\n" included
        Finish,   // the end of the game after the last run
        Failure,  // an event raised: the game ends with it
    };
    struct Piece {
        Time due = 0;
        Kind kind = Kind::Bytes;
        std::string_view text;       // Bytes and Line; valid until the next keep
        std::exception_ptr failure;  // Failure
    };

    bool empty() const { return next_ == pieces_.size(); }
    // The due time of the first piece; must not be empty.
    Time firstDue() const { return pieces_[next_].due; }

    // Moves `bytes` to the end (empties it); none kept when it is empty.
    // Joins the last piece when that is bytes due at the same time.
    void keepBytes(Time due, std::string& bytes);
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
        std::size_t begin;  // into text_
        std::size_t end;
    };
    void keep(Time due, Kind kind, std::string_view text);
    Piece takeFirst();

    std::vector<Stored> pieces_;
    std::size_t next_ = 0;  // the first piece not yet released
    std::string text_;
    std::exception_ptr failure_;
};
