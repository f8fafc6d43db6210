/*
 * Computes XXH3-64 over a whole buffer or piece by piece, passing the work to either the AVX2 or
 * the baseline compilation of xxHash. The one-shot hash and the stream both ask UseAvx2, whose
 * answer stays fixed for the process, so one compilation resets, updates and digests a given
 * stream. Without QUELM_XXH3_AVX2 the baseline does everything.
 */
#include "format/xxh3.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#if QUELM_XXH3_AVX2
#include "format/xxh3_avx2.h"
#endif

namespace quelm {
namespace {

// The stream casts its raw bytes to XXH3_state_t, so a state that outgrew them in size or
// alignment has to stop the build.
static_assert(sizeof(XXH3_state_t) <= sizeof(Xxh3Stream) && alignof(XXH3_state_t) <= alignof(Xxh3Stream),
              "room for xxHash's state");
#if QUELM_XXH3_AVX2
static_assert(xxh3_avx2::kStateSize <= sizeof(Xxh3Stream), "room for xxHash's state");
#endif

// Decided once: the processor does not change under a running process.
bool UseAvx2() {
    // Concurrent first callers wait for one initialisation, as C++ guarantees for a local static.
    static const bool use_avx2 = xxh3_code::HasAvx2();
    return use_avx2;
}

}  // namespace

namespace xxh3_code {

bool HasAvx2() {
#if QUELM_XXH3_AVX2
    // GCC's check covers the OS too: AVX2 counts only when the OS saves the
    // vector registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

std::uint64_t Baseline(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

std::uint64_t Avx2(const void* data, std::size_t size) {
#if QUELM_XXH3_AVX2
    return xxh3_avx2::Hash(data, size);
#else
    return Baseline(data, size);
#endif
}

}  // namespace xxh3_code

std::uint64_t Xxh3(const void* data, std::size_t size) {
    return UseAvx2() ? xxh3_code::Avx2(data, size) : xxh3_code::Baseline(data, size);
}

Xxh3Stream::Xxh3Stream() {
#if QUELM_XXH3_AVX2
    if (UseAvx2()) {
        xxh3_avx2::Reset(state_);
        return;
    }
#endif
    XXH3_64bits_reset(reinterpret_cast<XXH3_state_t*>(state_));
}

void Xxh3Stream::Add(const void* data, std::size_t size) {
#if QUELM_XXH3_AVX2
    if (UseAvx2()) {
        xxh3_avx2::Update(state_, data, size);
        return;
    }
#endif
    XXH3_64bits_update(reinterpret_cast<XXH3_state_t*>(state_), data, size);
}

std::uint64_t Xxh3Stream::Value() const {
#if QUELM_XXH3_AVX2
    if (UseAvx2()) return xxh3_avx2::Digest(state_);
#endif
    // Digesting leaves the state as it was, so more pieces may be added after a value is taken.
    return XXH3_64bits_digest(reinterpret_cast<const XXH3_state_t*>(state_));
}

}  // namespace quelm
