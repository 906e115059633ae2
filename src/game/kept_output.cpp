#include "game/kept_output.h"

#include <utility>

void KeptOutput::keepBytes(Time due, std::string& bytes) {
    if (bytes.empty()) return;
    if (!empty() && pieces_.back().kind == Kind::Bytes && pieces_.back().due == due) {
        text_ += bytes;
        pieces_.back().end = text_.size();
    } else {
        keep(due, Kind::Bytes, bytes);
    }
    bytes.clear();
}

void KeptOutput::keepLine(Time due, const std::string& line) { keep(due, Kind::Line, line); }

void KeptOutput::keepFinish(Time due) { keep(due, Kind::Finish, {}); }

void KeptOutput::keepFailure(Time due, std::exception_ptr failure) {
    failure_ = std::move(failure);
    keep(due, Kind::Failure, {});
}

void KeptOutput::keep(Time due, Kind kind, std::string_view text) {
    if (empty()) {
        // Everything released: start over in the same storage.
        pieces_.clear();
        next_ = 0;
        text_.clear();
    }
    const std::size_t begin = text_.size();
    text_ += text;
    pieces_.push_back({due, kind, begin, text_.size()});
}

KeptOutput::Piece KeptOutput::takeFirst() {
    const Stored stored = pieces_[next_++];
    Piece piece{stored.due, stored.kind, std::string_view(text_).substr(stored.begin, stored.end - stored.begin),
                nullptr};
    if (stored.kind == Kind::Failure) piece.failure = std::exchange(failure_, nullptr);
    return piece;
}
