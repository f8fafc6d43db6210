/*
 * Turns a ForestModel and its header text into one byte string and back. WriteModel validates the
 * model, computes the exact size, fills the string through Writer and ends it with a checksum.
 * ReadModel picks a reader by version; ReadVersion1 verifies the checksum, walks the fields with
 * Cursor and validates the rebuilt model before returning it. Both directions must keep the same
 * field order, since the bytes carry no field names. A check that fails throws
 * std::invalid_argument through Fail.
 */
#include "model/model_format.h"

#include <boost/crc.hpp>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelm {
namespace {

constexpr std::size_t kMagicSize = sizeof kModelMagic;
constexpr std::size_t kU32Size = 4;
constexpr std::size_t kCrcSize = 4;
// Fixed bytes of a node whatever the class count: three i32 links/feature,
// two f64, one i32 sample count.
constexpr std::size_t kNodeFixedSize = 3 * 4 + 2 * 8 + 4;
// Counts are stored as u32 but held as int32 in memory, so the int32 maximum is the limit on both
// paths.
constexpr std::uint32_t kMaxCount = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

[[noreturn]] void Fail(const std::string& message) { throw std::invalid_argument(message); }

// Positions are zero-based, so the numbers in a message index model.trees and the tree's arrays
// directly.
std::string Where(std::size_t tree, std::size_t node) {
    return "tree " + std::to_string(tree) + ", node " + std::to_string(node) + ": ";
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// since the loading side hands the header to a JSON parser that expects text.
void CheckUtf8(const std::string& text) {
    // Read as unsigned because plain char may be signed, and bytes from 0x80 up would then compare
    // as negative.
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
            // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which has a
            // shorter form.
            if (c == 0xE0) low = 0xA0;
            // After 0xED a second byte above 0x9F would land in the surrogates, U+D800 to U+DFFF.
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            // The same bounds for four bytes: below 0x90 the value would fit in three bytes, and
            // after 0xF4 anything above 0x8F would pass U+10FFFF.
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            // Reached by a continuation byte without a lead (0x80 to 0xBF), by 0xC0 and 0xC1,
            // which could start only overlong forms, and by 0xF5 upwards.
            Fail("the model header is not valid UTF-8 (byte " + std::to_string(i) + ")");
        }
        // Tested before the loop so that s[i + k] stays inside the text; n - i cannot wrap because
        // i < n here.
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

// ---- Writing: every field stored byte by byte, least significant first.

class Writer {
public:
    // Takes no length and checks none: the buffer must have room for everything written, which
    // WriteModel ensures by computing the size beforehand.
    explicit Writer(unsigned char* out) : out_(out) {}

    void Bytes(const void* data, std::size_t size) {
        // An empty range may come with a null pointer, which std::memcpy does not accept even for
        // zero bytes.
        if (size != 0) std::memcpy(out_, data, size);
        out_ += size;
    }
    void U32(std::uint32_t v) {
        // Shifting makes the layout independent of the host's byte order: 0x01020304 is stored as
        // 04 03 02 01.
        for (int b = 0; b < 4; ++b) *out_++ = static_cast<unsigned char>(v >> (8 * b));
    }
    void U64(std::uint64_t v) {
        for (int b = 0; b < 8; ++b) *out_++ = static_cast<unsigned char>(v >> (8 * b));
    }
    void I32s(const std::vector<std::int32_t>& values) {
        // The cast keeps the bit pattern, so the -1 of a leaf's links is stored as FF FF FF FF and
        // read back as -1.
        for (std::int32_t v : values) U32(static_cast<std::uint32_t>(v));
    }
    void F64s(const std::vector<double>& values) {
        for (double v : values) {
            std::uint64_t bits;
            // Copying the bits instead of converting to text or integer brings the same double
            // back, -0.0 included.
            std::memcpy(&bits, &v, sizeof bits);
            U64(bits);
        }
    }

private:
    unsigned char* out_;
};

// ---- Reading: a cursor that refuses to step past the end of its bytes.

std::uint32_t LoadU32(const std::uint8_t* p) {
    // Each byte is widened before its shift; otherwise it would be promoted to int, and a top byte
    // of 0x80 or more would shift into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t LoadU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(LoadU32(p)) | static_cast<std::uint64_t>(LoadU32(p + 4)) << 32;
}

class Cursor {
public:
    // Borrows the bytes, which must outlive the cursor. `begin` must not lie after `end`, or
    // remaining() would wrap to a huge size.
    Cursor(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

    // Every read goes through here, so no read passes the end.
    void Need(std::size_t size, const std::string& what) const {
        // Compares sizes instead of forming p_ + size, which could point far outside the data for
        // a large declared size.
        if (size > remaining()) {
            Fail("the model data is truncated: " + what + " needs " + std::to_string(size) + " bytes but only " +
                 std::to_string(remaining()) + " remain");
        }
    }
    std::uint32_t U32(const std::string& what) {
        Need(kU32Size, what);
        const std::uint32_t v = LoadU32(p_);
        p_ += kU32Size;
        return v;
    }
    // A count stored as u32 whose value must lie in [1, 2^31 - 1].
    std::int32_t Count(const std::string& what) {
        const std::uint32_t v = U32("the count of " + what);
        // The upper bound lets the cast below keep the value, and refusing 0 means a stored model
        // has at least one feature, class, tree and node per tree.
        if (v == 0 || v > kMaxCount) {
            Fail("the model declares " + std::to_string(v) + " " + what + "; it must be between 1 and " +
                 std::to_string(kMaxCount));
        }
        return static_cast<std::int32_t>(v);
    }
    std::string Text(std::size_t size, const std::string& what) {
        // Comes before the string is built, so a declared length beyond the data fails without
        // allocating that much.
        Need(size, what);
        std::string text(reinterpret_cast<const char*>(p_), size);
        p_ += size;
        return text;
    }
    // The caller has checked with Need that the whole array is there.
    void I32s(std::vector<std::int32_t>* out, std::size_t n) {
        out->resize(n);
        for (std::size_t i = 0; i < n; ++i, p_ += 4) (*out)[i] = static_cast<std::int32_t>(LoadU32(p_));
    }
    void F64s(std::vector<double>* out, std::size_t n) {
        out->resize(n);
        for (std::size_t i = 0; i < n; ++i, p_ += 8) {
            const std::uint64_t bits = LoadU64(p_);
            std::memcpy(&(*out)[i], &bits, sizeof bits);
        }
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// ---- Version 1. A later layout gets its own ReadVersionN beside this one.

ForestModel ReadVersion1(const std::uint8_t* data, std::size_t size, std::string* header_json) {
    // The fixed fields: magic, version, header length, three counts, CRC.
    constexpr std::size_t kMinSize = kMagicSize + 5 * kU32Size + kCrcSize;
    // Without this, size - kCrcSize below could wrap around and the checksum would be read from
    // outside the data.
    if (size < kMinSize) {
        Fail("the model data is truncated: " + std::to_string(size) + " bytes, fewer than the " +
             std::to_string(kMinSize) + " that any model takes");
    }
    const std::uint32_t stored_crc = LoadU32(data + size - kCrcSize);
    // Compared before any field is parsed, so damaged bytes are reported as such and not as some
    // odd count or length.
    const std::uint32_t computed_crc = Crc32(data, size - kCrcSize);
    if (stored_crc != computed_crc) {
        Fail("the model data is corrupt or truncated: its checksum does not match its contents");
    }

    // Starts after the magic and version, which ReadModel has examined, and stops before the
    // checksum, so its four bytes cannot be taken for tree data.
    Cursor in(data + kMagicSize + kU32Size, data + size - kCrcSize);
    const std::uint32_t header_size = in.U32("the header length");
    std::string header = in.Text(header_size, "the header");
    CheckUtf8(header);

    ForestModel model;
    model.n_features = in.Count("features");
    model.n_classes = in.Count("classes");
    const std::int32_t n_trees = in.Count("trees");
    // With 2 classes a node takes 32 + 4 * 2 = 40 bytes and a tree at least 44, so 100 remaining
    // bytes allow 2 trees and a declared 3 is refused below.
    const std::size_t node_size = kNodeFixedSize + 4 * static_cast<std::size_t>(model.n_classes);
    // Each tree takes at least its node count and one node; checked before
    // the tree list is allocated, so a hostile count costs nothing.
    if (static_cast<std::size_t>(n_trees) > in.remaining() / (kU32Size + node_size)) {
        Fail("the model data is truncated: " + std::to_string(n_trees) + " trees need at least " +
             std::to_string(static_cast<unsigned long long>(n_trees) * (kU32Size + node_size)) +
             " bytes but only " + std::to_string(in.remaining()) + " remain");
    }
    model.trees.resize(static_cast<std::size_t>(n_trees));
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        const std::string tree_name = "tree " + std::to_string(t);
        const auto n_nodes = static_cast<std::size_t>(in.Count("nodes in " + tree_name));
        // Covers the seven arrays read below in one test, since node_size adds up one entry of
        // each (and n_classes counts). Dividing keeps a large node count from overflowing a
        // product.
        if (n_nodes > in.remaining() / node_size) {
            Fail("the model data is truncated: the " + std::to_string(n_nodes) + " nodes of " + tree_name +
                 " need " + std::to_string(static_cast<unsigned long long>(n_nodes) * node_size) +
                 " bytes but only " + std::to_string(in.remaining()) + " remain");
        }
        TreeRecord& tree = model.trees[t];
        tree.n_classes = model.n_classes;
        // The arrays lie whole, one after another, in the order WriteModel puts them; a change of
        // order here needs the same change there.
        in.I32s(&tree.left_child, n_nodes);
        in.I32s(&tree.right_child, n_nodes);
        in.I32s(&tree.feature, n_nodes);
        in.F64s(&tree.threshold, n_nodes);
        in.F64s(&tree.impurity, n_nodes);
        in.I32s(&tree.n_samples, n_nodes);
        in.I32s(&tree.counts, n_nodes * static_cast<std::size_t>(model.n_classes));
    }
    // A matching checksum does not show that the declared counts use up the data, so leftover
    // bytes are refused separately.
    if (in.remaining() != 0) {
        Fail("the model data has " + std::to_string(in.remaining()) + " unexpected bytes after its last tree");
    }
    // The checksum says nothing about whether links and counts make sense. Running this before
    // *header_json is assigned also leaves the caller's string untouched when a check fails.
    ValidateForestModel(model);
    *header_json = std::move(header);
    return model;
}

void ValidateTree(const TreeRecord& tree, std::size_t t, std::int32_t n_features, std::int32_t n_classes) {
    const std::size_t n = tree.n_nodes();
    const std::string name = "tree " + std::to_string(t);
    if (tree.n_classes != n_classes) {
        Fail(name + " has " + std::to_string(tree.n_classes) + " classes, the model " + std::to_string(n_classes));
    }
    if (n == 0) Fail(name + " has no nodes");
    // Child links are int32, so a later node could not be referred to.
    if (n > kMaxCount) Fail(name + " has more nodes than a 32-bit id can number");
    const auto nc = static_cast<std::size_t>(n_classes);
    // Lengths are settled before the loop below, which indexes these arrays by node without bounds
    // checks.
    if (tree.left_child.size() != n || tree.right_child.size() != n || tree.threshold.size() != n ||
        tree.impurity.size() != n || tree.n_samples.size() != n || tree.counts.size() != n * nc) {
        Fail(name + " has node arrays of different lengths");
    }
    // A proper tree: every node but the root is the child of exactly one node,
    // which comes before it, so every walk from the root ends at a leaf.
    std::vector<char> has_parent(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t left = tree.left_child[k], right = tree.right_child[k], feature = tree.feature[k];
        // All three fields must be -1 together. A node with a valid feature but one child of -1
        // counts as a split and fails the child test, as -1 is not after its parent.
        const bool is_leaf = left == -1 && right == -1 && feature == -1;
        if (!is_leaf) {
            if (feature < 0 || feature >= n_features) {
                Fail(Where(t, k) + "split feature " + std::to_string(feature) + " is not one of the " +
                     std::to_string(n_features) + " features");
            }
            for (const std::int32_t child : {left, right}) {
                // The first comparison also rejects negative links, so the cast in the second sees
                // no negative value. Demanding a larger index than the parent's rules out cycles.
                if (child <= static_cast<std::int64_t>(k) || static_cast<std::size_t>(child) >= n) {
                    Fail(Where(t, k) + "child " + std::to_string(child) + " is not after its parent inside the " +
                         std::to_string(n) + " nodes");
                }
                // The left child is marked before the right one is looked at, so a node naming the
                // same child twice fails here too.
                if (has_parent[static_cast<std::size_t>(child)]) {
                    Fail(Where(t, k) + "child " + std::to_string(child) + " already has a parent");
                }
                has_parent[static_cast<std::size_t>(child)] = 1;
            }
        } else if (tree.threshold[k] != 0.0) {
            // A NaN threshold ends up here as well, because NaN != 0.0 is true.
            Fail(Where(t, k) + "a leaf has a threshold");
        }
        if (tree.n_samples[k] <= 0) Fail(Where(t, k) + "no sample reaches the node");
        // 64 bits wide, because the sum of several int32 counts may exceed an int32.
        std::int64_t total = 0;
        for (std::size_t c = 0; c < nc; ++c) {
            const std::int32_t count = tree.counts[k * nc + c];
            if (count < 0) Fail(Where(t, k) + "a class count is negative");
            total += count;
        }
        if (total != tree.n_samples[k]) {
            Fail(Where(t, k) + "the class counts add up to " + std::to_string(total) + ", not to its " +
                 std::to_string(tree.n_samples[k]) + " samples");
        }
        // is_leaf is tested first because a leaf's links of -1 are no indices; a split's links
        // have passed the range test above. A node of 10 samples may have children of 6 and 4, but
        // not of 6 and 3.
        if (!is_leaf && static_cast<std::int64_t>(tree.n_samples[static_cast<std::size_t>(left)]) +
                                tree.n_samples[static_cast<std::size_t>(right)] !=
                            tree.n_samples[k]) {
            Fail(Where(t, k) + "its children's samples do not add up to its " + std::to_string(tree.n_samples[k]));
        }
    }
    // Starts at 1 because the root has no parent. Since each parent precedes its child, following
    // parents back from any node must then end at the root.
    for (std::size_t k = 1; k < n; ++k) {
        if (!has_parent[k]) Fail(Where(t, k) + "no node has it as a child");
    }
}

}  // namespace

void ValidateForestModel(const ForestModel& model) {
    if (model.n_features <= 0) Fail("the model must have at least one feature");
    // Must precede ValidateTree, which casts n_classes to an unsigned size to index the counts.
    if (model.n_classes <= 0) Fail("the model must have at least one class");
    if (model.trees.empty()) Fail("the model must have at least one tree");
    if (model.trees.size() > kMaxCount) Fail("the model has more trees than a 32-bit count can number");
    for (std::size_t t = 0; t < model.trees.size(); ++t) {
        ValidateTree(model.trees[t], t, model.n_features, model.n_classes);
    }
}

std::string WriteModel(const ForestModel& model, const std::string& header_json) {
    // Equal array lengths are needed before sizing: the size below counts nodes, while Writer
    // writes as many values as each vector holds.
    ValidateForestModel(model);
    CheckUtf8(header_json);
    // The length field is a u32, and the cast below would otherwise cut off the high bits.
    if (header_json.size() > std::numeric_limits<std::uint32_t>::max()) Fail("the model header is too long");
    const std::size_t node_size = kNodeFixedSize + 4 * static_cast<std::size_t>(model.n_classes);
    // Five u32 fields: version, header length and the counts of features, classes and trees. A
    // tree of 3 nodes with 2 classes then adds 4 + 3 * 40 = 124 bytes.
    std::size_t size = kMagicSize + 5 * kU32Size + header_json.size() + kCrcSize;
    for (const TreeRecord& tree : model.trees) size += kU32Size + tree.n_nodes() * node_size;

    std::string out(size, '\0');
    auto* begin = reinterpret_cast<unsigned char*>(&out[0]);
    Writer w(begin);
    w.Bytes(kModelMagic, kMagicSize);
    w.U32(kModelFormatVersion);
    w.U32(static_cast<std::uint32_t>(header_json.size()));
    w.Bytes(header_json.data(), header_json.size());
    w.U32(static_cast<std::uint32_t>(model.n_features));
    w.U32(static_cast<std::uint32_t>(model.n_classes));
    w.U32(static_cast<std::uint32_t>(model.trees.size()));
    for (const TreeRecord& tree : model.trees) {
        w.U32(static_cast<std::uint32_t>(tree.n_nodes()));
        w.I32s(tree.left_child);
        w.I32s(tree.right_child);
        w.I32s(tree.feature);
        w.F64s(tree.threshold);
        w.F64s(tree.impurity);
        w.I32s(tree.n_samples);
        w.I32s(tree.counts);
    }
    // Written last because it covers every byte before it, the magic and version included;
    // ReadVersion1 computes it over the same range.
    w.U32(Crc32(begin, size - kCrcSize));
    return out;
}

ForestModel ReadModel(const std::uint8_t* data, std::size_t size, std::string* header_json) {
    // Enough for the two reads below; the version's own reader checks the rest of the length.
    if (size < kMagicSize + kU32Size) {
        Fail("the model data is truncated: " + std::to_string(size) + " bytes cannot hold its magic number and version");
    }
    if (std::memcmp(data, kModelMagic, kMagicSize) != 0) {
        Fail("the data is not a quelm model: its magic number does not match");
    }
    // Looked at before the checksum, so data of another version is reported by its version number
    // and not as corrupt.
    const std::uint32_t version = LoadU32(data + kMagicSize);
    switch (version) {
        case 1:
            return ReadVersion1(data, size, header_json);
        default:
            Fail("the model has format version " + std::to_string(version) + ", which this version of quelm (format version " +
                 std::to_string(kModelFormatVersion) + ") cannot read");
    }
}

}  // namespace quelm
