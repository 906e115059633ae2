// The fixed-point text of any non-negative finite double, with 1 or 3
// decimals, must equal what the C library's printf writes; a negative one is
// the same text behind "-"; not-a-number and infinities have fixed words.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(double) + 1) return 0;
    double x;
    std::memcpy(&x, data, sizeof x);
    const int decimals = (data[sizeof x] & 1) ? 3 : 1;
    if (std::isnan(x) || std::isinf(x)) {
        // Not-a-number is never less than zero, whatever its sign bit.
        std::string text;
        appendFixed(text, x, decimals);
        const char* expected = std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf";
        if (text != expected) __builtin_trap();
        return 0;
    }
    // Negative zero is not less than zero: no sign.
    x = std::fabs(x);
    std::string mine;
    appendFixed(mine, x, decimals);
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.*f", decimals, x);
    if (mine != expected) __builtin_trap();
    // A negative value is the same text behind a minus sign.
    if (x != 0.0) {
        std::string negative;
        appendFixed(negative, -x, decimals);
        if (negative != "-" + mine) __builtin_trap();
    }
    return 0;
}
