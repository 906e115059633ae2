/*
 * Turns arbitrary bytes into text for one line of output. The excerpt pair cuts first and escapes
 * afterwards, while printableLine keeps the whole length and copies UTF-8 letters unchanged.
 */
#include "error_text.h"

#include <cstdio>

std::string printableExcerpt(std::string_view bytes, std::size_t maxBytes) {
    const std::string_view kept = bytes.substr(0, maxBytes);
    std::string out;
    out.reserve(kept.size() + 24);
    for (const char c : kept) {
        // Where char is signed, a byte such as 0xe9 is negative and would be formatted as
        // ffffffe9, which hex has no room for.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20 || u >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    if (kept.size() < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

std::string quotedExcerpt(std::string_view bytes, std::size_t maxBytes) {
    std::string out(1, '"');
    out += printableExcerpt(bytes, maxBytes);
    out += '"';
    return out;
}

std::string printableLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [&out](unsigned char u) {
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02x", u);
        out += code;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u == 0x7f) {
            hex(u);
        } else if (u == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F take two bytes in UTF-8, c2 80 to c2 9f. Both are escaped, and ++i
            // keeps the second from being read again.
            hex(u);
            hex(static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}
