#pragma once
// The saved-model format: a trained ensemble and a small JSON header written
// to bytes and read back. Reading trusts nothing in its input: whatever the
// bytes, it either returns a model satisfying every TreeRecord invariant (so
// prediction needs no further check) or throws std::invalid_argument naming
// what is wrong, allocating no more than a bound proportional to the input.
//
// Layout, every field little-endian whatever the machine:
//   magic (8 bytes), format version (u32),
//   header length (u32), header bytes (UTF-8 JSON text, never parsed here),
//   n_features (u32), n_classes (u32), n_trees (u32),
//   [versions 5 to 7: the growth record: criterion (u32: 0 gini, 1 entropy;
//    in version 7 also 2 squared_error, 3 friedman_mse, 4 absolute_error,
//    5 poisson), bootstrap (u32: 0 or 1; from version 6 flags: bit 0
//    bootstrap, bit 1 class weights), seed (u32), bootstrap sample size
//    (u32: 1 to 2^31 - 1 with bootstrap, 0 without)],
//   [versions 3 to 7: zero bytes up to a multiple of 8 from the magic's first byte],
//   per tree: n_nodes (u32), then one array per node field:
//     left_child, right_child, feature (i32 each), threshold (f64),
//     [versions 1 to 3: impurity (f64), n_samples (i32)],
//     counts (i32, n_nodes * n_classes, node-major),
//     [versions 3 to 7: zero bytes up to a multiple of 8 from the magic's first byte],
//     [versions 6 and 7 with the class weights flag: class_weights (f64,
//      laid out as the counts)],
//     [version 7 with a regression criterion: values, then impurities (f64,
//      one per node each)],
//   checksum of every byte before it: XXH3-64 (u64) in versions 2 to 7,
//   CRC-32 (u32) in version 1.
// Versions 1 and 2 differ only in the seal; version 3 adds the padding, which
// puts every array of a tree with an odd node count (every valid tree) at an
// offset that is a multiple of its element's size; version 4 drops the two
// fields that follow from the class counts (a reader of the earlier versions
// checks their sample counts against the class counts and ignores their
// impurities, which the counts determine); version 5 adds the growth record,
// what the model's impurities, out-of-bag votes and per-tree seeds depend on
// (a model read from an earlier version has the default GrowthRecord, and
// its caller fills it from what else it knows); version 6 adds the class
// weights of trees grown with sample weights, and writes a model grown
// without them in the bytes of version 5 but for the version field; version
// 7 adds regression models, marked by their criterion (which makes their
// class count 1), whose trees keep each node's value and impurity since
// their counts do not give them, and writes a classification model in the
// bytes of version 6 but for the version field.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/forest_model.h"

namespace quelm {

// The version that WriteModel writes. A change of layout bumps it and keeps
// the reader of every earlier version.
inline constexpr std::uint32_t kModelFormatVersion = 7;

// The format's first bytes. The high first byte and the CR LF / LF pair make
// a transfer in text mode or over a 7-bit channel visible at once.
inline constexpr char kModelMagic[8] = {'\x89', 'Q', 'L', 'M', '\r', '\n', '\x1a', '\n'};

// What a model of `size` bytes may make its reader, or what is computed from
// the model it returns, allocate for a size it declares: a fixed allowance
// plus eight bytes per byte of the model. The feature count is held to it,
// at eight bytes per feature (the size of a per-feature array of f64, such
// as feature importances), on reading and on writing alike; the callers hold
// the sizes their JSON header declares to the same bound.
inline constexpr std::uint64_t kModelAllocationAllowance = std::uint64_t{8} << 20;
std::uint64_t ModelAllocationBound(std::size_t size);

// The number of bytes that `model` and `header_json` take in the format, for
// a model known to satisfy every invariant already: one that was grown, read
// by ReadModel, or joined from such models (every model the Python side
// holds). It checks only the header (valid UTF-8), the feature count's
// bound (ModelAllocationBound), that either every tree or none keeps class
// weights (the format marks the model as a whole), and that the trees keep
// node values exactly when the criterion is a regression criterion, which
// needs one class (the criterion marks a regression model), since walking
// every node again would cost as much as the copy itself. Throws
// std::invalid_argument naming the fault.
std::size_t ValidModelSize(const ForestModel& model, const std::string& header_json);

// Writes the format into out[0, size), where `size` is what ValidModelSize
// returned for the same model and header. It checks again only what keeps
// every write inside `out` (throwing std::invalid_argument, having written
// nothing), so that the caller can fill a buffer it allocated in between.
void WriteModelInto(const ForestModel& model, const std::string& header_json, unsigned char* out,
                    std::size_t size);

// Reads a model written by any supported version; stores the header text in
// `*header_json` (left untouched on failure) and returns the model. When the
// bytes stay unchanged for as long as `owner` (or a share of it) lives: in a
// model of version 3 or later (whose trees are padded),
// the arrays that lie in them as this machine holds them (little-endian,
// aligned: all of them, on a little-endian machine, when the bytes start at
// a multiple of 8) view them in place and share `owner`; the others are
// copies. A model of version 1 or 2, or read with a null `owner`, is copied
// whole.
ForestModel ReadModel(const std::uint8_t* data, std::size_t size, std::string* header_json,
                      const std::shared_ptr<const void>& owner);

}  // namespace quelm
