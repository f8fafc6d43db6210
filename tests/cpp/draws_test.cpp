// The exact integer draw and feature shuffle: reference values for seed 42,
// the number of generator outputs each consumes, and both shuffle paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "growth/draws.h"

namespace quelm {
namespace {

std::vector<std::int32_t> Iota(std::size_t n) {
    std::vector<std::int32_t> list(n);
    std::iota(list.begin(), list.end(), 0);
    return list;
}

TEST(UniformIndexDraw, ReferenceValuesForSeed42) {
    Generator g(42);
    std::vector<std::int64_t> drawn;
    for (int k = 0; k < 10; ++k) drawn.push_back(UniformIndexDraw(0, 9, g));
    EXPECT_EQ(drawn, (std::vector<std::int64_t>{3, 7, 9, 1, 7, 7, 5, 5, 1, 4}));

    // The same ten outputs shifted by the lower bound.
    Generator shifted(42);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(UniformIndexDraw(-20, -11, shifted), drawn[k] - 20) << "draw " << k;
}

TEST(UniformIndexDraw, ScalesEachOutputAndConsumesOneWhenNotRejected) {
    // For ranges 2, 3 and 10 the rejected outputs are the top one to six
    // values, which a few thousand outputs of seed 42 do not contain: every
    // draw is floor(output / scaling) and consumes exactly one output.
    struct Range {
        std::int64_t b;
        std::uint64_t scaling;
    };
    for (const Range r : {Range{1, 2147483647u}, Range{2, 1431655765u}, Range{9, 429496729u}}) {
        Generator g(42);
        Generator raw(42);
        for (int k = 0; k < 3000; ++k) {
            const std::uint64_t u = raw();
            ASSERT_LT(u, (static_cast<std::uint64_t>(r.b) + 1) * r.scaling);
            ASSERT_EQ(UniformIndexDraw(0, r.b, g), static_cast<std::int64_t>(u / r.scaling))
                << "range [0, " << r.b << "], draw " << k;
        }
        EXPECT_TRUE(g == raw) << "range [0, " << r.b << "]";
    }
}

TEST(UniformIndexDraw, RejectsOutputsAtOrAboveTheLimit) {
    // Range 2^31 + 1: scaling 1, limit 2^31 + 1, so about half of all outputs
    // are rejected and the result is the first output below the limit.
    const std::int64_t b = std::int64_t{1} << 31;
    const std::uint64_t limit = (std::uint64_t{1} << 31) + 1;
    Generator g(42);
    Generator raw(42);
    int rejected = 0;
    for (int k = 0; k < 200; ++k) {
        std::uint64_t u = raw();
        while (u >= limit) {
            ++rejected;
            u = raw();
        }
        ASSERT_EQ(UniformIndexDraw(0, b, g), static_cast<std::int64_t>(u)) << "draw " << k;
        ASSERT_TRUE(g == raw) << "draw " << k << " consumed a different number of outputs";
    }
    EXPECT_GT(rejected, 50);
}

TEST(UniformIndexDraw, AnOutputEqualToTheLimitIsRejected) {
    // For a range u above 2^31 the scaling is 1 and the limit is u itself, so
    // drawing from [0, u - 1] just before the output u must reject it.
    Generator raw(42);
    std::uint64_t skipped = 0;
    std::uint64_t u = raw();
    while (u <= (std::uint64_t{1} << 31)) {
        ++skipped;
        u = raw();
    }
    std::uint64_t next = raw();
    while (next >= u) next = raw();
    Generator g(42);
    g.discard(skipped);
    EXPECT_EQ(UniformIndexDraw(0, static_cast<std::int64_t>(u) - 1, g), static_cast<std::int64_t>(next));
    EXPECT_TRUE(g == raw);
}

TEST(SkipUniformIndexDraws, LeavesTheGeneratorAsTheDrawsWould) {
    // Widths with no rejection, with about half rejected, the widest below
    // full width and full width itself (no rejection test at all).
    struct Case {
        std::int64_t a;
        std::int64_t b;
    };
    const Case cases[] = {{0, 0}, {0, 9}, {-3, 20000}, {0, std::int64_t{1} << 31}, {0, 0xFFFFFFFEll}, {-5, -5 + 0xFFFFFFFFll}};
    for (const Case& c : cases) {
        for (const std::int64_t count : {0, 1, 7, 1000}) {
            Generator drawn(42);
            for (std::int64_t k = 0; k < count; ++k) UniformIndexDraw(c.a, c.b, drawn);
            Generator skipped(42);
            SkipUniformIndexDraws(c.a, c.b, count, skipped);
            EXPECT_TRUE(skipped == drawn) << "[" << c.a << ", " << c.b << "], " << count << " draws";
        }
    }
}

TEST(UniformIndexDraw, FullWidthTakesOneOutputUnchanged) {
    const std::int64_t span = 0xFFFFFFFFll;  // b - a = 2^32 - 1
    Generator g(42);
    Generator raw(42);
    for (int k = 0; k < 100; ++k) {
        const std::uint64_t u = raw();
        EXPECT_EQ(UniformIndexDraw(-5, -5 + span, g), -5 + static_cast<std::int64_t>(u)) << "draw " << k;
    }
    EXPECT_TRUE(g == raw);
}

TEST(UniformIndexDraw, SingleValueRange) {
    Generator g(42);
    Generator raw(42);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(UniformIndexDraw(7, 7, g), 7);
    raw.discard(20);  // one output per draw (only the output 2^32 - 1 is rejected)
    EXPECT_TRUE(g == raw);
}

struct ShuffleCase {
    std::size_t n;
    std::vector<std::int32_t> expected;
    // The draws the shuffle is defined to consume, as (0, b) ranges.
    std::vector<std::int64_t> draw_bounds;
};

TEST(ShuffleFeatures, ReferenceShufflesAndTheirDraws) {
    const std::vector<ShuffleCase> cases = {
        {5, {4, 0, 2, 3, 1}, {5, 19}},
        {4, {1, 3, 2, 0}, {1, 11}},
        {10, {1, 6, 7, 0, 5, 9, 8, 2, 3, 4}, {1, 11, 29, 55, 89}},
        {0, {}, {}},
        {1, {0}, {}},
        {2, {}, {1}},
        {3, {}, {5}},
    };
    for (const ShuffleCase& c : cases) {
        const std::string name = "list of " + std::to_string(c.n);
        Generator g(42);
        std::vector<std::int32_t> list = Iota(c.n);
        ShuffleFeatures(list, g);
        if (!c.expected.empty() || c.n == 0) {
            EXPECT_EQ(list, c.expected) << name;
        }
        std::vector<std::int32_t> sorted = list;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, Iota(c.n)) << name << " is not a permutation";

        Generator consumed(42);
        for (const std::int64_t bound : c.draw_bounds) UniformIndexDraw(0, bound, consumed);
        EXPECT_TRUE(g == consumed) << name << " consumed other draws than defined";
    }
}

TEST(ShuffleFeatures, SmallListsFollowTheirDraw) {
    // Two elements: one draw r of (0, 1) swaps L[1] with L[r], so r = 0
    // exchanges them and r = 1 leaves them. Three: one
    // draw x of (0, 5) swaps L[1] with L[x / 3], then L[2] with L[x % 3].
    for (std::uint32_t seed = 1; seed <= 50; ++seed) {
        Generator g(seed);
        Generator copy(seed);
        std::vector<std::int32_t> two{10, 20};
        ShuffleFeatures(two, g);
        const auto r = UniformIndexDraw(0, 1, copy);
        const std::vector<std::int32_t> expected_two = r == 1 ? std::vector<std::int32_t>{10, 20}
                                                              : std::vector<std::int32_t>{20, 10};
        EXPECT_EQ(two, expected_two) << seed;

        std::vector<std::int32_t> three{10, 20, 30};
        ShuffleFeatures(three, g);
        const auto x = UniformIndexDraw(0, 5, copy);
        std::vector<std::int32_t> expected{10, 20, 30};
        std::swap(expected[1], expected[static_cast<std::size_t>(x / 3)]);
        std::swap(expected[2], expected[static_cast<std::size_t>(x % 3)]);
        EXPECT_EQ(three, expected) << seed;
        EXPECT_TRUE(g == copy) << seed;
    }
}

TEST(ShuffleFeatures, ShufflesStartFromTheOrderLeftBefore) {
    // A second shuffle permutes the list in place, continuing the generator.
    Generator g(42);
    std::vector<std::int32_t> list = Iota(5);
    ShuffleFeatures(list, g);
    ShuffleFeatures(list, g);
    Generator again(42);
    std::vector<std::int32_t> first = Iota(5);
    ShuffleFeatures(first, again);
    std::vector<std::int32_t> second = first;
    ShuffleFeatures(second, again);
    EXPECT_EQ(list, second);
    EXPECT_NE(second, first);
}

// One draw per element, as defined for lists too long for paired draws.
void OneDrawPerElement(std::vector<std::int32_t>& list, Generator& g) {
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto r = static_cast<std::size_t>(UniformIndexDraw(0, static_cast<std::int64_t>(i), g));
        std::swap(list[i], list[r]);
    }
}

// Paired draws, for lists of up to 65535 entries.
void PairedDraws(std::vector<std::int32_t>& list, Generator& g) {
    const std::size_t n = list.size();
    std::size_t i = 1;
    if (n % 2 == 0) {
        const auto r = static_cast<std::size_t>(UniformIndexDraw(0, 1, g));
        std::swap(list[1], list[r]);
        i = 2;
    }
    for (; i < n; i += 2) {
        const std::uint64_t b0 = i + 1, b1 = i + 2;
        const auto x = static_cast<std::uint64_t>(UniformIndexDraw(0, static_cast<std::int64_t>(b0 * b1 - 1), g));
        std::swap(list[i], list[x / b1]);
        std::swap(list[i + 1], list[x % b1]);
    }
}

TEST(ShuffleFeatures, LongListsSwitchToOneDrawPerElementAbove65535) {
    struct LongCase {
        std::size_t n;
        bool paired;
    };
    for (const LongCase c : {LongCase{65534, true}, LongCase{65535, true}, LongCase{65536, false},
                             LongCase{70001, false}}) {
        const std::string name = "list of " + std::to_string(c.n);
        Generator g(42);
        std::vector<std::int32_t> list = Iota(c.n);
        ShuffleFeatures(list, g);

        Generator ref_g(42);
        std::vector<std::int32_t> ref = Iota(c.n);
        if (c.paired) {
            PairedDraws(ref, ref_g);
        } else {
            OneDrawPerElement(ref, ref_g);
        }
        EXPECT_TRUE(list == ref) << name;
        EXPECT_TRUE(g == ref_g) << name << " consumed other draws than defined";

        // The other path draws differently, so the comparison above can tell.
        Generator other_g(42);
        std::vector<std::int32_t> other = Iota(c.n);
        if (c.paired) {
            OneDrawPerElement(other, other_g);
        } else {
            PairedDraws(other, other_g);
        }
        EXPECT_FALSE(list == other) << name;
    }
}

}  // namespace
}  // namespace quelm
