// xxHash compiled for AVX2 (this file alone is built with -mavx2; see
// xxh3.h). It includes nothing but xxHash, whose functions are all static
// here, so that no inline function compiled for AVX2 can be merged into code
// that runs on a processor without it.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "format/xxh3_avx2.h"

namespace quelm {
namespace xxh3_avx2 {

static_assert(sizeof(XXH3_state_t) <= kStateSize && alignof(XXH3_state_t) <= 64, "room for xxHash's state");

uint64_t Hash(const void* data, size_t size) { return XXH3_64bits(data, size); }

void Reset(void* state) { XXH3_64bits_reset(static_cast<XXH3_state_t*>(state)); }

void Update(void* state, const void* data, size_t size) {
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

uint64_t Digest(const void* state) { return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state)); }

}  // namespace xxh3_avx2
}  // namespace quelm
