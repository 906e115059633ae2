/*
 * Pieces queue in a vector read through an advancing index, and the text of lines gathers in one
 * string that they refer to by offset. Taking a piece erases nothing; storage is cleared by a
 * later keep that finds the queue empty.
 */
#include "game/kept_output.h"

#include <utility>

void KeptOutput::keepBytes(Time due, std::size_t count) {
    if (count == 0) return;
    keptBytes_ += count;
    // Released pieces stay in the vector, so without the empty() test the count could join a piece
    // already taken and never be emitted.
    if (!empty() && pieces_.back().kind == Kind::Bytes && pieces_.back().due == due) {
        pieces_.back().size += count;
    } else {
        keep({due, Kind::Bytes, count, 0});
    }
}

void KeptOutput::keepLine(Time due, const std::string& line) {
    // Must come before keep(), which makes the queue non-empty; the offsets of waiting lines need
    // their text left in place.
    if (empty()) text_.clear();
    keep({due, Kind::Line, line.size(), text_.size()});
    text_ += line;
}

void KeptOutput::keepFinish(Time due) { keep({due, Kind::Finish, 0, 0}); }

void KeptOutput::keepFailure(Time due, std::exception_ptr failure) {
    failure_ = std::move(failure);
    keep({due, Kind::Failure, 0, 0});
}

void KeptOutput::keep(Stored stored) {
    if (empty()) {
        // Everything released: start over in the same storage.
        pieces_.clear();
        next_ = 0;
    }
    pieces_.push_back(stored);
}

KeptOutput::Piece KeptOutput::takeFirst() {
    const Stored stored = pieces_[next_++];
    Piece piece{stored.due, stored.kind, 0, {}, nullptr};
    switch (stored.kind) {
        case Kind::Bytes:
            piece.bytes = stored.size;
            keptBytes_ -= stored.size;
            break;
        case Kind::Line: piece.text = std::string_view(text_).substr(stored.begin, stored.size); break;
        case Kind::Finish: break;
        case Kind::Failure: piece.failure = std::exchange(failure_, nullptr); break;
    }
    return piece;
}
