#pragma once
// XXH3-64, the checksum that seals a saved model, computed with the widest
// vector unit this processor offers. xxHash picks its vector code when it is
// compiled, and the build targets the baseline x86-64 (SSE2) so that the
// module runs on any such machine; there the hash is compute-bound at about
// a third of the speed of its AVX2 code. So the hash is compiled twice, once
// for AVX2 in a file of its own, and chosen once per process from what the
// processor reports. Both give the same value for the same bytes: XXH3 is
// defined on the bytes, whatever instructions compute it.
#include <cstddef>
#include <cstdint>

namespace quelm {

// The hash of data[0, size).
std::uint64_t Xxh3(const void* data, std::size_t size);

// The same hash, taken piece by piece: equal to Xxh3 of all the pieces
// joined, however they are cut.
class Xxh3Stream {
public:
    Xxh3Stream();
    void Add(const void* data, std::size_t size);
    std::uint64_t Value() const;

private:
    // xxHash's state, kept opaque so that its header stays in the sources.
    alignas(64) unsigned char state_[640];
};

// The two compilations, for tests that compare them; each is the whole hash.
namespace xxh3_code {
bool HasAvx2();  // whether this processor and its OS can run the AVX2 code
std::uint64_t Baseline(const void* data, std::size_t size);
std::uint64_t Avx2(const void* data, std::size_t size);  // only when HasAvx2()
}  // namespace xxh3_code

}  // namespace quelm
