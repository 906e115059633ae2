/*
 * Checks the random source against fixed first draws, against the arithmetic that joins two
 * integer draws into one fraction, and against a second model written another way. The model fills
 * a 48-word table from two seeds, then makes a draw by xoring the next table word with a fresh
 * step of its linear generator. Both sides must be drawn in lockstep, since one extra draw shifts
 * the values that follow.
 */
#include "sim/random_source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// A second, independently written model of the generator: Park-Miller by
// plain 64-bit remainder instead of Schrage's method, and the table refill
// written over a growing history instead of in place. Word i of refill pass
// k is history[48 k + i] = history[48 k + i - 8] - history[48 (k - 1) + i] - carry.
class ReferenceGenerator {
public:
    // Starting at 2b + 1 makes even b = 0 give the nonzero state 1; from state zero the
    // multiplication would yield zero for good.
    ReferenceGenerator(std::uint64_t a, std::uint64_t b) : lcg_(2 * b + 1) {
        std::uint64_t x = a;
        std::vector<std::uint64_t> made;
        for (int word = 0; word < 48; ++word) {
            std::uint64_t acc = 0;
            for (int bit = 0; bit < 31; ++bit) {
                lcg_ = lcg_ * 48271 % 2147483647;
                std::uint64_t y = (x ^ (x << 18)) % (1ull << 31);
                x = y ^ (y >> 13);
                // New bits enter at position 30 and move down, so after 31 steps the first bit
                // made is bit 0.
                acc = (acc >> 1) | ((lcg_ ^ x) & (1ull << 30));
            }
            made.push_back(acc);
        }
        history_.assign(made.rbegin(), made.rend());
    }

    std::uint64_t next() {
        // The first 48 draws read the seeded words. base is fixed before the loop because
        // push_back grows the history; from i = 8 on, the near lag reads words of this same pass.
        if (used_ == history_.size()) {
            const std::size_t base = history_.size();
            for (std::size_t i = 0; i < 48; ++i) {
                const std::int64_t y = static_cast<std::int64_t>(history_[base + i - 8]);
                const std::int64_t z = static_cast<std::int64_t>(history_[base + i - 48]);
                const std::int64_t difference = y - z - carry_;
                // A borrow adds 2^31 and is passed on: 3 - 5 - 0 = -2 becomes 2147483646, and the
                // next word loses one more.
                carry_ = difference < 0 ? 1 : 0;
                history_.push_back(static_cast<std::uint64_t>(difference + (carry_ << 31)));
            }
        }
        lcg_ = lcg_ * 48271 % 2147483647;
        return (history_[used_++] ^ lcg_) % (1ull << 30);
    }

private:
    std::vector<std::uint64_t> history_;
    std::size_t used_ = 0;
    std::uint64_t lcg_;
    std::int64_t carry_ = 0;
};

TEST(RandomSource, FirstNaturalsFromTheServerSeeds) {
    RandomSource random;
    const std::uint32_t expected[] = {765406534, 19538000, 16918044, 491804312, 493428753};
    for (std::uint32_t value : expected) EXPECT_EQ(random.nextNatural(), value);
}

TEST(RandomSource, FirstUniformIsMadeOfTheFirstTwoNaturals) {
    RandomSource random;
    EXPECT_EQ(random.nextUniform(), 0.7128403838893363);
}

TEST(RandomSource, UniformTakesTheFirstNaturalAsTheHighPart) {
    RandomSource uniforms;
    RandomSource naturals;
    for (int i = 0; i < 200; ++i) {
        const double n1 = naturals.nextNatural();
        const double n2 = naturals.nextNatural();
        const double u = uniforms.nextUniform();
        ASSERT_EQ(u, (n1 + n2 * 0x1p-30) * 0x1p-30) << "draw " << i;
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

// Crosses many table refills, where the lags and the carry matter.
TEST(RandomSource, MatchesTheReferenceModelAcrossRefills) {
    struct Seeds {
        std::uint32_t a, b;
    };
    for (Seeds seeds : {Seeds{42, 27}, Seeds{1, 0}, Seeds{123456789, 987654}}) {
        RandomSource random(seeds.a, seeds.b);
        ReferenceGenerator reference(seeds.a, seeds.b);
        for (int i = 0; i < 48 * 40; ++i) {
            const std::uint32_t value = random.nextNatural();
            ASSERT_EQ(value, reference.next()) << "seeds " << seeds.a << "," << seeds.b << " draw " << i;
            ASSERT_LT(value, 1u << 30);
        }
    }
}

}  // namespace
