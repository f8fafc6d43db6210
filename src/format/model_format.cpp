#include "format/model_format.h"

#include <boost/crc.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/worker_threads.h"
#include "format/little_endian.h"
#include "format/xxh3.h"

namespace quelm {
namespace {

constexpr std::size_t kMagicSize = sizeof kModelMagic;
constexpr std::size_t kU32Size = 4;
constexpr std::uint32_t kMaxCount = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

// How a version seals its bytes: the checksum of every byte before it, at
// the end. Version 1 used CRC-32, whose byte-wise table made it most of the
// time of a save or load; version 2 uses XXH3-64 (model/xxh3.h), many times faster.
enum class Seal { kCrc32, kXxh3 };

constexpr Seal kWrittenSeal = Seal::kXxh3;

// Where a version puts its trees. Versions 1 and 2 pack them one after the
// other. Version 3 starts the first tree at a multiple of 8 bytes from the
// start of the data, and pads every tree with zeros to a multiple of 8 bytes:
// the arrays of a valid tree (whose node count is odd) then lie aligned for
// their types whenever the data does, and a reader can view them in place.
enum class Layout { kPacked, kAligned };

constexpr Layout kWrittenLayout = Layout::kAligned;
constexpr std::size_t kTreeAlignment = 8;

// The zero bytes that follow `offset` (counted from the start of the data)
// in the given layout before the next tree, or the seal, may start.
constexpr std::size_t PaddingAfter(Layout layout, std::size_t offset) {
    return layout == Layout::kPacked ? 0 : (kTreeAlignment - offset % kTreeAlignment) % kTreeAlignment;
}

// Which node fields a version stores. Versions 1 to 3 store each node's
// sample count and impurity beside its class counts; version 4 leaves both
// out, since they follow from the counts (see TreeRecord). A reader of the
// earlier versions checks their sample counts against the class counts and
// skips their impurities.
enum class Fields { kWithDerived, kCountsOnly };

constexpr Fields kWrittenFields = Fields::kCountsOnly;

// The bytes of a node whatever the class count: the links and the feature
// (i32 each) and the threshold (f64); versions with the derived fields add
// the impurity (f64) and the sample count (i32).
constexpr std::size_t NodeFixedSize(Fields fields) {
    return fields == Fields::kWithDerived ? 3 * 4 + 2 * 8 + 4 : 3 * 4 + 8;
}

// Whether a version stores the growth record (GrowthRecord) after the tree
// count: version 5 on; a model read from an earlier version has the default
// record, which its caller fills from what else it knows.
enum class Growth { kNotStored, kStored };

constexpr Growth kWrittenGrowth = Growth::kStored;
// criterion, bootstrap, seed, sample size: u32 each.
constexpr std::size_t kGrowthBlockSize = 4 * 4;

constexpr std::size_t GrowthBlockSize(Growth growth) { return growth == Growth::kStored ? kGrowthBlockSize : 0; }

// Whether a version can hold the class weights of trees grown with sample
// weights: version 6 on. Its growth record's second word is a set of flags,
// bit 0 bootstrap and bit 1 class weights; with bit 1, each tree's counts are
// followed by zeros up to a multiple of 8 and its class weights (f64,
// node-major as the counts). A model grown without weights keeps the bytes
// of version 5, its version field aside.
enum class Weights { kNotStored, kStored };

constexpr Weights kWrittenWeights = Weights::kStored;
constexpr std::uint32_t kBootstrapFlag = 1;
constexpr std::uint32_t kClassWeightsFlag = 2;

// Whether a version can hold regression trees: version 7 on. Its criterion
// may be a regression criterion (2 to 5), which makes the model a
// regression model of one "class": each tree's other arrays are followed by
// zeros up to a multiple of 8 (when no class weights put them there) and
// its node values and impurities (f64 each, one per node). The criterion
// alone marks the model's kind, so a classification model keeps the bytes
// of version 6, its version field aside.
enum class Values { kNotStored, kStored };

constexpr Values kWrittenValues = Values::kStored;

// Everything that tells one version's layout from another's.
struct VersionLayout {
    Seal seal;
    Layout layout;
    Fields fields;
    Growth growth;
    Weights weights;
    Values values;
};

constexpr std::size_t SealSize(Seal seal) { return seal == Seal::kCrc32 ? 4 : 8; }

std::uint64_t Checksum(Seal seal, const unsigned char* data, std::size_t size) {
    if (seal == Seal::kCrc32) {
        boost::crc_32_type crc;
        crc.process_bytes(data, size);
        return crc.checksum();
    }
    return Xxh3(data, size);
}

// The same checksum, taken piece by piece: a piece added just after it is
// written or read is still in cache, so the bytes go through memory once.
class RunningChecksum {
public:
    explicit RunningChecksum(Seal seal) : seal_(seal) {}

    void Add(const unsigned char* data, std::size_t size) {
        if (seal_ == Seal::kCrc32) {
            crc_.process_bytes(data, size);
        } else {
            xxh3_.Add(data, size);
        }
    }
    std::uint64_t Value() const { return seal_ == Seal::kCrc32 ? crc_.checksum() : xxh3_.Value(); }

private:
    Seal seal_;
    boost::crc_32_type crc_;
    Xxh3Stream xxh3_;
};

std::uint64_t StoredChecksum(Seal seal, const unsigned char* at) {
    return seal == Seal::kCrc32 ? LoadU32(at) : LoadU64(at);
}

[[noreturn]] void Fail(const std::string& message) { throw std::invalid_argument(message); }

// Whether a criterion stored as `criterion` is one of the regression criteria.
bool IsRegressionCode(std::uint32_t criterion) {
    return criterion <= static_cast<std::uint32_t>(ImpurityMeasure::kPoisson) &&
           IsRegressionCriterion(static_cast<ImpurityMeasure>(criterion));
}

// The growth record's fields as stored, refused unless they are a record a
// growth makes: a known criterion (a regression one only where `values`
// says the version can hold regression trees), a flag of 0 or 1, and a
// sample size of 1 to 2^31 - 1 with bootstrap and 0 without.
GrowthRecord CheckedGrowthRecord(Values values, std::uint32_t criterion, std::uint32_t bootstrap,
                                 std::uint32_t seed, std::uint32_t sample_size) {
    if (values == Values::kNotStored && criterion != static_cast<std::uint32_t>(ImpurityMeasure::kGini) &&
        criterion != static_cast<std::uint32_t>(ImpurityMeasure::kEntropy)) {
        Fail("the model declares criterion " + std::to_string(criterion) + ", which is none of 0 (gini) and 1 (entropy)");
    }
    if (values == Values::kStored && criterion > static_cast<std::uint32_t>(ImpurityMeasure::kPoisson)) {
        Fail("the model declares criterion " + std::to_string(criterion) +
             ", which is none of 0 (gini), 1 (entropy), 2 (squared_error), 3 (friedman_mse), 4 (absolute_error) "
             "and 5 (poisson)");
    }
    if (bootstrap > 1) Fail("the model declares a bootstrap flag of " + std::to_string(bootstrap) + "; it must be 0 or 1");
    if (bootstrap == 1 && (sample_size == 0 || sample_size > kMaxCount)) {
        Fail("the model declares a bootstrap sample size of " + std::to_string(static_cast<std::int32_t>(sample_size)) +
             "; with bootstrap it must be between 1 and " + std::to_string(kMaxCount));
    }
    if (bootstrap == 0 && sample_size != 0) {
        Fail("the model declares a bootstrap sample size of " + std::to_string(static_cast<std::int32_t>(sample_size)) +
             " without bootstrap; it must be 0");
    }
    GrowthRecord record;
    record.criterion = static_cast<ImpurityMeasure>(criterion);
    record.bootstrap = bootstrap == 1;
    record.seed = seed;
    record.sample_size = static_cast<std::int32_t>(sample_size);
    return record;
}

// Refuses a feature count whose per-feature arrays a model of `size` bytes
// does not warrant (see ModelAllocationBound).
void CheckFeatureBound(std::int32_t n_features, std::size_t size) {
    const std::uint64_t bytes = 8 * static_cast<std::uint64_t>(n_features);
    const std::uint64_t bound = ModelAllocationBound(size);
    if (bytes > bound) {
        Fail("the model declares " + std::to_string(n_features) + " features, whose per-feature arrays would take " +
             std::to_string(bytes) + " bytes, more than the " + std::to_string(bound) + " that a model of " +
             std::to_string(size) + " bytes may ask for");
    }
}

// A thread running `work` when `size` bytes of a model repay starting one;
// otherwise, or when the process can have no more threads, none, and the
// caller does the work itself.
template <class Work>
std::thread ThreadFor(std::size_t size, Work work) {
    constexpr std::size_t kWorthAThread = std::size_t{1} << 20;
    if (size < kWorthAThread) return std::thread();
    try {
        return StartWorkerThread(std::move(work));
    } catch (const std::system_error&) {
        return std::thread();
    }
}

// Tree `tree` in the format at `at`, a multiple of 8 bytes from the start of
// the model: its node count, then its arrays, the class weights and the
// node values and impurities (those it has) after zeros up to a multiple of
// 8, then zeros up to `end`.
void WriteTree(const TreeRecord& tree, unsigned char* at, unsigned char* end) {
    const unsigned char* const start = at;
    StoreU32(static_cast<std::uint32_t>(tree.n_nodes()), at);
    at += kU32Size;
    const auto array = [&at](const auto& values) {
        StoreArray(values.data(), values.size(), at);
        at += values.size() * sizeof values[0];
    };
    array(tree.left_child);
    array(tree.right_child);
    array(tree.feature);
    array(tree.threshold);
    array(tree.counts);
    if (tree.weighted() || tree.regression()) {
        const std::size_t padding = PaddingAfter(kWrittenLayout, static_cast<std::size_t>(at - start));
        std::memset(at, 0, padding);
        at += padding;
    }
    if (tree.weighted()) array(tree.class_weights);
    if (tree.regression()) {
        array(tree.values);
        array(tree.impurities);
    }
    std::memset(at, 0, static_cast<std::size_t>(end - at));
}

// The trees of a model written from tree_at[t] to tree_at[t + 1], then
// summed with everything before them. Past a megabyte a second thread (see
// ThreadFor) writes trees beside the calling one, each claiming the next
// tree from a shared counter, while the calling thread also sums the trees
// in order as they are done. Otherwise the calling thread writes each tree
// and sums it at once, while it is still in cache. Writing cannot fail; the
// destructor waits for the helper, so no path out of a write leaves it
// running over data the caller may free.
class TreeWriter {
public:
    TreeWriter(const ForestModel& model, const std::vector<std::size_t>& tree_at, unsigned char* out)
        : model_(model), tree_at_(tree_at), out_(out), done_(new std::atomic<bool>[model.trees.size()]()) {
        thread_ = ThreadFor(tree_at.back(), [this] { Work(); });
    }
    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;
    ~TreeWriter() {
        next_.store(model_.trees.size(), std::memory_order_relaxed);  // nothing more to claim
        if (thread_.joinable()) thread_.join();
    }

    // Writes every tree and returns the checksum of out[0, tree_at.back()).
    std::uint64_t WriteAndSum() {
        RunningChecksum checksum(kWrittenSeal);
        const std::size_t n = model_.trees.size();
        std::size_t summed = 0;  // trees [0, summed) are summed, and the bytes before them
        std::size_t summed_to = 0;
        do {
            while (summed < n && done_[summed].load(std::memory_order_acquire)) {
                checksum.Add(out_ + summed_to, tree_at_[summed + 1] - summed_to);
                summed_to = tree_at_[++summed];
            }
        } while (WriteNext());
        // Every tree is claimed: wait (blocked, not spinning, since the
        // helper may be waiting for a core) for those the helper still
        // writes, then sum all that is left.
        if (thread_.joinable()) thread_.join();
        checksum.Add(out_ + summed_to, tree_at_.back() - summed_to);
        return checksum.Value();
    }

private:
    // Writes the next unclaimed tree; false when none is left.
    bool WriteNext() {
        const std::size_t t = next_.fetch_add(1, std::memory_order_relaxed);
        if (t >= model_.trees.size()) return false;
        WriteTree(model_.trees[t], out_ + tree_at_[t], out_ + tree_at_[t + 1]);
        done_[t].store(true, std::memory_order_release);
        return true;
    }
    void Work() {
        while (WriteNext()) {
        }
    }

    const ForestModel& model_;
    const std::vector<std::size_t>& tree_at_;
    unsigned char* out_;
    std::unique_ptr<std::atomic<bool>[]> done_;  // tree t is written
    std::atomic<std::size_t> next_{0};
    std::thread thread_;
};

std::string Where(std::size_t tree, std::size_t node) {
    return "tree " + std::to_string(tree) + ", node " + std::to_string(node) + ": ";
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// since the loading side hands the header to a JSON parser that expects text.
void CheckUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t length = 1;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            Fail("the model header is not valid UTF-8 (byte " + std::to_string(i) + ")");
        }
        if (n - i < length) Fail("the model header is not valid UTF-8 (byte " + std::to_string(i) + ")");
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (s[i + k] < lo || s[i + k] > hi) {
                Fail("the model header is not valid UTF-8 (byte " + std::to_string(i + k) + ")");
            }
        }
        i += length;
    }
}

// ---- Reading: a cursor that refuses to step past the end of its bytes.
// Messages are built only on failure, so a valid model costs no strings.

constexpr std::size_t kNoTree = std::numeric_limits<std::size_t>::max();

// "what", or "what in tree t" for a field of tree t.
std::string Describe(const char* what, std::size_t tree) {
    return tree == kNoTree ? std::string(what) : std::string(what) + " in tree " + std::to_string(tree);
}

class Cursor {
public:
    Cursor(const unsigned char* begin, const unsigned char* end) : p_(begin), end_(end) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    const unsigned char* position() const { return p_; }

    // Every read goes through here, so no read passes the end.
    void Need(std::size_t size, const char* what) const {
        if (size > remaining()) FailTruncated(what, size);
    }
    std::uint32_t U32(const char* what) {
        Need(kU32Size, what);
        return Take();
    }
    // A count of `things` (of tree `tree`, unless kNoTree) stored as u32,
    // whose value must lie in [1, 2^31 - 1].
    std::int32_t Count(const char* things, std::size_t tree = kNoTree) {
        if (remaining() < kU32Size) FailTruncated("the count of " + Describe(things, tree), kU32Size);
        const std::uint32_t v = Take();
        if (v == 0 || v > kMaxCount) {
            Fail("the model declares " + std::to_string(v) + " " + Describe(things, tree) +
                 "; it must be between 1 and " + std::to_string(kMaxCount));
        }
        return static_cast<std::int32_t>(v);
    }
    std::string Text(std::size_t size, const char* what) {
        Need(size, what);
        std::string text(reinterpret_cast<const char*>(p_), size);
        p_ += size;
        return text;
    }
    // `size` bytes of padding, which must all be zero; `tree` as for Count.
    void Padding(std::size_t size, std::size_t tree) {
        if (size > remaining()) FailTruncated(Describe("the padding", tree), size);
        for (std::size_t i = 0; i < size; ++i) {
            if (p_[i] != 0) Fail("the model data has a byte other than zero in " + Describe("the padding", tree));
        }
        p_ += size;
    }
    // Skip and Array: the caller has checked that the bytes are there.
    void Skip(std::size_t size) { p_ += size; }
    // `*out` becomes the next n values of T: viewed where they lie, when
    // `owner` keeps the bytes alive and they are stored as this machine
    // holds a T (little-endian, aligned for T); copied otherwise.
    template <class T>
    void Array(NodeArray<T>* out, std::size_t n, const std::shared_ptr<const void>& owner) {
        if (owner && kLittleEndianHost && reinterpret_cast<std::uintptr_t>(p_) % alignof(T) == 0) {
            *out = NodeArray<T>::View(reinterpret_cast<const T*>(p_), n, owner);
        } else {
            AssignArray(p_, n, out);
        }
        p_ += n * sizeof(T);
    }

private:
    [[noreturn]] void FailTruncated(const std::string& what, std::size_t size) const {
        Fail("the model data is truncated: " + what + " needs " + std::to_string(size) + " bytes but only " +
             std::to_string(remaining()) + " remain");
    }
    std::uint32_t Take() {
        const std::uint32_t v = LoadU32(p_);
        p_ += kU32Size;
        return v;
    }

    const unsigned char* p_;
    const unsigned char* end_;
};

constexpr std::uint64_t kExponentBits = 0x7FF0000000000000u;  // of an f64

// Space that TreeIsValid reuses from tree to tree, so that a model costs
// one allocation of each, not one per tree.
struct ValidationScratch {
    std::vector<std::uint32_t> samples;  // each node's class counts added up
    std::vector<unsigned char> has_parent;
    std::vector<std::uint32_t> inner;  // ids of the inner nodes, in order
};

// Whether `tree` satisfies every invariant that ValidateTree checks, in
// passes without a branch on node data: a valid model is the common case and
// these passes are most of its load time. `stored_samples`, when not null,
// points to the tree's sample counts as an earlier version stored them (n
// little-endian i32), which must equal the class counts' sums. A tree of a
// regression model (`regression`) has a finite value and a finite impurity,
// not negative, for every node; any other tree has neither. It says only
// yes or no; ValidateTree finds and names the fault of a tree that fails here.
bool TreeIsValid(const TreeRecord& tree, std::int32_t n_features, std::int32_t n_classes, bool regression,
                 const unsigned char* stored_samples, ValidationScratch* scratch) {
    const std::size_t n = tree.n_nodes();
    const auto nc = static_cast<std::size_t>(n_classes);
    const std::size_t n_values = regression ? n : 0;
    if (tree.n_classes != n_classes || n == 0 || n > kMaxCount || tree.left_child.size() != n ||
        tree.right_child.size() != n || tree.threshold.size() != n || tree.counts.size() != n * nc ||
        (tree.weighted() && tree.class_weights.size() != n * nc) || tree.values.size() != n_values ||
        tree.impurities.size() != n_values) {
        return false;
    }
    const std::int32_t* left = tree.left_child.data();
    const std::int32_t* right = tree.right_child.data();
    const std::int32_t* feature = tree.feature.data();
    const double* threshold = tree.threshold.data();
    const std::int32_t* counts = tree.counts.data();
    const auto n32 = static_cast<std::uint32_t>(n);
    const auto features = static_cast<std::uint32_t>(n_features);

    // Element-wise rules, in unsigned arithmetic without branches so that the
    // compiler vectorises the loops. A node is a leaf (both links and the
    // feature -1, which is all bits set) or an inner node whose feature is
    // one of the model's and whose children come after it inside the tree.
    // `inner` counts the inner nodes for the parent rule below.
    std::uint32_t bad = 0, inner = 0;
    for (std::uint32_t k = 0; k < n32; ++k) {
        const auto l = static_cast<std::uint32_t>(left[k]), r = static_cast<std::uint32_t>(right[k]);
        const auto f = static_cast<std::uint32_t>(feature[k]);
        const std::uint32_t leaf = (l & r & f) == 0xFFFFFFFFu;
        // k < child < n, as one unsigned comparison each.
        const std::uint32_t links = (l - k - 1 < n32 - k - 1) & (r - k - 1 < n32 - k - 1) & (f < features);
        bad |= (leaf | links) ^ 1u;
        inner += leaf ^ 1u;
    }
    for (std::size_t k = 0; k < n; ++k) {
        // A leaf's threshold must be 0.0 (or -0.0); NaN is not.
        const bool leaf = (left[k] & right[k] & feature[k]) == -1;
        bad |= leaf & (threshold[k] != 0.0);
    }
    // Every node's class counts are not negative and add up to between 1
    // and 2^31 - 1 samples (and to the stored count, if there is one); the
    // counts are read once for both.
    scratch->samples.resize(n);
    std::uint32_t* samples = scratch->samples.data();
    std::uint32_t any_negative = 0;  // the OR of all counts: its sign bit is set when one is negative
    if (nc == 2) {
        // With both counts not negative their sum is below 2^32, so 32-bit
        // unsigned arithmetic is exact, and vectorises.
        for (std::size_t k = 0; k < n; ++k) {
            const auto c0 = static_cast<std::uint32_t>(counts[2 * k]), c1 = static_cast<std::uint32_t>(counts[2 * k + 1]);
            any_negative |= c0 | c1;
            samples[k] = c0 + c1;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            std::int64_t total = 0;
            for (std::size_t c = 0; c < nc; ++c) {
                any_negative |= static_cast<std::uint32_t>(counts[k * nc + c]);
                total += counts[k * nc + c];
            }
            samples[k] = total > kMaxCount ? 0 : static_cast<std::uint32_t>(total);  // 0 fails below
        }
    }
    bad |= any_negative >> 31;
    for (std::size_t k = 0; k < n; ++k) bad |= samples[k] - 1 > 0x7FFFFFFEu;  // not in [1, 2^31 - 1]
    if (stored_samples != nullptr) {
        for (std::size_t k = 0; k < n; ++k) bad |= LoadU32(stored_samples + kU32Size * k) != samples[k];
    }
    // Class weights, node values and impurities are finite: not all exponent
    // bits set, as infinities and NaN have. No impurity is below 0.
    for (const NodeArray<double>* array : {&tree.class_weights, &tree.values, &tree.impurities}) {
        const double* values = array->data();
        for (std::size_t i = 0; i < array->size(); ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, &values[i], sizeof bits);
            bad |= (bits & kExponentBits) == kExponentBits;
        }
    }
    const double* impurities = tree.impurities.data();
    for (std::size_t k = 0; k < tree.impurities.size(); ++k) bad |= impurities[k] < 0.0;
    if (bad != 0) return false;

    // The links are now known to be in range, and a node is inner exactly
    // when its left link is not -1. Every node but the root must be the child
    // of exactly one node: with n - 1 child links in all, that holds when
    // each of nodes 1 .. n-1 is some node's child. An inner node's samples
    // must be its children's. The inner nodes are listed first, so that this
    // loop runs over them alone and without a branch on which node is a leaf.
    if (2 * std::uint64_t{inner} != n - 1) return false;
    scratch->inner.resize(n);
    std::uint32_t* inner_ids = scratch->inner.data();
    std::size_t m = 0;
    for (std::uint32_t k = 0; k < n32; ++k) {
        inner_ids[m] = k;
        m += left[k] != -1;
    }
    scratch->has_parent.assign(n, 0);
    unsigned char* parent = scratch->has_parent.data();
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t k = inner_ids[i];
        const auto l = static_cast<std::uint32_t>(left[k]), r = static_cast<std::uint32_t>(right[k]);
        parent[l] = 1;
        parent[r] = 1;
        bad |= std::uint64_t{samples[l]} + samples[r] != samples[k];
    }
    unsigned char all_have_parents = 1;
    for (std::size_t k = 1; k < n; ++k) all_have_parents &= parent[k];
    return bad == 0 && all_have_parents != 0;
}

// Where the trees' nodes lie in the data, found and bounds-checked before any
// is read, so that reading can neither fail on the bytes nor pass their end.
struct TreeLayout {
    Fields fields = kWrittenFields;
    std::size_t node_size = 0;  // the bytes of a node's fields, class weights aside
    std::vector<const unsigned char*> starts;  // tree t's node arrays begin at starts[t]
    std::vector<std::size_t> n_nodes;
    // Tree t's class weights begin at weights[t]; all null in a model grown without weights.
    std::vector<const unsigned char*> weights;
    // Tree t's node values begin at values[t], its impurities after them;
    // all null in a classification model.
    std::vector<const unsigned char*> values;
    bool regression = false;  // the model's criterion is a regression criterion
    std::shared_ptr<const void> owner;  // keeps the bytes alive for arrays that view them; may be null

    // Where tree t's fields end (before any padding).
    const unsigned char* End(std::size_t t, std::int32_t n_classes) const {
        if (values[t] != nullptr) return values[t] + n_nodes[t] * 2 * 8;
        return weights[t] != nullptr ? weights[t] + n_nodes[t] * 8 * static_cast<std::size_t>(n_classes)
                                     : starts[t] + n_nodes[t] * node_size;
    }


    // Tree t's stored sample counts (n_nodes[t] little-endian i32), or null
    // for a version that stores none: after the links, the feature, the
    // threshold and the impurity.
    const unsigned char* StoredSamples(std::size_t t) const {
        return fields == Fields::kWithDerived ? starts[t] + n_nodes[t] * (3 * 4 + 2 * 8) : nullptr;
    }
};

// Tree t of `layout` read into `tree`, a tree of a model with n_classes
// classes: each array viewed in the bytes or copied (see Cursor::Array). The
// stored impurities and sample counts of earlier versions are passed over.
// `tree` is a new record: a tree without class weights, node values or
// impurities keeps them empty.
void ReadTree(const TreeLayout& layout, std::size_t t, std::int32_t n_classes, TreeRecord* tree) {
    const std::size_t n = layout.n_nodes[t];
    const std::size_t size = n * (NodeFixedSize(layout.fields) + 4 * static_cast<std::size_t>(n_classes));
    Cursor in(layout.starts[t], layout.starts[t] + size);
    tree->n_classes = n_classes;
    in.Array(&tree->left_child, n, layout.owner);
    in.Array(&tree->right_child, n, layout.owner);
    in.Array(&tree->feature, n, layout.owner);
    in.Array(&tree->threshold, n, layout.owner);
    if (layout.fields == Fields::kWithDerived) in.Skip(n * (8 + 4));
    in.Array(&tree->counts, n * static_cast<std::size_t>(n_classes), layout.owner);
    if (layout.weights[t] != nullptr) {
        const std::size_t n_weights = n * static_cast<std::size_t>(n_classes);
        Cursor weights(layout.weights[t], layout.weights[t] + 8 * n_weights);
        weights.Array(&tree->class_weights, n_weights, layout.owner);
    }
    if (layout.values[t] != nullptr) {
        Cursor values(layout.values[t], layout.values[t] + 2 * 8 * n);
        values.Array(&tree->values, n, layout.owner);
        values.Array(&tree->impurities, n, layout.owner);
    }
}

// Tree t of `layout` read into `model`, which has room for it: whether it
// passes TreeIsValid.
bool ReadAndCheck(const TreeLayout& layout, std::size_t t, ForestModel* model, ValidationScratch* scratch) {
    TreeRecord& tree = model->trees[t];
    ReadTree(layout, t, model->n_classes, &tree);
    return TreeIsValid(tree, model->n_features, model->n_classes, layout.regression, layout.StoredSamples(t),
                       scratch);
}

// The trees of a read, handed out one at a time from a shared counter to the
// reading thread and, past a megabyte (see ThreadFor), a second thread
// beside it, so that the two share the work whatever their speeds. Each tree
// is checked by the thread that read it, while it is still in that core's
// cache. The helper thread only reads and checks: the reading thread does
// everything else, summing included, so a helper that the system starts late
// (a new thread may wait for a core until the reading thread blocks) costs
// nothing but its own share, which the reading thread then takes. It says
// only whether every tree is valid; the reader names a fault afterwards. The
// destructor stops and waits for the thread, so no path out of the read
// leaves it running over freed data.
class TreeReaders {
public:
    TreeReaders(std::size_t size, ForestModel* model) : model_(model) {
        thread_ = ThreadFor(size, [this] { Run(); });
    }
    TreeReaders(const TreeReaders&) = delete;
    TreeReaders& operator=(const TreeReaders&) = delete;
    ~TreeReaders() { Stop(); }

    // Lets the helper start on the trees at `layout`, which the model's tree
    // list already has room for; `layout` must outlive Finish or Stop.
    void Start(const TreeLayout& layout) { layout_.store(&layout, std::memory_order_release); }
    // The next tree for the calling thread; the tree count when none is left.
    std::size_t Claim() { return next_.fetch_add(1, std::memory_order_relaxed); }
    // Waits for the helper: whether every tree it read is valid. Rethrows
    // what it threw (an allocation failing, say).
    bool Finish() {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return all_valid_.load(std::memory_order_relaxed);
    }
    // Stops the helper at its next tree and waits for it.
    void Stop() {
        stop_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
    }

private:
    void Run() {
        const TreeLayout* layout = nullptr;
        while ((layout = layout_.load(std::memory_order_acquire)) == nullptr) {
            if (stop_.load(std::memory_order_acquire)) return;  // the read failed before the trees were found
            std::this_thread::yield();
        }
        try {
            ValidationScratch scratch;
            for (;;) {
                const std::size_t t = Claim();
                if (t >= layout->starts.size() || stop_.load(std::memory_order_relaxed)) return;
                if (!ReadAndCheck(*layout, t, model_, &scratch)) all_valid_.store(false, std::memory_order_relaxed);
            }
        } catch (...) {
            failure_ = std::current_exception();
            all_valid_.store(false, std::memory_order_relaxed);
        }
    }

    ForestModel* model_;
    std::thread thread_;
    std::atomic<const TreeLayout*> layout_{nullptr};
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> all_valid_{true};
    std::exception_ptr failure_;  // set by the helper only, read after join
};

// The fields between the version and the seal, read into `model` and
// `header`. Every count and size is checked first, as the trees are located;
// then the trees are read, shared with the readers' helper if it has one.
// The reading thread adds the bytes up to each tree it claims to `checksum`
// just before reading it, so that its own trees come from memory once,
// and the rest of the body at the end. Returns whether every tree passed
// TreeIsValid; the caller names the fault, since a fault in a later field,
// or in the checksum, comes first. `*layout` must outlive `*readers`.
bool ReadBody(const unsigned char* data, std::size_t size, const VersionLayout& version, Cursor* in,
              RunningChecksum* checksum, TreeReaders* readers, const std::shared_ptr<const void>& owner,
              ForestModel* model, std::string* header, TreeLayout* layout_out) {
    const Layout tree_layout = version.layout;
    const std::uint32_t header_size = in->U32("the header length");
    *header = in->Text(header_size, "the header");
    CheckUtf8(*header);

    model->n_features = in->Count("features");
    CheckFeatureBound(model->n_features, size);
    model->n_classes = in->Count("classes");
    const std::int32_t n_trees = in->Count("trees");
    bool weighted = false;
    if (version.growth == Growth::kStored) {
        in->Need(kGrowthBlockSize, "the growth record");
        const std::uint32_t criterion = in->U32("the criterion");
        std::uint32_t bootstrap = in->U32("the bootstrap flag");
        const std::uint32_t seed = in->U32("the seed");
        const std::uint32_t sample_size = in->U32("the bootstrap sample size");
        if (version.weights == Weights::kStored) {
            if (bootstrap > (kBootstrapFlag | kClassWeightsFlag)) {
                Fail("the model declares growth flags of " + std::to_string(bootstrap) +
                     "; only bits 0 (bootstrap) and 1 (class weights) may be set");
            }
            weighted = (bootstrap & kClassWeightsFlag) != 0;
            bootstrap &= kBootstrapFlag;
        }
        model->growth = CheckedGrowthRecord(version.values, criterion, bootstrap, seed, sample_size);
        if (IsRegressionCode(criterion) && model->n_classes != 1) {
            Fail("the model declares regression criterion " + std::to_string(criterion) + " and " +
                 std::to_string(model->n_classes) + " classes; a regression model has 1");
        }
    }
    const bool regression = IsRegressionCriterion(model->growth.criterion);
    const auto offset = [data, in] { return static_cast<std::size_t>(in->position() - data); };
    in->Padding(PaddingAfter(tree_layout, offset()), kNoTree);
    const std::size_t node_size = NodeFixedSize(version.fields) + 4 * static_cast<std::size_t>(model->n_classes);
    const std::size_t weights_size = weighted ? 8 * static_cast<std::size_t>(model->n_classes) : 0;  // a node's
    const std::size_t values_size = regression ? 2 * 8 : 0;  // a node's value and impurity
    // Each tree takes at least its node count and one node; checked before
    // the tree list is allocated, so a hostile count costs nothing.
    const std::size_t min_tree_size = kU32Size + node_size + weights_size + values_size;
    if (static_cast<std::size_t>(n_trees) > in->remaining() / min_tree_size) {
        Fail("the model data is truncated: " + std::to_string(n_trees) + " trees need at least " +
             std::to_string(static_cast<unsigned long long>(n_trees) * min_tree_size) +
             " bytes but only " + std::to_string(in->remaining()) + " remain");
    }
    TreeLayout& layout = *layout_out;
    layout.fields = version.fields;
    layout.node_size = node_size;
    // Earlier versions leave most arrays where they cannot be viewed: a model
    // holding their bytes for the few it could view would hold copies of the
    // rest besides, so they are copied whole.
    if (tree_layout == Layout::kAligned) layout.owner = owner;
    layout.starts.resize(static_cast<std::size_t>(n_trees));
    layout.n_nodes.resize(static_cast<std::size_t>(n_trees));
    layout.weights.assign(static_cast<std::size_t>(n_trees), nullptr);
    layout.values.assign(static_cast<std::size_t>(n_trees), nullptr);
    layout.regression = regression;
    for (std::size_t t = 0; t < layout.starts.size(); ++t) {
        const auto n_nodes = static_cast<std::size_t>(in->Count("nodes", t));
        if (n_nodes > in->remaining() / node_size) {
            Fail("the model data is truncated: the " + std::to_string(n_nodes) + " nodes of tree " +
                 std::to_string(t) + " need " + std::to_string(static_cast<unsigned long long>(n_nodes) * node_size) +
                 " bytes but only " + std::to_string(in->remaining()) + " remain");
        }
        layout.starts[t] = in->position();
        layout.n_nodes[t] = n_nodes;
        in->Skip(n_nodes * node_size);
        in->Padding(PaddingAfter(tree_layout, offset()), t);
        if (weighted) {
            if (n_nodes > in->remaining() / weights_size) {
                Fail("the model data is truncated: the class weights of tree " + std::to_string(t) + " need " +
                     std::to_string(static_cast<unsigned long long>(n_nodes) * weights_size) + " bytes but only " +
                     std::to_string(in->remaining()) + " remain");
            }
            layout.weights[t] = in->position();
            in->Skip(n_nodes * weights_size);  // 8-byte values end at a multiple of 8: no padding follows
        }
        if (regression) {
            if (n_nodes > in->remaining() / values_size) {
                Fail("the model data is truncated: the node values and impurities of tree " + std::to_string(t) +
                     " need " + std::to_string(static_cast<unsigned long long>(n_nodes) * values_size) +
                     " bytes but only " + std::to_string(in->remaining()) + " remain");
            }
            layout.values[t] = in->position();
            in->Skip(n_nodes * values_size);
        }
    }
    if (in->remaining() != 0) {
        Fail("the model data has " + std::to_string(in->remaining()) + " unexpected bytes after its last tree");
    }
    model->trees.resize(layout.starts.size());
    const unsigned char* body_end = in->position();
    readers->Start(layout);

    const unsigned char* unsummed = data;
    bool valid = true;
    try {
        ValidationScratch scratch;
        for (std::size_t t; (t = readers->Claim()) < model->trees.size();) {
            const unsigned char* tree_end = layout.End(t, model->n_classes);
            checksum->Add(unsummed, static_cast<std::size_t>(tree_end - unsummed));
            unsummed = tree_end;
            valid = ReadAndCheck(layout, t, model, &scratch) && valid;
        }
    } catch (...) {
        readers->Stop();  // the helper must be done with `layout` before it goes
        throw;
    }
    checksum->Add(unsummed, static_cast<std::size_t>(body_end - unsummed));  // the helper's last trees
    return readers->Finish() && valid;
}

// ValidateForestModel for a model just read with `layout`: throws naming the
// first broken invariant, stored sample counts included.
void NameFirstFault(const ForestModel& model, const TreeLayout& layout);

// Every version so far has the same fixed fields, differing in the seal, the
// trees' padding and the node fields stored, so one reader serves them all.
ForestModel ReadSealed(const unsigned char* data, std::size_t size, const VersionLayout& version,
                       const std::shared_ptr<const void>& owner, std::string* header_json) {
    const Seal seal = version.seal;
    // The fixed fields: magic, version, header length, three counts, the
    // growth record where the version has one, seal.
    const std::size_t seal_size = SealSize(seal);
    const std::size_t min_size = kMagicSize + 5 * kU32Size + GrowthBlockSize(version.growth) + seal_size;
    if (size < min_size) {
        Fail("the model data is truncated: " + std::to_string(size) + " bytes, fewer than the " +
             std::to_string(min_size) + " that any model takes");
    }
    const std::size_t body_size = size - seal_size;
    const std::uint64_t stored = StoredChecksum(seal, data + body_size);
    const std::string corrupt = "the model data is corrupt or truncated: its checksum does not match its contents";

    // Damage is reported as such before any fault that it may have caused in
    // the fields, so a fault found on the way stands only when the checksum
    // of the whole matches. A large model is read with a helper thread (the
    // model is declared first, so the helper stops before it is freed).
    ForestModel model;
    std::string header;
    TreeLayout layout;
    TreeReaders readers(body_size, &model);
    RunningChecksum running(seal);
    Cursor in(data + kMagicSize + kU32Size, data + body_size);
    bool valid = false;
    try {
        valid = ReadBody(data, size, version, &in, &running, &readers, owner, &model, &header, &layout);
    } catch (const std::invalid_argument&) {
        readers.Stop();
        if (Checksum(seal, data, body_size) != stored) Fail(corrupt);
        throw;
    }
    if (running.Value() != stored) Fail(corrupt);
    if (!valid) NameFirstFault(model, layout);
    *header_json = std::move(header);
    return model;
}

// Throws std::invalid_argument naming the first broken invariant of `tree`,
// tree t of the model, with `regression` and `stored_samples` as for
// TreeIsValid; returns when it has none.
void ValidateTree(const TreeRecord& tree, std::size_t t, std::int32_t n_features, std::int32_t n_classes,
                  bool regression, const unsigned char* stored_samples) {
    const std::size_t n = tree.n_nodes();
    const std::string name = "tree " + std::to_string(t);
    if (tree.n_classes != n_classes) {
        Fail(name + " has " + std::to_string(tree.n_classes) + " classes, the model " + std::to_string(n_classes));
    }
    if (n == 0) Fail(name + " has no nodes");
    if (n > kMaxCount) Fail(name + " has more nodes than a 32-bit id can number");
    const auto nc = static_cast<std::size_t>(n_classes);
    if (tree.left_child.size() != n || tree.right_child.size() != n || tree.threshold.size() != n ||
        tree.counts.size() != n * nc || (tree.weighted() && tree.class_weights.size() != n * nc)) {
        Fail(name + " has node arrays of different lengths");
    }
    if (!regression && (!tree.values.empty() || !tree.impurities.empty())) {
        Fail(name + " has node values, which only a regression model's trees have");
    }
    if (regression && (tree.values.size() != n || tree.impurities.size() != n)) {
        Fail(name + " has not one value and one impurity per node");
    }
    // Each node's samples: its class counts added up, checked as they are.
    std::vector<std::int64_t> samples(n, 0);
    // A proper tree: every node but the root is the child of exactly one node,
    // which comes before it, so every walk from the root ends at a leaf.
    std::vector<char> has_parent(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t left = tree.left_child[k], right = tree.right_child[k], feature = tree.feature[k];
        const bool is_leaf = left == -1 && right == -1 && feature == -1;
        if (!is_leaf) {
            if (feature < 0 || feature >= n_features) {
                Fail(Where(t, k) + "split feature " + std::to_string(feature) + " is not one of the " +
                     std::to_string(n_features) + " features");
            }
            for (const std::int32_t child : {left, right}) {
                if (child <= static_cast<std::int64_t>(k) || static_cast<std::size_t>(child) >= n) {
                    Fail(Where(t, k) + "child " + std::to_string(child) + " is not after its parent inside the " +
                         std::to_string(n) + " nodes");
                }
                if (has_parent[static_cast<std::size_t>(child)]) {
                    Fail(Where(t, k) + "child " + std::to_string(child) + " already has a parent");
                }
                has_parent[static_cast<std::size_t>(child)] = 1;
            }
        } else if (tree.threshold[k] != 0.0) {
            Fail(Where(t, k) + "a leaf has a threshold");
        }
        const auto stored = stored_samples == nullptr
                                ? std::int64_t{0}
                                : std::int64_t{static_cast<std::int32_t>(LoadU32(stored_samples + kU32Size * k))};
        if (stored_samples != nullptr && stored <= 0) Fail(Where(t, k) + "no sample reaches the node");
        std::int64_t total = 0;
        for (std::size_t c = 0; c < nc; ++c) {
            const std::int32_t count = tree.counts[k * nc + c];
            if (count < 0) Fail(Where(t, k) + "a class count is negative");
            total += count;
        }
        if (stored_samples != nullptr && total != stored) {
            Fail(Where(t, k) + "the class counts add up to " + std::to_string(total) + ", not to its " +
                 std::to_string(stored) + " samples");
        }
        if (total == 0) Fail(Where(t, k) + "no sample reaches the node");
        if (total > kMaxCount) {
            Fail(Where(t, k) + "the class counts add up to " + std::to_string(total) + ", more than " +
                 std::to_string(kMaxCount) + " samples");
        }
        for (std::size_t c = 0; c < nc && tree.weighted(); ++c) {
            if (!std::isfinite(tree.class_weights[k * nc + c])) Fail(Where(t, k) + "a class weight is not finite");
        }
        if (regression) {
            if (!std::isfinite(tree.values[k])) Fail(Where(t, k) + "its value is not finite");
            if (!std::isfinite(tree.impurities[k])) Fail(Where(t, k) + "its impurity is not finite");
            if (tree.impurities[k] < 0.0) Fail(Where(t, k) + "its impurity is negative");
        }
        samples[k] = total;
    }
    // Children come after their parent: their sums are known only now.
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t left = tree.left_child[k], right = tree.right_child[k];
        if (left == -1 && right == -1) continue;
        if (samples[static_cast<std::size_t>(left)] + samples[static_cast<std::size_t>(right)] != samples[k]) {
            Fail(Where(t, k) + "its children's samples do not add up to its " + std::to_string(samples[k]));
        }
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (!has_parent[k]) Fail(Where(t, k) + "no node has it as a child");
    }
}

// Where each tree of `model` starts when it is written with a header of
// `header_size` bytes, counted from the arrays; the last entry is where the
// seal goes.
std::vector<std::size_t> TreeOffsets(const ForestModel& model, std::size_t header_size) {
    const auto nc = static_cast<std::size_t>(model.n_classes);
    const std::size_t node_size = NodeFixedSize(kWrittenFields) + 4 * nc;
    std::vector<std::size_t> tree_at(model.trees.size() + 1);
    std::size_t at = kMagicSize + 5 * kU32Size + header_size + GrowthBlockSize(kWrittenGrowth);
    tree_at[0] = at += PaddingAfter(kWrittenLayout, at);
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const TreeRecord& tree = model.trees[t];
        at += kU32Size + tree.n_nodes() * node_size;
        at += PaddingAfter(kWrittenLayout, at);
        if (tree.weighted()) at += tree.n_nodes() * 8 * nc;
        if (tree.regression()) at += tree.n_nodes() * 2 * 8;
        tree_at[t + 1] = at;
    }
    return tree_at;
}

// Whether the trees of `model` keep class weights: the format marks a model
// as a whole, so all of them must or none. Throws std::invalid_argument
// naming the first tree of the other kind.
bool WeightedTrees(const ForestModel& model) {
    const bool weighted = !model.trees.empty() && model.trees.front().weighted();
    for (std::size_t t = 1; t < model.trees.size(); ++t) {
        if (model.trees[t].weighted() != weighted) {
            Fail("tree " + std::to_string(t) + (weighted ? " has no class weights and tree 0 has them"
                                                         : " has class weights and tree 0 has none"));
        }
    }
    return weighted;
}

// Whether `model` is a regression model: one whose criterion is a
// regression criterion, which the format takes to say that the model has one
// class and that every tree stores its node values and impurities, and
// otherwise none does. Throws std::invalid_argument naming the first part
// of the model that disagrees with its criterion.
bool RegressionTrees(const ForestModel& model) {
    const auto criterion = static_cast<std::uint32_t>(model.growth.criterion);
    const bool regression = IsRegressionCriterion(model.growth.criterion);
    if (regression && model.n_classes != 1) {
        Fail("the model has regression criterion " + std::to_string(criterion) + " and " +
             std::to_string(model.n_classes) + " classes; a regression model has 1");
    }
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        if (model.trees[t].regression() != regression) {
            Fail("tree " + std::to_string(t) +
                 (regression ? " has no node values, which a regression model's trees have (criterion "
                             : " has node values, which no classification model's trees have (criterion ") +
                 std::to_string(criterion) + ")");
        }
    }
    return regression;
}

// The bytes that `model` takes with a header of `header_size` bytes.
std::size_t SizeOf(const ForestModel& model, std::size_t header_size) {
    return TreeOffsets(model, header_size).back() + SealSize(kWrittenSeal);
}

// Throws std::invalid_argument naming the first broken invariant of a model
// just read (tree and node included). The counts and the growth record were
// checked as they were read, so only the trees are left to name.
void NameFirstFault(const ForestModel& model, const TreeLayout& layout) {
    ValidationScratch scratch;
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const unsigned char* stored_samples = layout.StoredSamples(t);
        if (!TreeIsValid(model.trees[t], model.n_features, model.n_classes, layout.regression, stored_samples,
                         &scratch)) {
            ValidateTree(model.trees[t], t, model.n_features, model.n_classes, layout.regression, stored_samples);
        }
    }
}

}  // namespace

std::size_t ValidModelSize(const ForestModel& model, const std::string& header_json) {
    CheckUtf8(header_json);
    if (header_json.size() > std::numeric_limits<std::uint32_t>::max()) Fail("the model header is too long");
    WeightedTrees(model);
    RegressionTrees(model);
    const std::size_t size = SizeOf(model, header_json.size());
    CheckFeatureBound(model.n_features, size);
    return size;
}

std::uint64_t ModelAllocationBound(std::size_t size) {
    return kModelAllocationAllowance + 8 * static_cast<std::uint64_t>(size);
}

void WriteModelInto(const ForestModel& model, const std::string& header_json, unsigned char* out,
                    std::size_t size) {
    // The arrays' lengths fix how far each copy goes: checked here, since a
    // model changed after ModelSize could otherwise write past `out`.
    const auto nc = static_cast<std::size_t>(model.n_classes);
    const bool weighted = WeightedTrees(model);
    const bool regression = RegressionTrees(model);
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const TreeRecord& tree = model.trees[t];
        const std::size_t n = tree.n_nodes();
        if (tree.left_child.size() != n || tree.right_child.size() != n || tree.threshold.size() != n ||
            tree.counts.size() != n * nc || tree.class_weights.size() != (weighted ? n * nc : 0) ||
            tree.values.size() != (regression ? n : 0) || tree.impurities.size() != (regression ? n : 0)) {
            Fail("tree " + std::to_string(t) + " has node arrays of different lengths");
        }
    }
    if (header_json.size() > std::numeric_limits<std::uint32_t>::max()) Fail("the model header is too long");
    const std::size_t expected = SizeOf(model, header_json.size());
    if (size != expected) {
        Fail("the model takes " + std::to_string(expected) + " bytes, not the " + std::to_string(size) +
             " given to write it into");
    }

    unsigned char* p = out;
    const auto u32 = [&p](std::uint32_t v) {
        StoreU32(v, p);
        p += kU32Size;
    };
    std::memcpy(p, kModelMagic, kMagicSize);
    p += kMagicSize;
    u32(kModelFormatVersion);
    u32(static_cast<std::uint32_t>(header_json.size()));
    if (!header_json.empty()) std::memcpy(p, header_json.data(), header_json.size());
    p += header_json.size();
    u32(static_cast<std::uint32_t>(model.n_features));
    u32(static_cast<std::uint32_t>(model.n_classes));
    u32(static_cast<std::uint32_t>(model.trees.size()));
    u32(static_cast<std::uint32_t>(model.growth.criterion));
    u32((model.growth.bootstrap ? kBootstrapFlag : 0u) | (weighted ? kClassWeightsFlag : 0u));
    u32(model.growth.seed);
    u32(static_cast<std::uint32_t>(model.growth.sample_size));
    const std::vector<std::size_t> tree_at = TreeOffsets(model, header_json.size());
    std::memset(p, 0, static_cast<std::size_t>(out + tree_at[0] - p));
    TreeWriter writer(model, tree_at, out);
    const std::uint64_t checksum = writer.WriteAndSum();
    static_assert(kWrittenSeal == Seal::kXxh3 && kWrittenLayout == Layout::kAligned &&
                      kWrittenFields == Fields::kCountsOnly && kWrittenGrowth == Growth::kStored &&
                      kWrittenWeights == Weights::kStored && kWrittenValues == Values::kStored,
                  "the writer writes version 7");
    StoreU64(checksum, out + tree_at.back());
}

ForestModel ReadModel(const std::uint8_t* data, std::size_t size, std::string* header_json,
                      const std::shared_ptr<const void>& owner) {
    if (size < kMagicSize + kU32Size) {
        Fail("the model data is truncated: " + std::to_string(size) + " bytes cannot hold its magic number and version");
    }
    if (std::memcmp(data, kModelMagic, kMagicSize) != 0) {
        Fail("the data is not a quelm model: its magic number does not match");
    }
    const std::uint32_t version = LoadU32(data + kMagicSize);
    switch (version) {
        case 1:
            return ReadSealed(data, size, {Seal::kCrc32, Layout::kPacked, Fields::kWithDerived, Growth::kNotStored, Weights::kNotStored, Values::kNotStored}, owner, header_json);
        case 2:
            return ReadSealed(data, size, {Seal::kXxh3, Layout::kPacked, Fields::kWithDerived, Growth::kNotStored, Weights::kNotStored, Values::kNotStored}, owner, header_json);
        case 3:
            return ReadSealed(data, size, {Seal::kXxh3, Layout::kAligned, Fields::kWithDerived, Growth::kNotStored, Weights::kNotStored, Values::kNotStored}, owner, header_json);
        case 4:
            return ReadSealed(data, size, {Seal::kXxh3, Layout::kAligned, Fields::kCountsOnly, Growth::kNotStored, Weights::kNotStored, Values::kNotStored}, owner, header_json);
        case 5:
            return ReadSealed(data, size, {Seal::kXxh3, Layout::kAligned, Fields::kCountsOnly, Growth::kStored, Weights::kNotStored, Values::kNotStored}, owner, header_json);
        case 6:
            return ReadSealed(data, size, {Seal::kXxh3, Layout::kAligned, Fields::kCountsOnly, Growth::kStored, Weights::kStored, Values::kNotStored}, owner, header_json);
        case 7:
            return ReadSealed(data, size, {Seal::kXxh3, Layout::kAligned, Fields::kCountsOnly, Growth::kStored, Weights::kStored, Values::kStored}, owner, header_json);
        default:
            Fail("the model has format version " + std::to_string(version) + ", which this version of quelm (format version " +
                 std::to_string(kModelFormatVersion) + ") cannot read");
    }
}

}  // namespace quelm
