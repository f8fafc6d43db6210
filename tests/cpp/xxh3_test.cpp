// The model checksum: its AVX2 and baseline compilations, and the stream,
// give the same XXH3-64 for every length class the hash treats differently
// (up to 16, 128 and 240 bytes, then stripes of 64 and blocks of 1,024), at
// every alignment of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/xxh3.h"

namespace quelm {
namespace {

const std::size_t kSizes[] = {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1023, 1024, 1025, 64 * 1024 + 7,
                              (1 << 20) + 13};

std::vector<unsigned char> Bytes(std::size_t size) {
    std::vector<unsigned char> bytes(size + 8);
    std::uint32_t state = 12345;
    for (unsigned char& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

TEST(Xxh3, EmptyInputHasXxHashsPublishedValue) {
    // A wrong build of the hash (another variant, a seed) shows here at once.
    EXPECT_EQ(xxh3_code::Baseline(nullptr, 0), 0x2D06800538D394C2u);
    EXPECT_EQ(Xxh3(nullptr, 0), 0x2D06800538D394C2u);
}

TEST(Xxh3, CompilationsAgreeAtEveryLengthAndAlignment) {
    if (!xxh3_code::HasAvx2()) GTEST_SKIP() << "this processor has no AVX2; the baseline code alone runs";
    for (const std::size_t size : kSizes) {
        const std::vector<unsigned char> bytes = Bytes(size);
        for (std::size_t offset = 0; offset < 8; ++offset) {
            const unsigned char* data = bytes.data() + offset;
            EXPECT_EQ(xxh3_code::Avx2(data, size), xxh3_code::Baseline(data, size))
                << size << " bytes at offset " << offset;
        }
    }
}

TEST(Xxh3, StreamEqualsOneShotHowEverTheInputIsCut) {
    const std::size_t kPieces[] = {1, 7, 64, 255, 1024, 100000};
    for (const std::size_t size : kSizes) {
        const std::vector<unsigned char> bytes = Bytes(size);
        const std::uint64_t whole = xxh3_code::Baseline(bytes.data(), size);
        EXPECT_EQ(Xxh3(bytes.data(), size), whole) << size;
        for (const std::size_t piece : kPieces) {
            Xxh3Stream stream;
            for (std::size_t at = 0; at < size; at += piece) stream.Add(bytes.data() + at, std::min(piece, size - at));
            EXPECT_EQ(stream.Value(), whole) << size << " bytes in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace quelm
