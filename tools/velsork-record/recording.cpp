/*
 * Turns a game recording into text records and reads such text back. The writing functions build
 * complete, terminated lines, and parseRecording walks a text line by line, taking the two header
 * lines by position and then the timed records. The two sides meet in the escape pair: escapeBytes
 * leaves no raw line end in a payload, so the parser can cut at each line end before it decodes
 * anything. A decoding error gets its line number only in parseRecording.
 */
#include "recording.h"

#include <cstdio>
#include <stdexcept>

namespace {

// The value of one hexadecimal digit (either case), or -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A time field: one or more decimal digits, nothing else; -1 otherwise.
std::int64_t parseMicros(std::string_view digits) {
    // Eighteen digits at most, leading zeros included: 999999999999999999 still fits in 64 bits,
    // so the sum below cannot overflow and -1 stays free to mean a bad field.
    if (digits.empty() || digits.size() > 18) return -1;
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string escapeBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, 0xe9 would be negative and print as ffffffe9; as unsigned char it
        // gives \xe9, which with its terminator fills the five bytes of hex.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u > 0x7e) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescapeBytes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) throw std::runtime_error("dangling escape");
        const char e = text[++i];
        if (e == '\\') {
            out += '\\';
        } else if (e == 'n') {
            out += '\n';
        } else if (e == 'x') {
            // Each digit is checked against the end of the text first, so "\x3" at the end is
            // refused rather than read past; "\x3b" gives 3 * 16 + 11 = 59, a semicolon.
            const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) throw std::runtime_error("bad escape");
            out += static_cast<char>(high * 16 + low);
            // Skips the first digit and stands on the second; the loop's own ++i then moves past
            // it.
            i += 2;
        } else {
            throw std::runtime_error("bad escape");
        }
    }
    return out;
}

std::string recordHeader(const std::string& mapPath) {
    return "velsork-recording 1\nmap " + escapeBytes(mapPath) + "\n";
}

std::string recordLine(const RecordedMessage& message) {
    return std::to_string(message.micros) + " " + message.from + " " + escapeBytes(message.bytes) + "\n";
}

std::string recordCut(std::int64_t micros, std::string_view bytes) {
    return std::to_string(micros) + " cut " + escapeBytes(bytes) + "\n";
}

std::string recordEnd(std::int64_t micros) { return std::to_string(micros) + " end\n"; }

Recording parseRecording(std::string_view text) {
    Recording recording;
    std::size_t lineNumber = 0;
    std::int64_t lastMicros = 0;
    bool ended = false;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        // The recorder ends every record with a line end; a record without
        // one was being written when the recorder stopped.
        if (eol == std::string_view::npos && lineNumber >= 2 && !ended) break;
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        ++lineNumber;
        const auto fault = [&](const char* what) {
            return std::runtime_error("line " + std::to_string(lineNumber) + ": " + what);
        };
        const auto unescaped = [&](std::string_view bytes) {
            try {
                return unescapeBytes(bytes);
            } catch (const std::runtime_error& e) {
                throw fault(e.what());
            }
        };
        if (lineNumber == 1) {
            if (line != "velsork-recording 1") throw fault("not a velsork recording");
            continue;
        }
        if (lineNumber == 2) {
            if (line.substr(0, 4) != "map ") throw fault("expected the map line");
            recording.mapPath = unescaped(line.substr(4));
            continue;
        }
        if (ended) throw fault("record after the end");
        const std::size_t space = line.find(' ');
        // Without a space the whole line is taken as the time and may parse, as in "300"; hence
        // the npos test next, which also keeps space + 1 from wrapping to 0.
        const std::int64_t micros = parseMicros(line.substr(0, space));
        if (space == std::string_view::npos || micros < 0) throw fault("expected a time");
        // Equal times pass; the first record is measured against 0.
        if (micros < lastMicros) throw fault("time goes backwards");
        lastMicros = micros;
        const std::string_view rest = line.substr(space + 1);
        if (rest == "end") {
            recording.endMicros = micros;
            ended = true;
        } else if (rest.size() >= 2 && (rest[0] == 'S' || rest[0] == 'C') && rest[1] == ' ') {
            if (rest[0] == 'S' && recording.cutMessage) throw fault("server message after the cut one");
            recording.messages.push_back({micros, rest[0], unescaped(rest.substr(2))});
        } else if (rest.substr(0, 4) == "cut ") {
            if (recording.cutMessage) throw fault("a second cut message");
            recording.cutMessage = RecordedMessage{micros, 'S', unescaped(rest.substr(4))};
        } else {
            throw fault("expected S, C, cut or end");
        }
    }
    if (lineNumber < 2) throw std::runtime_error("recording too short");
    if (!ended) {
        recording.endsEarly = true;
        // With no complete record after the header this is 0.
        recording.endMicros = lastMicros;
    }
    return recording;
}
