#include "recording.h"

#include <cstdio>
#include <stdexcept>

std::string escapeBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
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
        } else if (e == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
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

std::string recordEnd(std::int64_t micros) { return std::to_string(micros) + " end\n"; }

Recording parseRecording(std::string_view text) {
    Recording recording;
    std::size_t lineNumber = 0;
    bool ended = false;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        ++lineNumber;
        const auto fault = [&](const char* what) {
            return std::runtime_error("line " + std::to_string(lineNumber) + ": " + what);
        };
        if (lineNumber == 1) {
            if (line != "velsork-recording 1") throw fault("not a velsork recording");
            continue;
        }
        if (lineNumber == 2) {
            if (line.substr(0, 4) != "map ") throw fault("expected the map line");
            recording.mapPath = unescapeBytes(line.substr(4));
            continue;
        }
        if (line.empty()) continue;
        if (ended) throw fault("record after the end");
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) throw fault("expected a time");
        std::int64_t micros = 0;
        try {
            micros = std::stoll(std::string(line.substr(0, space)));
        } catch (const std::exception&) {
            throw fault("expected a time");
        }
        const std::string_view rest = line.substr(space + 1);
        if (rest == "end") {
            recording.endMicros = micros;
            ended = true;
        } else if (rest.size() >= 2 && (rest[0] == 'S' || rest[0] == 'C') && rest[1] == ' ') {
            recording.messages.push_back({micros, rest[0], unescapeBytes(rest.substr(2))});
        } else {
            throw fault("expected S, C or end");
        }
    }
    if (lineNumber < 2) throw std::runtime_error("recording too short");
    return recording;
}
