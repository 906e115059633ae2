#pragma once
// A choice between two doubles without a branch, for a condition whose
// outcome varies from call to call (one mover to the next), where a
// mispredicted branch costs far more than the few integer operations this
// takes. Both values are computed by the caller beforehand; the one chosen
// is returned with its bits unchanged (signed zeros and NaNs included).

#include <bit>
#include <cstdint>

inline double choose(bool condition, double ifTrue, double ifFalse) {
    const std::uint64_t mask = -static_cast<std::uint64_t>(condition);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(ifTrue) & mask) |
                                 (std::bit_cast<std::uint64_t>(ifFalse) & ~mask));
}
