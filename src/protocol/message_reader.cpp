/*
 * Turns the server's byte stream back into typed records. MessageReader collects bytes through
 * append and hands out whole messages through next; parseMessage then splits one message into
 * tokens and lets the first token choose the record to fill. Input that does not fit ends in a
 * ProtocolError instead of a partly filled record. The tokens are views into the message text,
 * which must stay alive while it is parsed.
 */
#include "protocol/message_reader.h"

#include <charconv>

namespace wire {

namespace {

// Splits the text before the terminator at single spaces. A message with
// numbers ends in " ;", so the last token is empty; a message without
// fields would end right after its letter.
std::vector<std::string_view> tokens(std::string_view text) {
    if (text.empty() || text.back() != ';') throw ProtocolError("message without \";\"");
    text.remove_suffix(1);
    if (text.empty() || text.back() != ' ') throw ProtocolError("no space before \";\"");
    text.remove_suffix(1);
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t space = text.find(' ', from);
        // At the last token space is npos, and substr cuts the too large count down to the rest of
        // the text.
        out.push_back(text.substr(from, space - from));
        if (space == std::string_view::npos) break;
        from = space + 1;
    }
    // This also catches a leading space and the bare text " ;", so callers can rely on a first
    // token with at least one character.
    for (auto t : out) {
        if (t.empty()) throw ProtocolError("two spaces in a row");
    }
    return out;
}

// A real number with 1 or 3 decimals: "-40.000", "90.0"; "nan" and "inf"
// are possible too.
double real(std::string_view token) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars stops at the first character that does not fit, so "1.5x" is refused only by
    // comparing end. The number of decimals is not checked.
    if (error != std::errc() || end != token.data() + token.size()) {
        throw ProtocolError("not a number: \"" + std::string(token) + "\"");
    }
    return value;
}

// Whole milliseconds; "~" stands for a minus sign.
std::int64_t millis(std::string_view token) {
    const bool negative = !token.empty() && token.front() == '~';
    if (negative) token.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars would take a "-" itself, so it is refused here, as are "~-5" and a lone "~".
    // "~250" gives -250.
    if (token.empty() || token.front() == '-' || error != std::errc() || end != token.data() + token.size()) {
        throw ProtocolError("not a time: \"" + std::string(token) + "\"");
    }
    return negative ? -value : value;
}

Control control(std::string_view token) {
    static constexpr std::string_view accelLetters = "b-a";
    static constexpr std::string_view turnLetters = "Rr-lL";
    if (token.size() != 2 || accelLetters.find(token[0]) == std::string_view::npos ||
        turnLetters.find(token[1]) == std::string_view::npos) {
        throw ProtocolError("not a control state: \"" + std::string(token) + "\"");
    }
    // The position in the letter string is the value, shifted so that "-" gives 0: "aL" has
    // positions 2 and 4 and becomes accel 1, turn 2.
    return Control{static_cast<int>(accelLetters.find(token[0])) - 1,
                   static_cast<int>(turnLetters.find(token[1])) - 2};
}

// `count` includes the message letter, which the error text leaves out: 9 tokens are reported as 8
// fields.
void expectCount(const std::vector<std::string_view>& t, std::size_t count) {
    if (t.size() != count) {
        throw ProtocolError("message \"" + std::string(t[0]) + "\" has " + std::to_string(t.size() - 1) +
                            " fields, expected " + std::to_string(count - 1));
    }
}

TelemetryMessage telemetry(const std::vector<std::string_view>& t) {
    if (t.size() < 7) throw ProtocolError("telemetry too short");
    TelemetryMessage m;
    m.timeMs = millis(t[1]);
    m.control = control(t[2]);
    m.x = real(t[3]);
    m.y = real(t[4]);
    m.dir = real(t[5]);
    m.speed = real(t[6]);
    std::size_t i = 7;
    // Reads the k-th number after the tag at i; the bounds check covers a last group that ends too
    // early.
    auto field = [&](std::size_t k) {
        if (i + k >= t.size()) throw ProtocolError("object group cut short");
        return real(t[i + k]);
    };
    while (i < t.size()) {
        const std::string_view tag = t[i];
        if (tag == "b" || tag == "c" || tag == "h") {
            const SeenCircle c{field(1), field(2), field(3)};
            if (tag == "b") m.boulders.push_back(c);
            if (tag == "c") m.craters.push_back(c);
            // The three numbers of "h" are parsed, and so checked, but not kept.
            if (tag == "h") m.homeSeen = true;
            i += 4;
        } else if (tag == "m") {
            m.martians.push_back(SeenMartian{field(1), field(2), field(3), field(4)});
            i += 5;
        } else {
            throw ProtocolError("unknown object tag \"" + std::string(tag) + "\"");
        }
    }
    return m;
}

}  // namespace

Message parseMessage(std::string_view text) {
    const auto t = tokens(text);
    const std::string_view letter = t[0];
    if (letter == "I") {
        expectCount(t, 9);
        return InitMessage{real(t[1]), real(t[2]), millis(t[3]), real(t[4]),
                           real(t[5]), real(t[6]), real(t[7]), real(t[8])};
    }
    if (letter == "T") return telemetry(t);
    if (letter == "B" || letter == "C" || letter == "K" || letter == "S") {
        expectCount(t, 2);
        return EventMessage{letter[0], millis(t[1])};
    }
    if (letter == "E") {
        expectCount(t, 3);
        return RunEndMessage{millis(t[1]), millis(t[2])};
    }
    throw ProtocolError("unknown message \"" + std::string(letter) + "\"");
}

void MessageReader::append(std::string_view bytes) {
    // Drops the messages already handed out. searched_ is never below start_, so the subtraction
    // cannot wrap, but it has to come before start_ is cleared.
    pending_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
    pending_.append(bytes);
}

std::optional<std::string> MessageReader::next() {
    const std::size_t end = pending_.find(';', searched_);
    if (end == std::string::npos) {
        // The next search starts behind the bytes already seen: after "B 12" it resumes at 4, and
        // once "0 ;C" is appended it finds the ";" at 6 and leaves "C" pending.
        searched_ = pending_.size();
        return std::nullopt;
    }
    std::string message = pending_.substr(start_, end + 1 - start_);
    start_ = end + 1;
    searched_ = start_;
    return message;
}

}  // namespace wire
