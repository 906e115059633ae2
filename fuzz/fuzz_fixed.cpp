// The fixed-point text of any non-negative finite double, with 1 or 3
// decimals, must equal what the C library's printf writes.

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
    if (!std::isfinite(x)) return 0;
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
