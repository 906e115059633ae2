/*
 * Draws random numbers by mixing a 48-word table with a congruential state. The constructor fills
 * the table bit by bit; each draw uses up one word and steps the state, and a spent table is
 * rewritten in place. Both parts persist between draws, so a result depends on all earlier calls.
 */
#include "sim/random_source.h"

namespace {

constexpr std::uint32_t kWordMask = 0x7fffffffu;    // 2^31 - 1: every word keeps 31 bits
constexpr std::uint32_t kNaturalMask = 0x3fffffffu;  // 2^30 - 1
constexpr std::uint32_t kTopBit = 0x40000000u;       // 2^30
constexpr int kTableSize = 48;
constexpr int kShortLag = 8;
constexpr int kBitsPerWord = 31;

// Park-Miller step x * 48271 mod (2^31 - 1), by Schrage's method so that no
// intermediate leaves 32 bits.
std::uint32_t nextCongruential(std::uint32_t x) {
    constexpr std::uint32_t multiplier = 48271;
    constexpr std::uint32_t q = 44488;
    constexpr std::uint32_t r = 3399;
    const std::uint32_t lo = multiplier * (x % q);
    const std::uint32_t hi = r * (x / q);
    return hi < lo ? lo - hi : lo + (kWordMask - hi);
}

std::uint32_t mixSeed(std::uint32_t x) {
    const std::uint32_t y = (x ^ (x << 18)) & kWordMask;
    return y ^ (y >> 13);
}

}  // namespace

RandomSource::RandomSource(std::uint32_t a, std::uint32_t b) : lcgState_((2 * b + 1) & kWordMask) {
    std::uint32_t x = a;
    for (int word = 0; word < kTableSize; ++word) {
        std::uint32_t acc = 0;
        for (int bit = 0; bit < kBitsPerWord; ++bit) {
            lcgState_ = nextCongruential(lcgState_);
            x = mixSeed(x);
            // The new bit enters at bit 30 and moves down one place per round, so after 31 rounds
            // the first one sits at bit 0.
            acc = (acc >> 1) | ((lcgState_ ^ x) & kTopBit);
        }
        table_[kTableSize - 1 - word] = acc;
    }
    next_ = 0;
    carry_ = 0;
}

void RandomSource::refill() {
    // The order matters: slots 0 to 7 read the old words 40 to 47, while slot 8 onward reads words
    // already rewritten in this pass.
    for (int i = 0; i < kTableSize; ++i) {
        const std::uint32_t y = table_[(i + kTableSize - kShortLag) % kTableSize];
        const std::uint32_t z = table_[i];
        const std::uint32_t borrow = carry_;
        table_[i] = (y - z - borrow) & kWordMask;
        // With y = 0, z = 1 and no borrow, the word wraps to 2^31 - 1 and the next slot, or the
        // next refill, subtracts one more.
        carry_ = y < z + borrow ? 1 : 0;
    }
    next_ = 0;
}

std::uint32_t RandomSource::nextNatural() {
    if (next_ == kTableSize) refill();
    lcgState_ = nextCongruential(lcgState_);
    const std::uint32_t result = (table_[next_] ^ lcgState_) & kNaturalMask;
    ++next_;
    return result;
}

double RandomSource::nextUniform() {
    constexpr double scale = 1.0 / 1073741824.0;  // 2^-30
    // Separate statements fix the draw order: the first natural gives the high part, the second
    // the low.
    const double n1 = nextNatural();
    const double n2 = nextNatural();
    return (n1 + n2 * scale) * scale;
}
