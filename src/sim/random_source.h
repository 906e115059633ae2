#pragma once
// The server's one pseudo-random source: a lagged subtract-with-borrow
// generator (lags 48 and 8, modulus 2^31) whose output is combined by
// exclusive-or with a Park-Miller generator. Created once per process from
// its seed pair, (42, 27) in `server`, never reseeded, shared by every
// wandering martian across runs.

#include <array>
#include <cstdint>

struct SeedPair {
    std::uint32_t a = 42;
    std::uint32_t b = 27;
    bool operator==(const SeedPair&) const = default;
};

class RandomSource {
public:
    RandomSource(std::uint32_t a = SeedPair{}.a, std::uint32_t b = SeedPair{}.b);
    explicit RandomSource(SeedPair seed) : RandomSource(seed.a, seed.b) {}

    // Uniform in 0 .. 2^30 - 1.
    std::uint32_t nextNatural();
    // Uniform in [0, 1) from two successive naturals.
    double nextUniform();

private:
    void refill();

    std::array<std::uint32_t, 48> table_{};
    int next_ = 0;  // 48: refill before the next draw
    std::uint32_t lcgState_ = 0;
    std::uint32_t carry_ = 0;
};
