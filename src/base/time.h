#pragma once
// Time: a signed count of nanoseconds, used both for points on the clock and
// for durations. All arithmetic on it is exact integer arithmetic.

#include <cstdint>

using Time = std::int64_t;

constexpr Time fromMillis(std::int64_t ms) { return ms * 1'000'000; }
constexpr Time fromSeconds(std::int64_t s) { return s * 1'000'000'000; }

// Integer division in C++ truncates toward zero, which is the rule wanted.
constexpr std::int64_t toMillis(Time t) { return t / 1'000'000; }
constexpr std::int64_t toMicros(Time t) { return t / 1'000; }
constexpr double toSeconds(Time t) { return static_cast<double>(t) / 1e9; }
