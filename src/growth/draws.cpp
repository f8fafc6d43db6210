/*
 * Turns raw 32-bit generator outputs into uniform integers and shuffles a feature list with them.
 * The number and order of generator calls are part of the result, so a change to either alters
 * every later draw from the same seed.
 */
#include "growth/draws.h"

#include <utility>

namespace quelm {

namespace {
constexpr std::uint64_t kMaxOutput = 0xFFFFFFFFull;  // 2^32 - 1
static_assert(Generator::min() == 0 && Generator::max() == kMaxOutput, "the draws assume a full 32-bit generator");
}

std::int64_t UniformIndexDraw(std::int64_t a, std::int64_t b, Generator& g) {
    const std::uint64_t width = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    // At full width the range would be 2^32, making scaling and limit 0 and the rejection loop
    // endless, so the raw output is used as the offset.
    if (width >= kMaxOutput) {
        return a + static_cast<std::int64_t>(g());
    }
    // For [0, 5] the range is 6, scaling 715827882 and limit 4294967292: the top four outputs are
    // redrawn, and division maps the others evenly onto 0 to 5.
    const std::uint64_t range = width + 1;
    const std::uint64_t scaling = kMaxOutput / range;
    const std::uint64_t limit = range * scaling;
    std::uint64_t r = g();
    while (r >= limit) r = g();
    // Both fit 32 bits (a 32-bit generator; scaling <= kMaxOutput), and a
    // 32-bit division costs a fraction of a 64-bit one on many processors.
    return a + static_cast<std::int64_t>(static_cast<std::uint32_t>(r) / static_cast<std::uint32_t>(scaling));
}

void SkipUniformIndexDraws(std::int64_t a, std::int64_t b, std::int64_t count, Generator& g) {
    const std::uint64_t width = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    if (width >= kMaxOutput) {
        g.discard(static_cast<unsigned long long>(count));
        return;
    }
    const std::uint64_t range = width + 1;
    // Must equal the limit in UniformIndexDraw, or the two would reject different outputs and
    // leave different states.
    const std::uint64_t limit = range * (kMaxOutput / range);
    for (std::int64_t k = 0; k < count; ++k) {
        while (g() >= limit) {
        }
    }
}

void ShuffleFeatures(std::vector<std::int32_t>& list, Generator& g) {
    const std::uint64_t n = list.size();
    if (n == 0) return;
    if (kMaxOutput / n >= n) {
        std::uint64_t i = 1;
        // Position 0 needs no draw, so an even list has an odd number left; one single swap lets
        // the rest go in pairs without running past the end.
        if (n % 2 == 0) {
            const auto r = static_cast<std::size_t>(UniformIndexDraw(0, 1, g));
            std::swap(list[1], list[r]);
            i = 2;
        }
        while (i < n) {
            const std::uint64_t b0 = i + 1;
            const std::uint64_t b1 = i + 2;
            const auto x = static_cast<std::uint64_t>(
                UniformIndexDraw(0, static_cast<std::int64_t>(b0 * b1 - 1), g));
            // One draw yields two independent indices: at i = 1, b0 is 2 and b1 is 3, so x = 5
            // gives 5 / 3 = 1 for position 1 and 5 % 3 = 2 for position 2.
            std::swap(list[i], list[x / b1]);
            std::swap(list[i + 1], list[x % b1]);
            i += 2;
        }
    } else {
        for (std::uint64_t i = 1; i < n; ++i) {
            const auto r = static_cast<std::size_t>(UniformIndexDraw(0, static_cast<std::int64_t>(i), g));
            std::swap(list[i], list[r]);
        }
    }
}

}  // namespace quelm
