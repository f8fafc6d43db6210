#pragma once
// The AVX2 compilation of xxHash (xxh3_avx2.cpp), to be called only when
// xxh3_code::HasAvx2(). Plain types only, so that this header can be
// included by the file built for AVX2 without bringing in any C++ library
// code. `state` points to kStateSize bytes aligned to 64.
#include <stddef.h>
#include <stdint.h>

namespace quelm {
namespace xxh3_avx2 {

constexpr size_t kStateSize = 640;

uint64_t Hash(const void* data, size_t size);
void Reset(void* state);
void Update(void* state, const void* data, size_t size);
uint64_t Digest(const void* state);

}  // namespace xxh3_avx2
}  // namespace quelm
