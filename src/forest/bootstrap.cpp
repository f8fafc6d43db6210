#include "forest/bootstrap.h"

#include <sstream>
#include <stdexcept>

namespace quelm {

namespace {
const char* const kStateTag = "quelm-bootstrap-state-1";
}  // namespace

std::uint32_t TreeGrowthSeed(std::uint32_t seed, std::int32_t tree_index) {
    return seed + 1u + static_cast<std::uint32_t>(tree_index);
}

std::uint32_t LoneTreeForestSeed(std::uint32_t tree_seed) { return tree_seed - 1u; }

void DrawBootstrapSample(Generator& bootstrap, std::int32_t n_rows, std::vector<std::int32_t>& sample) {
    for (auto& index : sample) index = static_cast<std::int32_t>(UniformIndexDraw(0, n_rows - 1, bootstrap));
}

Generator BootstrapGeneratorAt(std::uint32_t seed, std::int32_t n_rows, std::int32_t sample_size,
                               std::int32_t tree_index) {
    Generator bootstrap(seed);
    AdvanceBootstrapGenerator(bootstrap, n_rows, sample_size, 0, tree_index);
    return bootstrap;
}

void AdvanceBootstrapGenerator(Generator& bootstrap, std::int32_t n_rows, std::int32_t sample_size,
                               std::int32_t from_index, std::int32_t to_index) {
    // The draws are rejection samples, so the generator cannot simply
    // discard a known number of outputs: every output is made again.
    SkipUniformIndexDraws(0, n_rows - 1, static_cast<std::int64_t>(sample_size) * (to_index - from_index),
                          bootstrap);
}

std::string SaveBootstrapState(const Generator& bootstrap, std::uint32_t seed, std::int32_t n_rows,
                               std::int32_t sample_size, std::int32_t tree_index) {
    std::ostringstream out;
    out << kStateTag << ' ' << seed << ' ' << n_rows << ' ' << sample_size << ' ' << tree_index << ' ' << bootstrap;
    return out.str();
}

Generator LoadBootstrapState(const std::string& bytes, std::uint32_t seed, std::int32_t n_rows,
                             std::int32_t sample_size, std::int32_t tree_index) {
    std::istringstream in(bytes);
    std::string tag;
    std::uint32_t saved_seed = 0;
    std::int32_t saved_rows = 0, saved_size = 0, saved_tree = 0;
    Generator bootstrap;
    in >> tag >> saved_seed >> saved_rows >> saved_size >> saved_tree >> bootstrap;
    if (!in || tag != kStateTag) {
        throw std::invalid_argument("bootstrap_state is not a state made by bootstrap_state_at.");
    }
    in >> std::ws;
    if (!in.eof()) throw std::invalid_argument("bootstrap_state is not a state made by bootstrap_state_at.");
    if (saved_seed != seed || saved_rows != n_rows || saved_size != sample_size || saved_tree != tree_index) {
        throw std::invalid_argument(
            "bootstrap_state was made for another seed, row count, max_samples or tree_begin.");
    }
    return bootstrap;
}

}  // namespace quelm
