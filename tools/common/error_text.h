#pragma once
// Quoting untrusted bytes (a recorded message, a file's line) inside an
// error line for a terminal or a log: nothing quoted can move the cursor,
// change colours or end the line, and a long quote is cut.

#include <cstddef>
#include <string>
#include <string_view>

// How much of a quoted text an error line keeps, in bytes of the original.
inline constexpr std::size_t kQuoteBytes = 120;

// The bytes with every control character (below 0x20, and 0x7f), every
// byte above 0x7e and the backslash written as "\xHH" ("\\" for the
// backslash); past `maxBytes` of the original the rest is left out and
// "... (N bytes)" says how long the whole was.
std::string printableExcerpt(std::string_view bytes, std::size_t maxBytes = kQuoteBytes);

// printableExcerpt between double quotes.
std::string quotedExcerpt(std::string_view bytes, std::size_t maxBytes = kQuoteBytes);

// A whole error line made safe for a terminal, for text that may hold
// untrusted bytes anywhere (a path named by a recording): control
// characters (C0, DEL, and C1 written in UTF-8) become "\xHH"; everything
// else, backslashes and UTF-8 text included, stays as it is.
std::string printableLine(std::string_view text);
