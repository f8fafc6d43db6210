// The saved-model format: bit-exact round trips, a byte layout that does not
// depend on the machine, and refusal (std::invalid_argument with a message
// naming the fault) of every truncated, extended, flipped or hostile input.
#include <gtest/gtest.h>

#include <boost/crc.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "format/little_endian.h"
#include "format/model_format.h"
#include "quelm/random_forest_classifier.h"
#include "test_support.h"

namespace quelm {
namespace {

using testing_support::Bits;
using testing_support::ExpectThrowExactly;
using testing_support::RegressionModel;

const std::string kHeader = "{\"a\":1}";

// Two trees on 3 features and 2 classes: a root split into two leaves, and a
// single leaf. A threshold of -0.0 checks that the copy is bit for bit.
using quelm::ReadModel;

// A read of bytes that are copied whole.
ForestModel ReadModel(const std::uint8_t* data, std::size_t size, std::string* header) {
    return quelm::ReadModel(data, size, header, nullptr);
}

// A model as the format writes it, checked as every written model is: by
// the reader. The writer trusts a model's trees (every model it is given was
// grown or read), so a broken model is written as it stands and then refused
// with the message that the reader gives for that fault.
std::string WriteModel(const ForestModel& model, const std::string& header) {
    const std::size_t size = ValidModelSize(model, header);
    std::string out(size, '\0');
    WriteModelInto(model, header, reinterpret_cast<unsigned char*>(&out[0]), size);
    std::string read_header;
    ReadModel(reinterpret_cast<const std::uint8_t*>(out.data()), out.size(), &read_header);
    return out;
}

std::size_t ModelSize(const ForestModel& model, const std::string& header) { return WriteModel(model, header).size(); }

void ValidateForestModel(const ForestModel& model) { WriteModel(model, "{}"); }

ForestModel SmallModel() {
    ForestModel model;
    model.n_features = 3;
    model.n_classes = 2;
    TreeRecord split;
    split.n_classes = 2;
    split.left_child = {1, -1, -1};
    split.right_child = {2, -1, -1};
    split.feature = {2, -1, -1};
    split.threshold = {-0.0, 0.0, 0.0};
    split.counts = {3, 2, 3, 0, 0, 2};
    model.trees = {split, testing_support::LoneLeafRecord({1, 3})};
    model.growth = {ImpurityMeasure::kEntropy, true, 0x01020304u, 5};
    return model;
}

// A root split into two leaves with `n_classes` classes: 2 + n_classes
// samples at the root, one of class 0 and all the others to the left, and
// one of class 0 to the right.
ForestModel StumpModel(std::int32_t n_classes) {
    ForestModel model;
    model.n_features = 2;
    model.n_classes = n_classes;
    TreeRecord tree;
    tree.n_classes = n_classes;
    tree.left_child = {1, -1, -1};
    tree.right_child = {2, -1, -1};
    tree.feature = {1, -1, -1};
    tree.threshold = {0.25, 0.0, 0.0};
    tree.counts.assign(3 * static_cast<std::size_t>(n_classes), 1);
    tree.counts.mutable_data()[0] = 3;  // node 0: class 0 from both children
    tree.counts.mutable_data()[static_cast<std::size_t>(n_classes)] = 2;
    for (std::int32_t c = 1; c < n_classes; ++c) tree.counts.mutable_data()[2 * static_cast<std::size_t>(n_classes) + c] = 0;
    model.trees = {tree};
    return model;
}

// The stump with the threshold of a split of present from missing values:
// +infinity, which an inner node may hold.
ForestModel MissingSplitModel() {
    ForestModel model = StumpModel(2);
    model.trees[0].threshold.mutable_data()[0] = std::numeric_limits<double>::infinity();
    return model;
}

// A forest grown by the core on seeded random data, in its compact form.
ForestModel GrownModel() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    FeatureMatrix X(150, std::vector<double>(5));
    LabelVector y(150);
    for (std::size_t i = 0; i < X.size(); ++i) {
        for (double& v : X[i]) v = value(rng);
        y[i] = static_cast<std::int32_t>(i % 3);
    }
    RandomForestClassifier forest(6, TreeParams(), 1, 0);
    forest.BuildForest(X, y);
    ForestModel model;
    model.n_features = 5;
    model.n_classes = forest.n_labels;
    model.trees = forest.trees;
    model.growth = {ImpurityMeasure::kGini, true, kTrainingSeed, forest.max_samples};
    return model;
}

// `model` with class weights in every tree, as a growth with sample weights
// keeps them: seeded values in (0, 4), the first tree's first few replaced
// by values that only a bit-for-bit copy keeps (a negative weight, -0.0,
// 0.0, the smallest subnormal, a huge one).
ForestModel Weighted(ForestModel model, std::uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> weight(0.0, 4.0);
    for (TreeRecord& tree : model.trees) {
        std::vector<double> weights(tree.counts.size());
        for (double& w : weights) w = weight(rng);
        tree.class_weights = NodeArray<double>(std::move(weights));
    }
    const double special[] = {-1.5, -0.0, 0.0, std::numeric_limits<double>::denorm_min(), 1e300};
    NodeArray<double>& first = model.trees[0].class_weights;
    for (std::size_t i = 0; i < std::size(special) && i < first.size(); ++i) first.mutable_data()[i] = special[i];
    return model;
}

void ExpectSameModel(const ForestModel& actual, const ForestModel& expected) {
    EXPECT_EQ(actual.n_features, expected.n_features);
    EXPECT_TRUE(actual.growth == expected.growth);
    EXPECT_EQ(actual.n_classes, expected.n_classes);
    ASSERT_EQ(actual.trees.size(), expected.trees.size());
    for (std::size_t t = 0; t < actual.trees.size(); ++t) {
        const TreeRecord& a = actual.trees[t];
        const TreeRecord& e = expected.trees[t];
        EXPECT_EQ(a.n_classes, e.n_classes) << "tree " << t;
        EXPECT_EQ(a.left_child, e.left_child) << "tree " << t;
        EXPECT_EQ(a.right_child, e.right_child) << "tree " << t;
        EXPECT_EQ(a.feature, e.feature) << "tree " << t;
        EXPECT_EQ(a.counts, e.counts) << "tree " << t;
        ASSERT_EQ(a.threshold.size(), e.threshold.size());
        for (std::size_t k = 0; k < a.threshold.size(); ++k) {
            EXPECT_EQ(Bits(a.threshold[k]), Bits(e.threshold[k])) << "tree " << t << ", node " << k;
        }
        const struct {
            const char* name;
            const NodeArray<double>& actual;
            const NodeArray<double>& expected;
        } doubles[] = {{"weight", a.class_weights, e.class_weights},
                       {"value", a.values, e.values},
                       {"impurity", a.impurities, e.impurities}};
        for (const auto& d : doubles) {
            ASSERT_EQ(d.actual.size(), d.expected.size()) << "tree " << t << ", " << d.name << "s";
            for (std::size_t i = 0; i < d.actual.size(); ++i) {
                EXPECT_EQ(Bits(d.actual[i]), Bits(d.expected[i])) << "tree " << t << ", " << d.name << " " << i;
            }
        }
    }
}

ForestModel Read(const std::string& bytes, std::string* header) {
    return ReadModel(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), header);
}

// ---- Byte surgery independent of the writer: the offsets follow the
// documented layout, and Reseal recomputes the trailing checksum so that the
// structural checks, not the checksum, must catch the fault.

void PatchU32(std::string& bytes, std::size_t offset, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) bytes[offset + b] = static_cast<char>(v >> (8 * b));
}

void PatchF64(std::string& bytes, std::size_t offset, double v) {
    const std::uint64_t bits = Bits(v);
    for (int b = 0; b < 8; ++b) bytes[offset + b] = static_cast<char>(bits >> (8 * b));
}

void PatchU64(std::string& bytes, std::size_t offset, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) bytes[offset + b] = static_cast<char>(v >> (8 * b));
}

std::uint64_t LoadU64At(const std::string& bytes, std::size_t offset) {
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + b])) << (8 * b);
    return v;
}

std::uint32_t Crc32(const std::string& bytes, std::size_t size) {
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), size);
    return crc.checksum();
}

std::uint64_t Xxh3(const std::string& bytes, std::size_t size) { return XXH3_64bits(bytes.data(), size); }

// The trailing XXH3-64 of the current version.
void Reseal(std::string& bytes) { PatchU64(bytes, bytes.size() - 8, Xxh3(bytes, bytes.size() - 8)); }

std::size_t PaddedTo8(std::size_t offset) { return (offset + 7) / 8 * 8; }

std::uint32_t U32At(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + b])) << (8 * b);
    return v;
}

// `bytes` with version field `version`, resealed.
std::string WithVersion(std::string bytes, std::uint32_t version) {
    PatchU32(bytes, 8, version);
    Reseal(bytes);
    return bytes;
}

// The same classification model in version 6, from the current version's
// bytes: only the version field (and so the seal) differs.
std::string ToVersion6(std::string current) { return WithVersion(std::move(current), 6); }

// The same model, grown without sample weights, in version 5, from the
// current version's bytes: only the version field (and so the seal) differs.
std::string ToVersion5(std::string current) { return WithVersion(std::move(current), 5); }

// The same model in version 4, from the bytes of version 5 or 6 of a model
// grown without sample weights: version field 4 and no growth record (16
// bytes, so the padding after it is the same).
std::string ToVersion4(const std::string& v5) {
    const std::size_t growth_at = 16 + U32At(v5, 12) + 12;
    std::string v4 = v5.substr(0, growth_at) + v5.substr(growth_at + 16);
    PatchU32(v4, 8, 4);
    PatchU64(v4, v4.size() - 8, Xxh3(v4, v4.size() - 8));
    return v4;
}

// The same model in version 3, from the current version's bytes: version
// field 3, and after each tree's thresholds two more arrays, the impurities
// (NaN here: a reader ignores them, since the counts determine them) and
// the sample counts (each node's class counts added up), then the padding
// to a multiple of 8 again.
std::string ToVersion3(const std::string& v5) {
    const std::string v4 = ToVersion4(v5);
    const std::size_t counts_at = 16 + U32At(v4, 12);
    const std::uint32_t n_classes = U32At(v4, counts_at + 4);
    const std::uint32_t n_trees = U32At(v4, counts_at + 8);
    std::size_t at = PaddedTo8(counts_at + 12);
    std::string v3 = v4.substr(0, at);
    for (std::uint32_t t = 0; t < n_trees; ++t) {
        const std::size_t n = U32At(v4, at);
        v3 += v4.substr(at, 4 + 20 * n);  // the node count, the links, the features and the thresholds
        for (std::size_t k = 0; k < n; ++k) {
            v3.append(8, '\0');
            PatchF64(v3, v3.size() - 8, std::nan(""));
        }
        const std::size_t counts = at + 4 + 20 * n;
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t total = 0;
            for (std::uint32_t c = 0; c < n_classes; ++c) total += U32At(v4, counts + 4 * (k * n_classes + c));
            v3.append(4, '\0');
            PatchU32(v3, v3.size() - 4, total);
        }
        v3 += v4.substr(counts, 4 * n * n_classes);
        v3.append(PaddedTo8(v3.size()) - v3.size(), '\0');
        at = PaddedTo8(counts + 4 * n * n_classes);
    }
    EXPECT_EQ(at, v4.size() - 8);
    v3.append(8, '\0');
    PatchU32(v3, 8, 3);
    PatchU64(v3, v3.size() - 8, Xxh3(v3, v3.size() - 8));
    return v3;
}

// The same model in version 2, from version 3's bytes: version field 2, and
// the padding before and after each tree left out.
std::string ToVersion2(const std::string& v3) {
    const auto u32_at = [&v3](std::size_t at) { return U32At(v3, at); };
    const std::size_t counts_at = 16 + u32_at(12);
    const std::size_t node_size = 32 + 4 * std::size_t{u32_at(counts_at + 4)};
    const std::uint32_t n_trees = u32_at(counts_at + 8);
    std::string v2 = v3.substr(0, counts_at + 12);
    std::size_t at = PaddedTo8(counts_at + 12);
    for (std::uint32_t t = 0; t < n_trees; ++t) {
        const std::size_t size = 4 + u32_at(at) * node_size;
        v2 += v3.substr(at, size);
        at = PaddedTo8(at + size);
    }
    EXPECT_EQ(at, v3.size() - 8);
    v2.append(8, '\0');
    PatchU32(v2, 8, 2);
    PatchU64(v2, v2.size() - 8, Xxh3(v2, v2.size() - 8));
    return v2;
}

// The same model in version 1, from version 2's bytes: version field 1 and
// a CRC-32 in place of the 8-byte seal, the rest of the layout unchanged.
std::string ToVersion1(std::string bytes) {
    bytes.resize(bytes.size() - 8);
    bytes.append(4, '\0');
    PatchU32(bytes, 8, 1);
    PatchU32(bytes, bytes.size() - 4, Crc32(bytes, bytes.size() - 4));
    return bytes;
}

constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kHeaderLengthAt = 12;
const std::size_t kHeaderAt = 16;
const std::size_t kFeaturesAt = kHeaderAt + kHeader.size();
const std::size_t kClassesAt = kFeaturesAt + 4;
const std::size_t kTreesAt = kClassesAt + 4;
// The growth record of version 5: criterion, bootstrap, seed, sample size.
const std::size_t kGrowthAt = kTreesAt + 4;
// Its node count; 3 nodes follow. In versions 3 to 5 the trees start at a
// multiple of 8, and each takes a multiple of 8 bytes: SmallModel's nodes
// take 28 bytes in versions 4 and 5 (two classes), 40 in version 3.
const std::size_t kTree0At = PaddedTo8(kGrowthAt + 16);
// Where the first tree starts in versions 3 and 4, which have no growth record.
const std::size_t kVersion3Tree0At = PaddedTo8(kTreesAt + 4);

const std::size_t kTree1At = kTree0At + PaddedTo8(4 + 3 * 28);
const std::size_t kVersion3Tree1At = kVersion3Tree0At + PaddedTo8(4 + 3 * 40);

enum Field { kLeft, kRight, kFeature, kThreshold, kImpurity, kSamples, kCounts };

// Offset of node k's entry in the array `field` of the tree of n nodes whose
// node count is at `tree_at` (two classes: 8 bytes of counts per node), in
// version 4 or, with `derived`, in versions 1 to 3, which store the
// impurities and sample counts too.
std::size_t FieldAt(std::size_t tree_at, std::size_t n, Field field, std::size_t k, bool derived = false) {
    const std::size_t starts[] = {0, 4 * n, 8 * n, 12 * n, 20 * n, 28 * n, (derived ? 32 : 20) * n};
    const std::size_t widths[] = {4, 4, 4, 8, 8, 4, 8};
    EXPECT_TRUE(derived || (field != kImpurity && field != kSamples)) << "version 4 stores neither";
    return tree_at + 4 + starts[field] + widths[field] * k;
}
std::size_t Tree0Field(Field field, std::size_t k) { return FieldAt(kTree0At, 3, field, k); }
std::size_t Tree1Field(Field field) { return FieldAt(kTree1At, 1, field, 0); }
std::size_t Version3Tree0Field(Field field, std::size_t k) { return FieldAt(kVersion3Tree0At, 3, field, k, true); }

TEST(ModelFormat, RoundTripIsBitForBit) {
    for (const ForestModel& model :
         {SmallModel(), GrownModel(), MissingSplitModel(), Weighted(SmallModel()), Weighted(GrownModel()),
          Weighted(StumpModel(3)), Weighted(StumpModel(1)), RegressionModel(), RegressionModel(true),
          RegressionModel(false, ImpurityMeasure::kFriedmanMse), RegressionModel(true, ImpurityMeasure::kAbsoluteError),
          RegressionModel(false, ImpurityMeasure::kPoisson)}) {
        for (const std::string& header : {kHeader, std::string(), std::string("{\"name\":\"caf\xC3\xA9 \xF0\x9F\x8C\xB2\"}")}) {
            const std::string bytes = WriteModel(model, header);
            std::string read_header = "stale";
            ExpectSameModel(Read(bytes, &read_header), model);
            EXPECT_EQ(read_header, header);
            EXPECT_EQ(WriteModel(Read(bytes, &read_header), header), bytes) << "a second write differs";
        }
    }
}

TEST(ModelFormat, FieldsAreLittleEndianAtFixedOffsets) {
    const std::string bytes = WriteModel(SmallModel(), kHeader);
    EXPECT_EQ(bytes.substr(0, 8), std::string(kModelMagic, 8));
    EXPECT_EQ(bytes.substr(kVersionAt, 4), std::string("\x07\x00\x00\x00", 4));
    EXPECT_EQ(bytes.substr(kHeaderLengthAt, 4), std::string("\x07\x00\x00\x00", 4));
    EXPECT_EQ(bytes.substr(kHeaderAt, kHeader.size()), kHeader);
    EXPECT_EQ(bytes.substr(kFeaturesAt, 12), std::string("\x03\0\0\0\x02\0\0\0\x02\0\0\0", 12));
    EXPECT_EQ(bytes.substr(Tree0Field(kLeft, 0), 4), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(bytes.substr(Tree0Field(kRight, 1), 4), std::string("\xff\xff\xff\xff", 4));
    // -0.0: only the sign bit, in the last byte.
    EXPECT_EQ(bytes.substr(Tree0Field(kThreshold, 0), 8), std::string("\0\0\0\0\0\0\0\x80", 8));
    EXPECT_EQ(bytes.substr(Tree0Field(kCounts, 2), 8), std::string("\0\0\0\0\x02\0\0\0", 8));
    // The growth record: entropy, bootstrap, the seed, a sample size of 5.
    EXPECT_EQ(bytes.substr(kGrowthAt, 16),
              std::string("\x01\0\0\0\x01\0\0\0\x04\x03\x02\x01\x05\0\0\0", 16));
    // Zeros from the growth record to offset 56, then 3 nodes of 28 bytes, the
    // single-leaf tree (with two classes, a tree of an odd node count ends
    // at a multiple of 8 without padding), and the 8-byte seal: the XXH3-64
    // of everything before it, least significant byte first.
    EXPECT_EQ(kTree0At, 56u);
    EXPECT_EQ(bytes.substr(kGrowthAt + 16, 5), std::string(5, '\0'));
    EXPECT_EQ(bytes.substr(kTree0At, 4), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(kTree1At, kTree0At + 4 + 3 * 28);
    EXPECT_EQ(bytes.substr(kTree1At, 4), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(bytes.substr(Tree1Field(kCounts), 8), std::string("\x01\0\0\0\x03\0\0\0", 8));
    ASSERT_EQ(bytes.size(), kTree1At + 4 + 28 + 8);
    EXPECT_EQ(LoadU64At(bytes, bytes.size() - 8), XXH3_64bits(bytes.data(), bytes.size() - 8));
    // With three classes a tree of 3 nodes takes 4 + 3 * 32 bytes and 4 zeros.
    const std::string three = WriteModel(StumpModel(3), kHeader);
    EXPECT_EQ(three.substr(kTree0At + 4 + 3 * 32, 4), std::string(4, '\0'));
    ASSERT_EQ(three.size(), kTree0At + 4 + 3 * 32 + 4 + 8);
}

TEST(ModelFormat, ClassWeightsFollowTheCountsAfterZerosUpToAMultipleOf8) {
    // SmallModel's trees end at a multiple of 8 (see above): tree 0's six
    // weights follow its counts at once, then tree 1, then its two weights.
    const ForestModel small = Weighted(SmallModel());
    const std::string bytes = WriteModel(small, kHeader);
    // The growth record's second word: bootstrap (bit 0) and class weights (bit 1).
    EXPECT_EQ(bytes.substr(kGrowthAt + 4, 4), std::string("\x03\0\0\0", 4));
    const std::size_t weights0_at = kTree0At + 4 + 3 * 28;
    EXPECT_EQ(weights0_at, 144u);
    // -1.5 (0xBFF8 in its two top bytes), then -0.0 (the sign bit alone).
    EXPECT_EQ(bytes.substr(weights0_at, 16), std::string("\0\0\0\0\0\0\xf8\xbf\0\0\0\0\0\0\0\x80", 16));
    const std::size_t tree1_at = weights0_at + 6 * 8;
    EXPECT_EQ(bytes.substr(tree1_at, 4), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(LoadU64At(bytes, tree1_at + 32), Bits(small.trees[1].class_weights[0]));
    EXPECT_EQ(LoadU64At(bytes, tree1_at + 40), Bits(small.trees[1].class_weights[1]));
    ASSERT_EQ(bytes.size(), tree1_at + 32 + 16 + 8);
    EXPECT_EQ(ValidModelSize(small, kHeader), bytes.size());

    // Three classes: 3 x 3 counts end at 156, so four zeros come before the
    // weights, and the growth record says class weights without bootstrap.
    const ForestModel stump = Weighted(StumpModel(3));
    const std::string three = WriteModel(stump, kHeader);
    EXPECT_EQ(three.substr(kGrowthAt + 4, 4), std::string("\x02\0\0\0", 4));
    EXPECT_EQ(three.substr(kTree0At + 4 + 3 * 32, 4), std::string(4, '\0'));
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(LoadU64At(three, 160 + 8 * i), Bits(stump.trees[0].class_weights[i])) << "weight " << i;
    }
    ASSERT_EQ(three.size(), 160 + 9 * 8 + 8);

    // Without class weights, the bytes are those of the same model without
    // the flag, and the same size as ever.
    ForestModel plain = stump;
    plain.trees[0].class_weights = NodeArray<double>();
    EXPECT_EQ(WriteModel(plain, kHeader).size(), kTree0At + 4 + 3 * 32 + 4 + 8);
}

// A model that WriteModelInto must refuse with `message`.
struct RefusedWrite {
    const char* name;
    const ForestModel& model;
    std::string message;
};

// Each case refused by WriteModelInto given a buffer of `size` bytes, into
// which nothing is written.
void ExpectRefusedWrites(const std::vector<RefusedWrite>& cases, std::size_t size) {
    for (const RefusedWrite& c : cases) {
        std::vector<unsigned char> buffer(size + 8, 0xA5);
        ExpectThrowExactly<std::invalid_argument>([&] { WriteModelInto(c.model, kHeader, buffer.data(), size); },
                                                  c.message, c.name);
        EXPECT_EQ(buffer, std::vector<unsigned char>(size + 8, 0xA5)) << c.name << ": something was written";
    }
}

TEST(ModelFormat, AModelIsWrittenWithClassWeightsInEveryTreeOrInNone) {
    ForestModel mixed = Weighted(SmallModel());
    mixed.trees[1].class_weights = NodeArray<double>();
    ExpectThrowExactly<std::invalid_argument>([&] { ValidModelSize(mixed, kHeader); },
                                              "tree 1 has no class weights and tree 0 has them");
    ForestModel other_way = SmallModel();
    other_way.trees[1] = Weighted(SmallModel()).trees[1];
    ExpectThrowExactly<std::invalid_argument>([&] { ValidModelSize(other_way, kHeader); },
                                              "tree 1 has class weights and tree 0 has none");
    // Trees changed after the model was sized: nothing is written.
    const ForestModel weighted = Weighted(SmallModel());
    const std::size_t size = ValidModelSize(weighted, kHeader);
    ForestModel longer = weighted;
    longer.trees[0].class_weights.push_back(1.0);
    ForestModel shorter = weighted;
    shorter.trees[1].class_weights.pop_back();
    ExpectRefusedWrites(
        {
            {"a tree's weights dropped", mixed, "tree 1 has no class weights and tree 0 has them"},
            {"class weights grown after sizing", longer, "tree 0 has node arrays of different lengths"},
            {"class weights shortened after sizing", shorter, "tree 1 has node arrays of different lengths"},
        },
        size);
}

// RegressionModel's trees in the current version, one class: tree 0 (5
// nodes of 24 bytes) at 56 ends at 180, then 4 zeros; [its 5 weights;] its
// 5 values, then its 5 impurities. Tree 1 (one node) follows, padded from
// 28 to 32 bytes, then its value and impurity; tree 2 (3 nodes) the same way.
struct RegressionLayout {
    std::size_t weights0, values0, impurities0, tree1, values1, tree2, values2, impurities2, seal;
};
RegressionLayout RegressionOffsets(bool weighted) {
    const std::size_t w = weighted ? 8 : 0;  // a node's weight
    RegressionLayout at{};
    at.weights0 = 184;
    at.values0 = 184 + 5 * w;
    at.impurities0 = at.values0 + 40;
    at.tree1 = at.impurities0 + 40;
    at.values1 = at.tree1 + 32 + w;
    at.tree2 = at.values1 + 16;
    at.values2 = at.tree2 + 80 + 3 * w;
    at.impurities2 = at.values2 + 24;
    at.seal = at.impurities2 + 24;
    return at;
}

TEST(ModelFormat, RegressionTreesStoreValuesThenImpuritiesAfterTheirOtherArrays) {
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "with weights" : "without weights");
        const ForestModel model = RegressionModel(weighted);
        const std::string bytes = WriteModel(model, kHeader);
        const RegressionLayout at = RegressionOffsets(weighted);
        // One class; the criterion (2, squared error) marks a regression model.
        EXPECT_EQ(bytes.substr(kClassesAt, 4), std::string("\x01\0\0\0", 4));
        EXPECT_EQ(bytes.substr(kGrowthAt, 8), std::string(weighted ? "\x02\0\0\0\x03\0\0\0" : "\x02\0\0\0\x01\0\0\0", 8));
        EXPECT_EQ(bytes.substr(kTree0At, 4), std::string("\x05\0\0\0", 4));
        EXPECT_EQ(bytes.substr(kTree0At + 4 + 5 * 20, 20), std::string("\x06\0\0\0\x03\0\0\0\x03\0\0\0\x02\0\0\0\x01\0\0\0", 20));
        EXPECT_EQ(bytes.substr(180, 4), std::string(4, '\0'));
        for (std::size_t k = 0; k < 5 && weighted; ++k) {
            EXPECT_EQ(LoadU64At(bytes, at.weights0 + 8 * k), Bits(model.trees[0].class_weights[k])) << "weight " << k;
        }
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(LoadU64At(bytes, at.values0 + 8 * k), Bits(model.trees[0].values[k])) << "value " << k;
            EXPECT_EQ(LoadU64At(bytes, at.impurities0 + 8 * k), Bits(model.trees[0].impurities[k])) << "impurity " << k;
        }
        EXPECT_EQ(bytes.substr(at.tree1, 4), std::string("\x01\0\0\0", 4));
        EXPECT_EQ(bytes.substr(at.tree1 + 28, 4), std::string(4, '\0'));
        EXPECT_EQ(LoadU64At(bytes, at.values1), Bits(3.0));
        EXPECT_EQ(LoadU64At(bytes, at.values1 + 8), Bits(0.125));
        EXPECT_EQ(bytes.substr(at.tree2, 4), std::string("\x03\0\0\0", 4));
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(LoadU64At(bytes, at.values2 + 8 * k), Bits(model.trees[2].values[k])) << "value " << k;
            EXPECT_EQ(LoadU64At(bytes, at.impurities2 + 8 * k), Bits(model.trees[2].impurities[k])) << "impurity " << k;
        }
        ASSERT_EQ(bytes.size(), at.seal + 8);
        EXPECT_EQ(LoadU64At(bytes, at.seal), XXH3_64bits(bytes.data(), at.seal));
        EXPECT_EQ(ValidModelSize(model, kHeader), bytes.size());
    }
}

TEST(ModelFormat, AModelIsWrittenWithNodeValuesExactlyWhenItsCriterionIsARegressionCriterion) {
    ForestModel unvalued = RegressionModel();
    for (TreeRecord& tree : unvalued.trees) tree.values = tree.impurities = NodeArray<double>();
    ForestModel one_unvalued = RegressionModel(true);
    one_unvalued.trees[1].values = NodeArray<double>();
    ForestModel gini = RegressionModel();
    gini.growth.criterion = ImpurityMeasure::kGini;
    ForestModel two_classes = StumpModel(2);
    two_classes.growth.criterion = ImpurityMeasure::kPoisson;
    ForestModel classified = SmallModel();
    classified.trees[1].values = {1.0};
    classified.trees[1].impurities = {0.0};
    const std::vector<RefusedWrite> cases = {
        {"regression criterion, no values", unvalued,
         "tree 0 has no node values, which a regression model's trees have (criterion 2)"},
        {"regression criterion, one tree without values", one_unvalued,
         "tree 1 has no node values, which a regression model's trees have (criterion 2)"},
        {"regression trees, gini", gini, "tree 0 has node values, which no classification model's trees have (criterion 0)"},
        {"entropy, a tree with values", classified,
         "tree 1 has node values, which no classification model's trees have (criterion 1)"},
        {"regression criterion, two classes", two_classes,
         "the model has regression criterion 5 and 2 classes; a regression model has 1"},
    };
    for (const RefusedWrite& c : cases) {
        ExpectThrowExactly<std::invalid_argument>([&] { ValidModelSize(c.model, kHeader); }, c.message, c.name);
    }
    ExpectRefusedWrites(cases, 4096);
    // Node values or impurities changed in length after the model was sized: nothing is written.
    const ForestModel model = RegressionModel(true);
    const std::size_t size = ValidModelSize(model, kHeader);
    ForestModel longer = model;
    longer.trees[0].values.push_back(1.0);
    ForestModel shorter = model;
    shorter.trees[2].impurities.pop_back();
    ForestModel lost = model;
    lost.trees[1].impurities = NodeArray<double>();
    ExpectRefusedWrites(
        {
            {"values grown after sizing", longer, "tree 0 has node arrays of different lengths"},
            {"impurities shortened after sizing", shorter, "tree 2 has node arrays of different lengths"},
            {"impurities dropped after sizing", lost, "tree 1 has node arrays of different lengths"},
        },
        size);
}

TEST(ModelFormat, WriteModelIntoFillsExactlyTheBufferModelSizeAsksFor) {
    for (const ForestModel& model : {SmallModel(), GrownModel(), Weighted(StumpModel(3))}) {
        const std::size_t size = ModelSize(model, kHeader);
        EXPECT_EQ(ValidModelSize(model, kHeader), size);
        // A guard byte on either side shows a write outside the range.
        std::vector<unsigned char> buffer(size + 2, 0xA5);
        WriteModelInto(model, kHeader, buffer.data() + 1, size);
        EXPECT_EQ(buffer.front(), 0xA5);
        EXPECT_EQ(buffer.back(), 0xA5);
        EXPECT_EQ(std::string(buffer.begin() + 1, buffer.end() - 1), WriteModel(model, kHeader));
    }
}

TEST(ModelFormat, WriteModelIntoRefusesWhatWouldWriteOutsideItsBuffer) {
    const std::size_t size = ModelSize(SmallModel(), kHeader);
    ForestModel grown = SmallModel();
    grown.trees[0].counts.push_back(0);
    ForestModel ragged = SmallModel();
    ragged.trees[1].left_child.push_back(-1);
    struct Case {
        const char* name;
        ForestModel model;
        std::size_t size;
        std::string message;
    };
    const Case cases[] = {
        {"buffer too small", SmallModel(), size - 1,
         "the model takes " + std::to_string(size) + " bytes, not the " + std::to_string(size - 1) +
             " given to write it into"},
        {"buffer too large", SmallModel(), size + 1,
         "the model takes " + std::to_string(size) + " bytes, not the " + std::to_string(size + 1) +
             " given to write it into"},
        {"counts grown after sizing", grown, size, "tree 0 has node arrays of different lengths"},
        {"a child array grown after sizing", ragged, size, "tree 1 has node arrays of different lengths"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> buffer(size + 8, 0xA5);
        ExpectThrowExactly<std::invalid_argument>([&] { WriteModelInto(c.model, kHeader, buffer.data(), c.size); },
                                                  c.message, c.name);
        EXPECT_EQ(buffer, std::vector<unsigned char>(size + 8, 0xA5)) << c.name << ": something was written";
    }
}

// The payloads of every version, with the size of the smallest model each
// version can hold (its fixed fields and its seal).
struct VersionedBytes {
    std::uint32_t version;
    std::string bytes;
    std::size_t min_size;
};

std::vector<VersionedBytes> EveryVersion() {
    const std::string bytes = WriteModel(SmallModel(), kHeader);
    const std::string v3 = ToVersion3(bytes);
    const std::string v2 = ToVersion2(v3);
    return {{7, WriteModel(RegressionModel(), kHeader), 52},
            {7, WriteModel(RegressionModel(true, ImpurityMeasure::kAbsoluteError), kHeader), 52},
            {7, WriteModel(Weighted(StumpModel(3)), kHeader), 52},
            {7, bytes, 52},
            {6, ToVersion6(WriteModel(Weighted(StumpModel(3)), kHeader)), 52},
            {6, ToVersion6(bytes), 52},
            {5, ToVersion5(bytes), 52},
            {4, ToVersion4(bytes), 36},
            {3, v3, 36},
            {2, v2, 36},
            {1, ToVersion1(v2), 32}};
}

TEST(ModelFormat, EveryTruncationIsRefused) {
    // Cuts inside the seal included: a shortened checksum never matches.
    for (const VersionedBytes& v : EveryVersion()) {
        for (std::size_t n = 0; n < v.bytes.size(); ++n) {
            std::string header = "untouched";
            const std::string expected =
                n < 12 ? "the model data is truncated: " + std::to_string(n) +
                             " bytes cannot hold its magic number and version"
                : n < v.min_size ? "the model data is truncated: " + std::to_string(n) + " bytes, fewer than the " +
                                       std::to_string(v.min_size) + " that any model takes"
                                 : "the model data is corrupt or truncated: its checksum does not match its contents";
            const std::string prefix = v.bytes.substr(0, n);
            ExpectThrowExactly<std::invalid_argument>([&] { Read(prefix, &header); }, expected,
                                                      "version " + std::to_string(v.version) + ", length " +
                                                          std::to_string(n));
            EXPECT_EQ(header, "untouched");
        }
    }
}

TEST(ModelFormat, EveryBitFlipIsRefused) {
    // A flip of the version field names a version no reader knows, or one
    // that a reader knows, whose seal then does not match: the version field
    // is part of what the seal covers.
    for (const VersionedBytes& v : EveryVersion()) {
        for (std::size_t i = 0; i < v.bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string flipped = v.bytes;
                flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
                std::string header;
                const std::uint32_t version = i >= 8 && i < 12 ? v.version ^ (1u << (8 * (i - 8) + bit)) : v.version;
                const std::string expected =
                    i < 8 ? "the data is not a quelm model: its magic number does not match"
                    : version == 0 || version > 7
                        ? "the model has format version " + std::to_string(version) +
                              ", which this version of quelm (format version 7) cannot read"
                        : "the model data is corrupt or truncated: its checksum does not match its contents";
                ExpectThrowExactly<std::invalid_argument>([&] { Read(flipped, &header); }, expected,
                                                          "version " + std::to_string(v.version) + ", byte " +
                                                              std::to_string(i) + " bit " + std::to_string(bit));
            }
        }
    }
}

TEST(ModelFormat, EarlierVersionsStillLoad) {
    // Version 6 holds a classification model in the bytes of the current
    // version, with or without class weights.
    for (const ForestModel& model : {SmallModel(), GrownModel(), Weighted(SmallModel()), Weighted(StumpModel(3)),
                                     Weighted(GrownModel())}) {
        std::string header;
        const ForestModel from_v6 = Read(ToVersion6(WriteModel(model, kHeader)), &header);
        ExpectSameModel(from_v6, model);
        EXPECT_EQ(WriteModel(from_v6, header), WriteModel(model, kHeader));
    }
    for (const ForestModel& model : {SmallModel(), GrownModel(), StumpModel(1), StumpModel(3)}) {
        const std::string v3 = ToVersion3(WriteModel(model, kHeader));
        const std::string v2 = ToVersion2(v3);
        // Version 5 holds the same bytes as the current version, and the growth record.
        std::string header;
        const ForestModel from_v5 = Read(ToVersion5(WriteModel(model, kHeader)), &header);
        ExpectSameModel(from_v5, model);
        EXPECT_EQ(WriteModel(from_v5, header), WriteModel(model, kHeader));
        // An earlier version holds no growth record: the model has the default one.
        ForestModel unrecorded = model;
        unrecorded.growth = GrowthRecord();
        for (const std::string& old : {ToVersion4(WriteModel(model, kHeader)), v3, v2, ToVersion1(v2)}) {
            const ForestModel read = Read(old, &header);
            ExpectSameModel(read, unrecorded);
            EXPECT_EQ(header, kHeader);
            // Written again, it is the current version of the same model.
            EXPECT_EQ(WriteModel(read, header), WriteModel(unrecorded, kHeader));
        }
    }
}

TEST(ModelFormat, EachVersionIsCheckedWithItsOwnSeal) {
    const std::string v2 = ToVersion2(ToVersion3(WriteModel(SmallModel(), kHeader)));
    const std::string v1 = ToVersion1(v2);
    const std::uint64_t xxh3 = Xxh3(v2, v2.size() - 8);
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases;
    std::string off_by_one = v2;
    PatchU64(off_by_one, off_by_one.size() - 8, xxh3 + 1);
    cases.push_back({"version 2, checksum one off", off_by_one});
    std::string big_endian = v2;
    for (int b = 0; b < 8; ++b) big_endian[big_endian.size() - 8 + b] = static_cast<char>(xxh3 >> (8 * (7 - b)));
    cases.push_back({"version 2, checksum stored big-endian", big_endian});
    std::string crc_sealed = v1;
    PatchU32(crc_sealed, kVersionAt, 2);
    PatchU32(crc_sealed, crc_sealed.size() - 4, Crc32(crc_sealed, crc_sealed.size() - 4));
    cases.push_back({"version 2 sealed with a CRC-32", crc_sealed});
    std::string xxh3_sealed = v2;
    PatchU32(xxh3_sealed, kVersionAt, 1);
    Reseal(xxh3_sealed);
    cases.push_back({"version 1 sealed with XXH3-64", xxh3_sealed});
    std::string crc_widened = v2;
    PatchU32(crc_widened, kVersionAt, 1);
    PatchU64(crc_widened, crc_widened.size() - 8, Crc32(crc_widened, crc_widened.size() - 8));
    cases.push_back({"version 1 with its CRC-32 in 8 bytes", crc_widened});
    for (const Case& c : cases) {
        std::string header = "untouched";
        ExpectThrowExactly<std::invalid_argument>(
            [&] { Read(c.bytes, &header); },
            "the model data is corrupt or truncated: its checksum does not match its contents", c.name);
        EXPECT_EQ(header, "untouched") << c.name;
    }
}

struct Corruption {
    const char* name;
    std::function<void(std::string&)> mutate;  // applied before the checksum is recomputed
    std::string message;
};

// Past a megabyte the reader sums the data on a second thread while it
// reads the trees; the outcome of every kind of damage must not change.
TEST(ModelFormat, LargeModelsAreCheckedAsSmallOnesAre) {
    ForestModel model = GrownModel();
    const std::vector<TreeRecord> grown = model.trees;
    while (WriteModel(model, kHeader).size() < (std::size_t{3} << 20) / 2) {
        model.trees.insert(model.trees.end(), grown.begin(), grown.end());
    }
    const std::string corrupt = "the model data is corrupt or truncated: its checksum does not match its contents";
    const std::string written = WriteModel(model, kHeader);
    const std::string v3 = ToVersion3(written);
    ForestModel unrecorded = model;
    unrecorded.growth = GrowthRecord();
    for (const std::string& bytes : {written, ToVersion4(written), v3, ToVersion2(v3), ToVersion1(ToVersion2(v3))}) {
        std::string header;
        ExpectSameModel(Read(bytes, &header), bytes == written ? model : unrecorded);
        EXPECT_EQ(header, kHeader);
        // Flips and cuts all over the trees, the last bytes and the seal included.
        for (std::size_t i = kTree0At + 4; i < bytes.size(); i += bytes.size() / 97) {
            std::string flipped = bytes;
            flipped[i] = static_cast<char>(flipped[i] ^ 0x10);
            ExpectThrowExactly<std::invalid_argument>([&] { Read(flipped, &header); }, corrupt,
                                                      "flip at " + std::to_string(i));
            const std::string cut = bytes.substr(0, i);
            ExpectThrowExactly<std::invalid_argument>([&] { Read(cut, &header); }, corrupt,
                                                      "cut at " + std::to_string(i));
        }
    }
    // A fault under a matching checksum is named, in whichever tree it lies
    // and whichever thread checks it.
    const std::size_t node_size = 20 + 4 * static_cast<std::size_t>(model.n_classes);
    std::vector<std::size_t> tree_at = {kTree0At};
    for (const TreeRecord& tree : model.trees) {
        tree_at.push_back(PaddedTo8(tree_at.back() + 4 + tree.n_nodes() * node_size));
    }
    for (const std::size_t t : {std::size_t{0}, model.trees.size() / 2, model.trees.size() - 1}) {
        ASSERT_FALSE(IsLeaf(model.trees[t], 0));
        std::string bytes = WriteModel(model, kHeader);
        PatchU32(bytes, tree_at[t] + 4 + 8 * model.trees[t].n_nodes(), 99);  // node 0's feature
        Reseal(bytes);
        std::string header = "untouched";
        ExpectThrowExactly<std::invalid_argument>(
            [&] { Read(bytes, &header); },
            "tree " + std::to_string(t) + ", node 0: split feature 99 is not one of the 5 features");
        EXPECT_EQ(header, "untouched");
    }
    std::string bytes = WriteModel(model, kHeader);
    PatchU32(bytes, kTreesAt, static_cast<std::uint32_t>(model.trees.size() + 1));
    Reseal(bytes);
    std::string header = "untouched";
    ExpectThrowExactly<std::invalid_argument>(
        [&] { Read(bytes, &header); },
        "the model data is truncated: the count of nodes in tree " + std::to_string(model.trees.size()) +
            " needs 4 bytes but only 0 remain");
    EXPECT_EQ(header, "untouched");
}

TEST(ModelFormat, CorruptionsWithAValidChecksumAreNamed) {
    const std::string at = "tree 0, node ";
    const std::string kNoneOf =
        ", which is none of 0 (gini), 1 (entropy), 2 (squared_error), 3 (friedman_mse), 4 (absolute_error) and "
        "5 (poisson)";
    const Corruption cases[] = {
        {"magic", [](std::string& b) { b[1] = 'X'; }, "the data is not a quelm model: its magic number does not match"},
        {"version 8", [](std::string& b) { PatchU32(b, kVersionAt, 8); },
         "the model has format version 8, which this version of quelm (format version 7) cannot read"},
        {"version 0", [](std::string& b) { PatchU32(b, kVersionAt, 0); },
         "the model has format version 0, which this version of quelm (format version 7) cannot read"},
        {"version 4, which has no growth record", [](std::string& b) { PatchU32(b, kVersionAt, 4); },
         "the model data has a byte other than zero in the padding"},
        {"version 2, which has no padding", [](std::string& b) { PatchU32(b, kVersionAt, 2); },
         "the model declares 4294967295 nodes in tree 1; it must be between 1 and 2147483647"},
        {"unknown criterion", [](std::string& b) { PatchU32(b, kGrowthAt, 6); }, "the model declares criterion 6" + kNoneOf},
        {"criterion far beyond the known", [](std::string& b) { PatchU32(b, kGrowthAt, 0xFFFFFFFFu); },
         "the model declares criterion 4294967295" + kNoneOf},
        {"a regression criterion with two classes", [](std::string& b) { PatchU32(b, kGrowthAt, 3); },
         "the model declares regression criterion 3 and 2 classes; a regression model has 1"},
        {"growth flags beyond bootstrap and class weights", [](std::string& b) { PatchU32(b, kGrowthAt + 4, 5); },
         "the model declares growth flags of 5; only bits 0 (bootstrap) and 1 (class weights) may be set"},
        {"class weights flagged but not stored", [](std::string& b) { PatchU32(b, kGrowthAt + 4, 3); },
         "the model data is truncated: the class weights of tree 0 need 48 bytes but only 32 remain"},
        {"no bootstrap sample", [](std::string& b) { PatchU32(b, kGrowthAt + 12, 0); },
         "the model declares a bootstrap sample size of 0; with bootstrap it must be between 1 and 2147483647"},
        {"negative bootstrap sample", [](std::string& b) { PatchU32(b, kGrowthAt + 12, 0xFFFFFFFFu); },
         "the model declares a bootstrap sample size of -1; with bootstrap it must be between 1 and 2147483647"},
        {"a sample size without bootstrap", [](std::string& b) { PatchU32(b, kGrowthAt + 4, 0); },
         "the model declares a bootstrap sample size of 5 without bootstrap; it must be 0"},

        {"padding before the trees", [](std::string& b) { b[kTree0At - 1] = 1; },
         "the model data has a byte other than zero in the padding"},
        {"extended", [](std::string& b) { b.insert(b.size() - 8, "\x05\x06\x07", 3); },
         "the model data has 3 unexpected bytes after its last tree"},
        {"header length beyond the end", [](std::string& b) { PatchU32(b, kHeaderLengthAt, 0xFFFFFFFFu); },
         "the model data is truncated: the header needs 4294967295 bytes but only 160 remain"},
        {"header not UTF-8", [](std::string& b) { b[kHeaderAt + 2] = '\xC0'; },
         "the model header is not valid UTF-8 (byte 2)"},
        {"header surrogate", [](std::string& b) { b.replace(kHeaderAt + 2, 3, "\xED\xA0\x80"); },
         "the model header is not valid UTF-8 (byte 3)"},
        {"no features", [](std::string& b) { PatchU32(b, kFeaturesAt, 0); },
         "the model declares 0 features; it must be between 1 and 2147483647"},
        {"features beyond int32", [](std::string& b) { PatchU32(b, kFeaturesAt, 0x80000000u); },
         "the model declares 2147483648 features; it must be between 1 and 2147483647"},
        {"hostile feature count", [](std::string& b) { PatchU32(b, kFeaturesAt, 0x7FFFFFFFu); },
         "the model declares 2147483647 features, whose per-feature arrays would take 17179869176 bytes, more than "
         "the 8390080 that a model of 184 bytes may ask for"},
        {"no classes", [](std::string& b) { PatchU32(b, kClassesAt, 0); },
         "the model declares 0 classes; it must be between 1 and 2147483647"},
        {"no trees", [](std::string& b) { PatchU32(b, kTreesAt, 0); },
         "the model declares 0 trees; it must be between 1 and 2147483647"},
        {"hostile tree count", [](std::string& b) { PatchU32(b, kTreesAt, 0x7FFFFFFFu); },
         "the model data is truncated: 2147483647 trees need at least 68719476704 bytes but only 120 remain"},
        {"hostile class count", [](std::string& b) { PatchU32(b, kClassesAt, 0x7FFFFFFFu); },
         "the model data is truncated: 2 trees need at least 17179869224 bytes but only 120 remain"},
        {"hostile node count", [](std::string& b) { PatchU32(b, kTree0At, 0x7FFFFFFFu); },
         "the model data is truncated: the 2147483647 nodes of tree 0 need 60129542116 bytes but only 116 remain"},
        {"node count past the arrays", [](std::string& b) { PatchU32(b, kTree0At, 5); },
         "the model data is truncated: the 5 nodes of tree 0 need 140 bytes but only 116 remain"},
        {"tree count past the trees", [](std::string& b) {
             // Tree 1's node count and 4 bytes of its node are left at the end.
             PatchU32(b, kTreesAt, 1);
             PatchU32(b, kTree1At, 0);
             b.erase(kTree1At + 8, 24);
         },
         "the model data has 8 unexpected bytes after its last tree"},
        {"node count cut off", [](std::string& b) {
             b.erase(kTree1At, 32);  // all of tree 1
         },
         "the model data is truncated: the count of nodes in tree 1 needs 4 bytes but only 0 remain"},
        {"child before its parent", [](std::string& b) { PatchU32(b, Tree0Field(kLeft, 0), 0); },
         at + "0: child 0 is not after its parent inside the 3 nodes"},
        {"child outside the list", [](std::string& b) { PatchU32(b, Tree0Field(kRight, 0), 3); },
         at + "0: child 3 is not after its parent inside the 3 nodes"},
        {"shared child", [](std::string& b) { PatchU32(b, Tree0Field(kRight, 0), 1); },
         at + "0: child 1 already has a parent"},
        {"feature beyond the count", [](std::string& b) { PatchU32(b, Tree0Field(kFeature, 0), 3); },
         at + "0: split feature 3 is not one of the 3 features"},
        {"inner node without feature", [](std::string& b) { PatchU32(b, Tree0Field(kFeature, 0), 0xFFFFFFFFu); },
         at + "0: split feature -1 is not one of the 3 features"},
        {"leaf with one child", [](std::string& b) { PatchU32(b, Tree0Field(kRight, 1), 2); },
         at + "1: split feature -1 is not one of the 3 features"},
        {"leaf with a feature", [](std::string& b) { PatchU32(b, Tree0Field(kFeature, 2), 0); },
         at + "2: child -1 is not after its parent inside the 3 nodes"},
        {"leaf with a threshold", [](std::string& b) { PatchF64(b, Tree0Field(kThreshold, 1), 0.5); },
         at + "1: a leaf has a threshold"},
        {"leaf with a NaN threshold", [](std::string& b) { PatchF64(b, Tree0Field(kThreshold, 2), std::nan("")); },
         at + "2: a leaf has a threshold"},
        {"leaf with an infinite threshold",
         [](std::string& b) { PatchF64(b, Tree0Field(kThreshold, 1), std::numeric_limits<double>::infinity()); },
         at + "1: a leaf has a threshold"},
        {"no samples", [](std::string& b) {
             PatchU32(b, Tree1Field(kCounts), 0);
             PatchU32(b, Tree1Field(kCounts) + 4, 0);
         },
         "tree 1, node 0: no sample reaches the node"},
        {"more samples than an int32 holds", [](std::string& b) {
             PatchU32(b, Tree1Field(kCounts), 0x7FFFFFFFu);
             PatchU32(b, Tree1Field(kCounts) + 4, 1);
         },
         "tree 1, node 0: the class counts add up to 2147483648, more than 2147483647 samples"},
        {"negative count", [](std::string& b) { PatchU32(b, Tree0Field(kCounts, 1) + 4, 0xFFFFFFFFu); },
         at + "1: a class count is negative"},
        {"negative count offset by a larger one", [](std::string& b) {
             // 4 + (-1) is the node's 3 samples, also in 32-bit unsigned arithmetic.
             PatchU32(b, Tree0Field(kCounts, 1), 4);
             PatchU32(b, Tree0Field(kCounts, 1) + 4, 0xFFFFFFFFu);
         },
         at + "1: a class count is negative"},
        {"a left child's samples too few", [](std::string& b) { PatchU32(b, Tree0Field(kCounts, 1), 2); },
         at + "0: its children's samples do not add up to its 5"},
        {"a right child's samples too many", [](std::string& b) { PatchU32(b, Tree0Field(kCounts, 2) + 4, 3); },
         at + "0: its children's samples do not add up to its 5"},
        {"orphan node", [](std::string& b) {
             // Root becomes a leaf of 5 samples; nodes 1 and 2 hang loose.
             PatchU32(b, Tree0Field(kLeft, 0), 0xFFFFFFFFu);
             PatchU32(b, Tree0Field(kRight, 0), 0xFFFFFFFFu);
             PatchU32(b, Tree0Field(kFeature, 0), 0xFFFFFFFFu);
             PatchF64(b, Tree0Field(kThreshold, 0), 0.0);
         },
         at + "1: no node has it as a child"},
    };
    // With three classes, a tree of an odd node count is padded by 4 zeros.
    const std::size_t padding_at = kTree0At + 4 + 3 * 32;
    const Corruption three_class_cases[] = {
        {"padding after a tree", [&](std::string& b) { b[padding_at + 3] = '\x80'; },
         "the model data has a byte other than zero in the padding in tree 0"},
        {"padding cut off", [&](std::string& b) { b.erase(padding_at, 4); },
         "the model data is truncated: the padding in tree 0 needs 4 bytes but only 0 remain"},
    };
    // Version 3 stores each node's sample count, which must be its class
    // counts' sum.
    const Corruption version_3_cases[] = {
        {"stored samples not the counts' sum", [](std::string& b) { PatchU32(b, Version3Tree0Field(kSamples, 1), 4); },
         at + "1: the class counts add up to 3, not to its 4 samples"},
        {"stored samples zero", [](std::string& b) { PatchU32(b, Version3Tree0Field(kSamples, 2), 0); },
         at + "2: no sample reaches the node"},
        {"stored samples negative", [](std::string& b) {
             PatchU32(b, Version3Tree0Field(kSamples, 0), 0xFFFFFFFBu);
         },
         at + "0: no sample reaches the node"},
        {"padding after a tree", [](std::string& b) { b[kVersion3Tree1At - 1] = 1; },
         "the model data has a byte other than zero in the padding in tree 0"},
    };
    // Version 6 holds no regression model: its criteria are gini and entropy.
    const Corruption version_6_cases[] = {
        {"a regression criterion", [](std::string& b) { PatchU32(b, kGrowthAt, 2); },
         "the model declares criterion 2, which is none of 0 (gini) and 1 (entropy)"},
    };
    // RegressionModel: tree 0's values at 184 and impurities at 224, tree 1
    // at 264, its value at 296; tree 2's values at 392, impurities at 416.
    const RegressionLayout r = RegressionOffsets(false);
    const Corruption regression_cases[] = {
        {"a NaN value", [&](std::string& b) { PatchF64(b, r.values0 + 8, std::nan("")); },
         at + "1: its value is not finite"},
        {"an infinite value in the last tree",
         [&](std::string& b) { PatchF64(b, r.values2 + 16, std::numeric_limits<double>::infinity()); },
         "tree 2, node 2: its value is not finite"},
        {"a NaN impurity", [&](std::string& b) { PatchF64(b, r.impurities0 + 24, std::nan("")); },
         at + "3: its impurity is not finite"},
        {"an infinite impurity",
         [&](std::string& b) { PatchF64(b, r.values1 + 8, std::numeric_limits<double>::infinity()); },
         "tree 1, node 0: its impurity is not finite"},
        {"a negative impurity", [&](std::string& b) { PatchF64(b, r.impurities2 + 8, -0.5); },
         "tree 2, node 1: its impurity is negative"},
        {"the negative impurity closest to 0",
         [&](std::string& b) { PatchF64(b, r.impurities0 + 16, -std::numeric_limits<double>::denorm_min()); },
         at + "2: its impurity is negative"},
        {"two classes", [](std::string& b) { PatchU32(b, kClassesAt, 2); },
         "the model declares regression criterion 2 and 2 classes; a regression model has 1"},
        {"the values and impurities of the last tree cut off", [&](std::string& b) { b.erase(r.values2, 48); },
         "the model data is truncated: the node values and impurities of tree 2 need 48 bytes but only 0 remain"},
        {"its impurities cut off", [&](std::string& b) { b.erase(r.impurities2, 24); },
         "the model data is truncated: the node values and impurities of tree 2 need 48 bytes but only 24 remain"},
        {"a node count past the values", [&](std::string& b) { PatchU32(b, r.tree2, 5); },
         "the model data is truncated: the node values and impurities of tree 2 need 80 bytes but only 0 remain"},
        {"a classification criterion", [](std::string& b) { PatchU32(b, kGrowthAt, 1); },
         "the model declares 0 nodes in tree 1; it must be between 1 and 2147483647"},
        {"padding before the values", [](std::string& b) { b[182] = 1; },
         "the model data has a byte other than zero in the padding in tree 0"},
    };
    // A one-class classification model given a regression criterion has no
    // values to read: StumpModel(1)'s one tree ends at 56 + 4 + 3 * 24, then
    // 4 zeros and the seal.
    const Corruption one_class_cases[] = {
        {"a regression criterion", [](std::string& b) { PatchU32(b, kGrowthAt, 4); },
         "the model data is truncated: the node values and impurities of tree 0 need 48 bytes but only 0 remain"},
    };
    // Version 5's growth record holds the bootstrap flag alone.
    const Corruption version_5_cases[] = {
        {"bootstrap flag neither 0 nor 1", [](std::string& b) { PatchU32(b, kGrowthAt + 4, 2); },
         "the model declares a bootstrap flag of 2; it must be 0 or 1"},
    };
    // SmallModel with class weights: tree 0's 6 weights at offset 144 (its
    // counts end at a multiple of 8), tree 1 at 192, its 2 weights at 224.
    constexpr std::size_t kWeights0At = 144, kTree1WeightedAt = 192, kWeights1At = 224;
    const Corruption weighted_cases[] = {
        {"a NaN class weight", [](std::string& b) { PatchF64(b, kWeights0At + 8 * 3, std::nan("")); },
         at + "1: a class weight is not finite"},
        {"an infinite class weight",
         [](std::string& b) { PatchF64(b, kWeights0At + 8 * 4, -std::numeric_limits<double>::infinity()); },
         at + "2: a class weight is not finite"},
        {"an infinite class weight in the last tree",
         [](std::string& b) { PatchF64(b, kWeights1At + 8, std::numeric_limits<double>::infinity()); },
         "tree 1, node 0: a class weight is not finite"},
        {"class weights stored but not flagged", [](std::string& b) { PatchU32(b, kGrowthAt + 4, 1); },
         "the model declares 0 nodes in tree 1; it must be between 1 and 2147483647"},
        {"class weights cut off", [](std::string& b) { b.erase(kWeights1At, 16); },
         "the model data is truncated: the class weights of tree 1 need 16 bytes but only 0 remain"},
        {"a node count past the class weights", [](std::string& b) { PatchU32(b, kTree1WeightedAt, 2); },
         "the model data is truncated: the 2 nodes of tree 1 need 56 bytes but only 44 remain"},
    };
    // StumpModel(3) with class weights: 9 counts end 4 bytes short of a
    // multiple of 8, at 156; zeros, then the weights at 160.
    const Corruption weighted_three_class_cases[] = {
        {"padding before the class weights", [](std::string& b) { b[158] = 1; },
         "the model data has a byte other than zero in the padding in tree 0"},
        {"class weights without the padding", [](std::string& b) { b.erase(156, 4); },
         "the model data is truncated: the class weights of tree 0 need 72 bytes but only 68 remain"},
    };
    const struct {
        const char* what;
        std::string bytes;
        const Corruption* begin;
        const Corruption* end;
    } tables[] = {
        {"version 5, ", ToVersion5(WriteModel(SmallModel(), kHeader)), std::begin(version_5_cases),
         std::end(version_5_cases)},
        {"version 6, ", ToVersion6(WriteModel(SmallModel(), kHeader)), std::begin(version_6_cases),
         std::end(version_6_cases)},
        {"regression, ", WriteModel(RegressionModel(), kHeader), std::begin(regression_cases),
         std::end(regression_cases)},
        {"one class, ", WriteModel(StumpModel(1), kHeader), std::begin(one_class_cases), std::end(one_class_cases)},
        {"class weights, ", WriteModel(Weighted(SmallModel()), kHeader), std::begin(weighted_cases),
         std::end(weighted_cases)},
        {"class weights, three classes, ", WriteModel(Weighted(StumpModel(3)), kHeader),
         std::begin(weighted_three_class_cases), std::end(weighted_three_class_cases)},
        {"", WriteModel(SmallModel(), kHeader), std::begin(cases), std::end(cases)},
        {"three classes, ", WriteModel(StumpModel(3), kHeader), std::begin(three_class_cases),
         std::end(three_class_cases)},
        {"version 3, ", ToVersion3(WriteModel(SmallModel(), kHeader)), std::begin(version_3_cases),
         std::end(version_3_cases)},
    };
    for (const auto& table : tables) {
        for (const Corruption* c = table.begin; c != table.end; ++c) {
            const std::string name = table.what + std::string(c->name);
            std::string corrupt = table.bytes;
            c->mutate(corrupt);
            Reseal(corrupt);
            std::string header = "untouched";
            ExpectThrowExactly<std::invalid_argument>([&] { Read(corrupt, &header); }, c->message, name);
            EXPECT_EQ(header, "untouched") << name;
        }
    }
}

TEST(ModelFormat, CountRulesHoldForEveryClassCount) {
    for (const std::int32_t nc : {1, 2, 3, 5}) {
        const std::string context = std::to_string(nc) + " classes";
        const ForestModel valid = StumpModel(nc);
        std::string header;
        ExpectSameModel(Read(WriteModel(valid, kHeader), &header), valid);
        const std::size_t last = static_cast<std::size_t>(nc) - 1;  // node 0's last class
        ForestModel off = valid;
        off.trees[0].counts.mutable_data()[last] += 1;
        ExpectThrowExactly<std::invalid_argument>(
            [&] { WriteModel(off, kHeader); },
            "tree 0, node 0: its children's samples do not add up to its " + std::to_string(nc + 3), context);
        // Version 3's stored sample count, one more than node 0's counts.
        std::string stored_off = ToVersion3(WriteModel(valid, kHeader));
        PatchU32(stored_off, Version3Tree0Field(kSamples, 0), static_cast<std::uint32_t>(nc + 3));
        Reseal(stored_off);
        ExpectThrowExactly<std::invalid_argument>(
            [&] { Read(stored_off, &header); },
            "tree 0, node 0: the class counts add up to " + std::to_string(nc + 2) + ", not to its " +
                std::to_string(nc + 3) + " samples",
            context);
        if (nc > 1) {
            // Every count of node 2 as large as an int32 goes: their sum is not.
            ForestModel huge = valid;
            for (std::size_t c = 0; c <= last; ++c) huge.trees[0].counts.mutable_data()[2 * (last + 1) + c] = 0x7FFFFFFF;
            ExpectThrowExactly<std::invalid_argument>(
                [&] { WriteModel(huge, kHeader); },
                "tree 0, node 2: the class counts add up to " + std::to_string(std::int64_t{0x7FFFFFFF} * nc) +
                    ", more than 2147483647 samples",
                context);
        }
        ForestModel negative = valid;
        // Node 2, class 0 becomes -1; with more than one class, its last
        // class makes up for it, so that only the sign gives it away.
        negative.trees[0].counts.mutable_data()[2 * static_cast<std::size_t>(nc)] = -1;
        if (nc > 1) negative.trees[0].counts.mutable_data()[2 * static_cast<std::size_t>(nc) + last] += 2;
        ExpectThrowExactly<std::invalid_argument>([&] { WriteModel(negative, kHeader); },
                                                  "tree 0, node 2: a class count is negative", context);
        ForestModel children = valid;
        children.trees[0].counts.mutable_data()[2 * static_cast<std::size_t>(nc)] = 2;
        ExpectThrowExactly<std::invalid_argument>(
            [&] { WriteModel(children, kHeader); },
            "tree 0, node 0: its children's samples do not add up to its " + std::to_string(nc + 2), context);
    }
}

TEST(ModelFormat, NodesSharedByTwoParentsAreRefused) {
    // Every node but the root has a parent and every sum holds, but nodes 3
    // and 4 are the children of both 1 and 2: a graph, not a tree.
    ForestModel model;
    model.n_features = 1;
    model.n_classes = 1;
    TreeRecord tree;
    tree.n_classes = 1;
    tree.left_child = {1, 3, 3, -1, -1};
    tree.right_child = {2, 4, 4, -1, -1};
    tree.feature = {0, 0, 0, -1, -1};
    tree.threshold = {0.5, 0.25, 0.75, 0.0, 0.0};
    tree.counts = {6, 3, 3, 1, 2};
    model.trees = {tree};
    ExpectThrowExactly<std::invalid_argument>([&] { WriteModel(model, kHeader); },
                                              "tree 0, node 2: child 3 already has a parent");
}

TEST(ModelFormat, WritingRefusesWhatReadingWould) {
    ForestModel broken = SmallModel();
    broken.trees[1].counts = {0, 0};
    ExpectThrowExactly<std::invalid_argument>([&] { WriteModel(broken, kHeader); },
                                              "tree 1, node 0: no sample reaches the node");
    ForestModel ragged = SmallModel();
    ragged.trees[0].threshold.pop_back();
    ExpectThrowExactly<std::invalid_argument>([&] { WriteModel(ragged, kHeader); },
                                              "tree 0 has node arrays of different lengths");
    ForestModel empty = SmallModel();
    empty.trees.clear();
    ExpectThrowExactly<std::invalid_argument>([&] { WriteModel(empty, kHeader); },
                                              "the model declares 0 trees; it must be between 1 and 2147483647");
    ExpectThrowExactly<std::invalid_argument>([&] { WriteModel(SmallModel(), "{\"a\":\"\xFF\"}"); },
                                              "the model header is not valid UTF-8 (byte 6)");
}

TEST(ModelFormat, TheFeatureCountIsBoundedByTheModelSize) {
    // Eight bytes per feature may take the allowance and eight bytes per byte
    // of the model; one feature more is refused by the reader and the writer.
    const std::size_t size = WriteModel(SmallModel(), kHeader).size();
    EXPECT_EQ(ModelAllocationBound(size), kModelAllocationAllowance + 8 * size);
    const auto at_bound = static_cast<std::int32_t>(ModelAllocationBound(size) / 8);
    const struct {
        std::int32_t n_features;
        bool allowed;
    } cases[] = {{3, true}, {at_bound, true}, {at_bound + 1, false}, {std::numeric_limits<std::int32_t>::max(), false}};
    for (const auto& c : cases) {
        ForestModel model = SmallModel();
        model.n_features = c.n_features;
        std::string bytes = WriteModel(SmallModel(), kHeader);
        PatchU32(bytes, kFeaturesAt, static_cast<std::uint32_t>(c.n_features));
        Reseal(bytes);
        std::string header;
        if (c.allowed) {
            EXPECT_EQ(Read(bytes, &header).n_features, c.n_features);
            EXPECT_EQ(WriteModel(model, kHeader), bytes);
            continue;
        }
        const std::string message = "the model declares " + std::to_string(c.n_features) +
                                    " features, whose per-feature arrays would take " +
                                    std::to_string(8 * static_cast<std::uint64_t>(c.n_features)) +
                                    " bytes, more than the " + std::to_string(ModelAllocationBound(size)) +
                                    " that a model of " + std::to_string(size) + " bytes may ask for";
        ExpectThrowExactly<std::invalid_argument>([&] { Read(bytes, &header); }, message);
        ExpectThrowExactly<std::invalid_argument>([&] { WriteModel(model, kHeader); }, message);
        ExpectThrowExactly<std::invalid_argument>([&] { ValidModelSize(model, kHeader); }, message);
    }
}

TEST(ModelFormat, SplicesOfTwoModelsAreRefused) {
    // The head of one model and the tail of another, cut at every byte and
    // resealed: each is a valid model or a named refusal, never a crash.
    // Models with class weights and without are spliced both ways.
    const std::pair<ForestModel, ForestModel> pairs[] = {
        {SmallModel(), GrownModel()},
        {Weighted(SmallModel()), GrownModel()},
        {SmallModel(), Weighted(GrownModel())},
        {Weighted(StumpModel(3)), Weighted(GrownModel())},
    };
    for (const auto& [head, tail] : pairs) {
        const std::string a = WriteModel(head, kHeader);
        const std::string b = WriteModel(tail, kHeader);
        std::size_t loaded = 0;
        for (std::size_t cut = 12; cut < a.size(); ++cut) {
            std::string spliced = a.substr(0, cut) + b.substr(cut);
            Reseal(spliced);
            std::string header;
            try {
                const ForestModel model = Read(spliced, &header);
                ValidateForestModel(model);
                ++loaded;
            } catch (const std::invalid_argument&) {
            }
        }
        // Cuts inside the shared header give b itself back.
        EXPECT_GE(loaded, kFeaturesAt - 12);
    }
}

// ---- Reading in place: with an owner of the bytes, every array that lies
// aligned in them is viewed there, the others are copied, and the model
// keeps the bytes alive until its last viewing array goes.

// A model at least `min_size` bytes long when written: GrownModel's trees repeated.
ForestModel ModelOfAtLeast(std::size_t min_size) {
    ForestModel model = GrownModel();
    const std::vector<TreeRecord> grown = model.trees;
    while (WriteModel(model, kHeader).size() < min_size) {
        model.trees.insert(model.trees.end(), grown.begin(), grown.end());
    }
    return model;
}

// The versions whose readers view arrays in place (7 to 3), and one that is
// copied whole (2).
enum class Version { k7, k6, k5, k4, k3, k2 };

std::string Written(const ForestModel& model, const std::string& header, Version version) {
    const std::string bytes = WriteModel(model, header);
    switch (version) {
        case Version::k7: return bytes;
        case Version::k6: return ToVersion6(bytes);
        case Version::k5: return ToVersion5(bytes);
        case Version::k4: return ToVersion4(bytes);
        case Version::k3: return ToVersion3(bytes);
        default: return ToVersion2(ToVersion3(bytes));
    }
}

// Calls check(array, address of its values in the bytes) for every array
// of every tree, the addresses following the documented layout of `version`.
template <class Check>
void ForEachArray(const ForestModel& model, const unsigned char* bytes, std::size_t header_size, Version version,
                  Check check) {
    const bool padded = version != Version::k2;
    // impurities and sample counts stored, passed over here
    const bool derived = version == Version::k3 || version == Version::k2;
    const auto next_tree = [padded](std::size_t offset) { return padded ? PaddedTo8(offset) : offset; };
    const bool growth = version == Version::k7 || version == Version::k6 || version == Version::k5;
    std::size_t offset = next_tree(16 + header_size + 12 + (growth ? 16 : 0));
    for (const TreeRecord& tree : model.trees) {
        const std::size_t n = tree.n_nodes();
        const unsigned char* at = bytes + offset + 4;
        for (const NodeArray<std::int32_t>* array : {&tree.left_child, &tree.right_child, &tree.feature}) {
            check(*array, at);
            at += 4 * n;
        }
        check(tree.threshold, at);
        at += 8 * n;
        if (derived) at += 12 * n;
        check(tree.counts, at);
        at += 4 * tree.counts.size();
        if (tree.weighted() || tree.regression()) at = bytes + PaddedTo8(static_cast<std::size_t>(at - bytes));
        if (tree.weighted()) {
            check(tree.class_weights, at);
            at += 8 * tree.class_weights.size();
        }
        if (tree.regression()) {
            check(tree.values, at);
            check(tree.impurities, at + 8 * n);
            at += 16 * n;
        }
        offset = next_tree(static_cast<std::size_t>(at - bytes));
    }
}

// `written` copied into a buffer that a shared_ptr owns, starting `shift`
// bytes past an address that is a multiple of 8.
struct OwnedBytes {
    std::shared_ptr<std::vector<std::uint64_t>> buffer;
    unsigned char* bytes;
};

OwnedBytes OwnedCopy(const std::string& written, std::size_t shift = 0) {
    OwnedBytes owned;
    owned.buffer = std::make_shared<std::vector<std::uint64_t>>(written.size() / 8 + 2);
    owned.bytes = reinterpret_cast<unsigned char*>(owned.buffer->data()) + shift;
    std::memcpy(owned.bytes, written.data(), written.size());
    return owned;
}

TEST(ModelFormat, ReadingWithAnOwnerViewsTheArraysThatLieAlignedAndKeepsTheBytesAlive) {
    // Versions 6 to 3, whose arrays all lie aligned when the bytes do, and
    // version 2, whose arrays lie wherever the header and the trees before
    // them end and which is copied whole; headers of 7 and 12 bytes; models
    // with 2 classes and 3, and one large enough for the reader's second
    // thread; the bytes at an address that is a multiple of 8, or 1 or 4 past
    // one.
    // Versions 7 and 6 with class weights too, in a small model and a large
    // one, and version 7 with regression models, with and without weights,
    // small and large.
    const std::string headers[] = {kHeader, "{\"a\":1}     "};
    const ForestModel models[] = {SmallModel(), GrownModel(), ModelOfAtLeast(std::size_t{3} << 20)};
    const ForestModel weighted[] = {Weighted(StumpModel(3)), Weighted(ModelOfAtLeast(std::size_t{3} << 20))};
    ForestModel large_regression = RegressionModel(true);
    const std::vector<TreeRecord> three = large_regression.trees;
    for (int i = 0; i < 8000; ++i) large_regression.trees.insert(large_regression.trees.end(), three.begin(), three.end());
    ASSERT_GT(ValidModelSize(large_regression, kHeader), std::size_t{3} << 20);
    const ForestModel regression[] = {RegressionModel(), RegressionModel(true), large_regression};
    for (const Version version : {Version::k7, Version::k6, Version::k5, Version::k4, Version::k3, Version::k2}) {
        const bool padded = version != Version::k2;
        std::vector<ForestModel> cases(std::begin(models), std::end(models));
        if (version == Version::k7 || version == Version::k6) {
            cases.insert(cases.end(), std::begin(weighted), std::end(weighted));
        }
        if (version == Version::k7) cases.insert(cases.end(), std::begin(regression), std::end(regression));
        for (const std::string& header_in : headers) {
            for (ForestModel expected : cases) {
                // no record before version 5
                if (version != Version::k7 && version != Version::k6 && version != Version::k5) {
                    expected.growth = GrowthRecord();
                }
                const std::string written = Written(expected, header_in, version);
                for (const std::size_t shift : {0, 1, 4}) {
                    SCOPED_TRACE(std::string(version == Version::k7   ? "version 7"
                                             : version == Version::k6 ? "version 6"
                                             : version == Version::k5 ? "version 5"
                                             : version == Version::k4 ? "version 4"
                                             : version == Version::k3 ? "version 3"
                                                                      : "version 2") +
                                 ", header of " +
                                 std::to_string(header_in.size()) + " bytes, " + std::to_string(expected.trees.size()) +
                                 " trees, shift " + std::to_string(shift));
                    OwnedBytes owned = OwnedCopy(written, shift);
                    std::shared_ptr<std::vector<std::uint64_t>>& buffer = owned.buffer;
                    const unsigned char* bytes = owned.bytes;
                    const std::weak_ptr<std::vector<std::uint64_t>> watch = buffer;

                    std::string header;
                    auto model = std::make_unique<ForestModel>(ReadModel(bytes, written.size(), &header, buffer));
                    buffer.reset();  // the model alone keeps the bytes now, if it views them
                    EXPECT_EQ(header, header_in);
                    ExpectSameModel(*model, expected);
                    std::size_t views = 0, arrays = 0;
                    const auto check = [&](const auto& array, const unsigned char* at) {
                        using T = std::decay_t<decltype(array[0])>;
                        const bool aligned = reinterpret_cast<std::uintptr_t>(at) % alignof(T) == 0;
                        EXPECT_EQ(array.is_view(), padded && aligned && kLittleEndianHost);
                        if (array.is_view()) {
                            EXPECT_EQ(static_cast<const void*>(array.data()), static_cast<const void*>(at));
                        }
                        views += array.is_view();
                        ++arrays;
                    };
                    ForEachArray(*model, bytes, header_in.size(), version, check);
                    if (kLittleEndianHost && shift == 0 && padded) {
                        EXPECT_EQ(views, arrays);  // the padding's purpose
                    }
                    if (kLittleEndianHost && padded && shift % 4 == 0) {
                        EXPECT_GT(views, 0u);  // the integer arrays at least
                    }
                    EXPECT_EQ(watch.expired(), views == 0);
                    EXPECT_EQ(Written(*model, header, version), written);
                    model.reset();
                    EXPECT_TRUE(watch.expired());
                }
            }
        }
    }
}

// GrownModel written into bytes that a shared_ptr owns.
struct GrownModelInOwnedBytes {
    ForestModel expected = GrownModel();
    std::string written = WriteModel(expected, kHeader);
    OwnedBytes owned = OwnedCopy(written);
};

TEST(ModelFormat, ReadingWithoutAnOwnerOrFailingLeavesNoViewsAndNoShare) {
    const GrownModelInOwnedBytes in;
    std::string header;
    const ForestModel copied = ReadModel(in.owned.bytes, in.written.size(), &header);
    ForEachArray(copied, in.owned.bytes, kHeader.size(), Version::k4, [](const auto& array, const unsigned char*) {
        EXPECT_FALSE(array.is_view());
    });
    ExpectSameModel(copied, in.expected);

    // A read that fails holds no share of the owner afterwards.
    in.owned.bytes[in.written.size() / 2] ^= 0x04;
    ExpectThrowExactly<std::invalid_argument>(
        [&] { ReadModel(in.owned.bytes, in.written.size(), &header, in.owned.buffer); },
        "the model data is corrupt or truncated: its checksum does not match its contents");
    EXPECT_EQ(in.owned.buffer.use_count(), 1);
}

TEST(ModelFormat, ArraysCopiedFromAViewOwnTheirValuesAndChangesLeaveTheBytesAlone) {
    const GrownModelInOwnedBytes in;
    const ForestModel& expected = in.expected;
    const unsigned char* bytes = in.owned.bytes;
    std::string header;
    ForestModel model = ReadModel(bytes, in.written.size(), &header, in.owned.buffer);
    ASSERT_TRUE(model.trees[0].counts.is_view());

    const TreeRecord copy = model.trees[0];  // owns its values, as any copy does
    EXPECT_FALSE(copy.counts.is_view());
    EXPECT_NE(copy.counts.data(), model.trees[0].counts.data());
    EXPECT_EQ(copy.counts, model.trees[0].counts);

    const NodeArray<std::int32_t> moved = std::move(model.trees[1].counts);  // a move keeps the view
    EXPECT_TRUE(moved.is_view());
    EXPECT_EQ(moved, expected.trees[1].counts);

    // A change copies the view first: the bytes, and so their checksum, stay as read.
    NodeArray<std::int32_t>& counts = model.trees[0].counts;
    const std::int32_t* viewed = counts.data();
    counts.mutable_data()[0] += 1;
    EXPECT_FALSE(counts.is_view());
    EXPECT_EQ(counts[0], expected.trees[0].counts[0] + 1);
    EXPECT_EQ(viewed[0], expected.trees[0].counts[0]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), in.written.size()), in.written);
}

}  // namespace
}  // namespace quelm
