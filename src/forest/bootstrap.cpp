/*
 * Turns seeds and row weights into the row samples of a forest's trees, and moves a sample
 * generator to a later tree. The BootstrapRows constructors fix one of three ways to draw,
 * recorded in range_ and in which of the two cumulative arrays is filled, and Draw and Skip both
 * branch on it. The two must use up the same generator outputs, since a generator advanced by Skip
 * has to continue as if Draw had run. Saving and loading write that position as text and check it
 * against its arguments.
 */
#include "forest/bootstrap.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quelm {

namespace {
const char* const kStateTag = "quelm-bootstrap-state-1";
}  // namespace

std::uint32_t TreeGrowthSeed(std::uint32_t seed, std::int32_t tree_index) {
    return seed + 1u + static_cast<std::uint32_t>(tree_index);
}

// Undoes TreeGrowthSeed for tree 0. The unsigned arithmetic wraps both ways: tree_seed 0 gives
// 4294967295, and adding 1 again returns 0.
std::uint32_t LoneTreeForestSeed(std::uint32_t tree_seed) { return tree_seed - 1u; }

BootstrapRows::BootstrapRows(std::int32_t n_rows) : n_rows_(n_rows), range_(static_cast<std::uint64_t>(n_rows)) {}

BootstrapRows::BootstrapRows(const std::vector<double>& weights)
    : n_rows_(static_cast<std::int32_t>(weights.size())), range_(0) {
    constexpr double kMostWhole = 4294967296.0;  // 2^32: the integer draw's widest range
    bool whole = true;
    double whole_sum = 0.0;  // exact while whole and below 2^53
    bool positive = false;
    for (const double w : weights) {
        // The test comes before the weight is used, because NaN would fail each later comparison
        // silently.
        if (!std::isfinite(w) || w < 0.0) {
            throw std::invalid_argument("sample_weight must be finite and not negative to draw bootstrap samples.");
        }
        positive = positive || w > 0.0;
        // Once false, whole stays false. The limit is tested before w is added, so {4294967296, 1}
        // falls back to doubles although both weights are whole.
        whole = whole && w == std::floor(w) && whole_sum + w <= kMostWhole;
        if (whole) whole_sum += w;
    }
    // An empty vector also ends here, so Draw can rely on a last element in the cumulative array.
    if (!positive) throw std::invalid_argument("sample_weight must have a weight above 0.");
    if (whole) {
        whole_ends_.resize(weights.size());
        std::uint64_t end = 0;
        // Stores the running sum after adding the row. Weights {2, 0, 3} give ends {2, 2, 5} and
        // range 5.
        for (std::size_t r = 0; r < weights.size(); ++r) whole_ends_[r] = end += static_cast<std::uint64_t>(weights[r]);
        range_ = end;
        return;
    }
    ends_.resize(weights.size());
    // Fills ends_ and returns the total, so a second call with another exponent overwrites the
    // first attempt completely.
    const auto sum_ends = [this, &weights](int exponent) {
        double end = 0.0;
        for (std::size_t r = 0; r < weights.size(); ++r) ends_[r] = end += std::ldexp(weights[r], exponent);
        return end;
    };
    // Finite weights may sum past the largest double, and an infinite total
    // would draw only the row whose stretch reaches it. Scaled by 2^-64,
    // which changes no ratio between them, fewer than 2^31 weights cannot.
    if (!std::isfinite(sum_ends(0))) sum_ends(-64);
}

void BootstrapRows::Draw(Generator& bootstrap, std::vector<std::int32_t>& sample) const {
    if (range_ != 0 && whole_ends_.empty()) {
        for (auto& index : sample) index = static_cast<std::int32_t>(UniformIndexDraw(0, n_rows_ - 1, bootstrap));
        return;
    }
    if (range_ != 0) {
        const auto range = static_cast<std::int64_t>(range_);
        for (auto& index : sample) {
            const auto u = static_cast<std::uint64_t>(UniformIndexDraw(0, range - 1, bootstrap));
            // upper_bound finds the first end greater than u. With ends {2, 2, 5}, u of 0 or 1
            // gives row 0 and 2 to 4 give row 2; row 1 has an empty stretch and cannot be hit.
            index = static_cast<std::int32_t>(std::upper_bound(whole_ends_.begin(), whole_ends_.end(), u) -
                                              whole_ends_.begin());
        }
        return;
    }
    // Rows of weight 0 at the end repeat the total, and lower_bound goes to the first row that
    // reaches it. Weights {0.5, 1.5, 0} give ends {0.5, 2, 2}, so last is row 1.
    const double total = ends_.back();
    // The last row of weight above 0 takes a point that rounding puts at
    // or past the total.
    const auto last = static_cast<std::int32_t>(
        std::lower_bound(ends_.begin(), ends_.end(), total) - ends_.begin());
    for (auto& index : sample) {
        // 53 random bits from two outputs: 27 high and 26 low.
        const std::uint64_t high = bootstrap() >> 5;
        // The two outputs are taken in separate statements to fix their order; as operands of one
        // expression they could be evaluated either way round, changing the sample.
        const std::uint64_t low = bootstrap() >> 6;
        // A double holds 53 bits exactly, so the fraction stays below 1, but its product with
        // total may still round up to total.
        const double u = std::ldexp(static_cast<double>((high << 26) | low), -53) * total;
        const auto r = static_cast<std::int32_t>(std::upper_bound(ends_.begin(), ends_.end(), u) - ends_.begin());
        index = std::min(r, last);
    }
}

void BootstrapRows::Skip(Generator& bootstrap, std::int64_t n_draws) const {
    if (range_ == 0) {
        // Here a draw takes exactly two outputs, so 300 draws discard 600. n_draws must not be
        // negative, as the unsigned cast would make it huge.
        bootstrap.discard(static_cast<unsigned long long>(n_draws) * 2);
        return;
    }
    // The draws are rejection samples, so the generator cannot simply
    // discard a known number of outputs: every output is made again.
    SkipUniformIndexDraws(0, static_cast<std::int64_t>(range_) - 1, n_draws, bootstrap);
}

// Returns the caller's own pointer, not a copy, so the vector must outlive its use. An empty
// vector counts as all ones and gives null.
const std::vector<double>* UnlessAllOnes(const std::vector<double>* weights) {
    if (weights == nullptr) return nullptr;
    const bool ones = std::all_of(weights->begin(), weights->end(), [](double w) { return w == 1.0; });
    return ones ? nullptr : weights;
}

BootstrapRows RowsToDraw(std::int32_t n_rows, const std::vector<double>* weights) {
    weights = UnlessAllOnes(weights);
    // When weights remain, the row count comes from their length and n_rows is not consulted.
    return weights != nullptr ? BootstrapRows(*weights) : BootstrapRows(n_rows);
}

void DrawBootstrapSample(Generator& bootstrap, std::int32_t n_rows, std::vector<std::int32_t>& sample) {
    // The number of draws is the size sample already has, so the caller must resize it first.
    BootstrapRows(n_rows).Draw(bootstrap, sample);
}

Generator BootstrapGeneratorAt(std::uint32_t seed, std::int32_t n_rows, std::int32_t sample_size,
                               std::int32_t tree_index) {
    return BootstrapGeneratorAt(seed, BootstrapRows(n_rows), sample_size, tree_index);
}

void AdvanceBootstrapGenerator(Generator& bootstrap, std::int32_t n_rows, std::int32_t sample_size,
                               std::int32_t from_index, std::int32_t to_index) {
    AdvanceBootstrapGenerator(bootstrap, BootstrapRows(n_rows), sample_size, from_index, to_index);
}

Generator BootstrapGeneratorAt(std::uint32_t seed, const BootstrapRows& rows, std::int32_t sample_size,
                               std::int32_t tree_index) {
    Generator bootstrap(seed);
    AdvanceBootstrapGenerator(bootstrap, rows, sample_size, 0, tree_index);
    return bootstrap;
}

void AdvanceBootstrapGenerator(Generator& bootstrap, const BootstrapRows& rows, std::int32_t sample_size,
                               std::int32_t from_index, std::int32_t to_index) {
    // Widened before multiplying: 1000000 rows for 5000 trees is 5000000000 draws, beyond 32 bits.
    rows.Skip(bootstrap, static_cast<std::int64_t>(sample_size) * (to_index - from_index));
}

std::string SaveBootstrapState(const Generator& bootstrap, std::uint32_t seed, std::uint64_t draw_range,
                               std::int32_t sample_size, std::int32_t tree_index) {
    std::ostringstream out;
    // The spaces let the loader split the fields with >>, so the order here must match the order
    // read there.
    out << kStateTag << ' ' << seed << ' ' << draw_range << ' ' << sample_size << ' ' << tree_index << ' ' << bootstrap;
    return out.str();
}

Generator LoadBootstrapState(const std::string& bytes, std::uint32_t seed, std::uint64_t draw_range,
                             std::int32_t sample_size, std::int32_t tree_index) {
    std::istringstream in(bytes);
    std::string tag;
    std::uint32_t saved_seed = 0;
    std::uint64_t saved_rows = 0;
    std::int32_t saved_size = 0, saved_tree = 0;
    Generator bootstrap;
    in >> tag >> saved_seed >> saved_rows >> saved_size >> saved_tree >> bootstrap;
    // A failed extraction makes the later ones fail too, so one test after the chain covers each
    // field.
    if (!in || tag != kStateTag) {
        throw std::invalid_argument("bootstrap_state is not a state made by bootstrap_state_at.");
    }
    in >> std::ws;
    // Trailing whitespace is accepted, but other text after the generator is not.
    if (!in.eof()) throw std::invalid_argument("bootstrap_state is not a state made by bootstrap_state_at.");
    // The range stands in for the rows: five unweighted rows and whole weights {2, 3} both have
    // range 5 and share a state, since their draws use the generator alike.
    if (saved_seed != seed || saved_rows != draw_range || saved_size != sample_size || saved_tree != tree_index) {
        throw std::invalid_argument(
            "bootstrap_state was made for another seed, row count, max_samples or tree_begin.");
    }
    return bootstrap;
}

}  // namespace quelm
