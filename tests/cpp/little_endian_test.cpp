// Little-endian arrays: the route a host takes (one memcpy where the host is
// little-endian) writes and reads exactly the bytes of the byte-wise route,
// at any alignment of the buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "format/little_endian.h"

namespace quelm {
namespace {

// Stores int32 and double arrays through the host route and the byte-wise route and compares the
// results, then loads them back and compares bit patterns. Agreement alone would let both routes
// share a wrong byte order, so separate tests pin the order with bytes written out by hand.
const std::vector<std::int32_t> kInts = {0, 1, -1, -2, 0x01020304, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max()};
// -0.0 differs from 0.0 in the sign bit alone, and NaN compares unequal to itself. The last value
// has the bits 0x3FC0203040506070, eight different bytes, so swapping two of them cannot go
// unnoticed.
const std::vector<double> kDoubles = {0.0, -0.0, 1.5, std::numeric_limits<double>::denorm_min(),
                                      -std::numeric_limits<double>::infinity(), std::nan(""), 0x1.0203040506070p-3};

TEST(LittleEndian, KnownValuesAreStoredLeastSignificantByteFirst) {
    std::vector<unsigned char> out(8);
    const std::int32_t ints[] = {0x01020304, -2};
    StoreArray(ints, 2, out.data());
    // In two's complement -2 is 0xFFFFFFFE, so its FE comes first.
    EXPECT_EQ(out, (std::vector<unsigned char>{0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}));
    const double minus_two = -2.0;  // sign bit and exponent 0x400, mantissa 0
    StoreArray(&minus_two, 1, out.data());
    EXPECT_EQ(out, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0x00, 0xC0}));
}

template <class T>
void ExpectRoutesAgree(const std::vector<T>& values) {
    // Offsets 0 to 7 put the array at every alignment a buffer can give it.
    for (std::size_t offset = 0; offset < 8; ++offset) {
        const std::size_t size = values.size() * sizeof(T);
        // Both buffers start as zeros and are compared whole, so a store that writes before the
        // offset on one route fails too.
        std::vector<unsigned char> host(offset + size, 0), bytewise(offset + size, 0);
        StoreArray(values.data(), values.size(), host.data() + offset);
        StoreArrayBytewise(values.data(), values.size(), bytewise.data() + offset);
        EXPECT_EQ(host, bytewise) << "offset " << offset;

        std::vector<T> read_host(values.size()), read_bytewise(values.size());
        LoadArray(host.data() + offset, values.size(), read_host.data());
        // Both loads read the same buffer, so a difference between them comes from loading and not
        // from storing.
        LoadArrayBytewise(host.data() + offset, values.size(), read_bytewise.data());
        for (std::size_t i = 0; i < values.size(); ++i) {
            T expected = values[i], a = read_host[i], b = read_bytewise[i];
            BitsOf<T> e_bits, a_bits, b_bits;
            // Comparing the doubles themselves would reject NaN and let 0.0 pass for -0.0.
            std::memcpy(&e_bits, &expected, sizeof e_bits);
            std::memcpy(&a_bits, &a, sizeof a_bits);
            std::memcpy(&b_bits, &b, sizeof b_bits);
            EXPECT_EQ(a_bits, e_bits) << "offset " << offset << ", value " << i;
            EXPECT_EQ(b_bits, e_bits) << "offset " << offset << ", value " << i;
        }
    }
}

TEST(LittleEndian, HostRouteMatchesTheBytewiseRoute) {
    ExpectRoutesAgree(kInts);
    ExpectRoutesAgree(kDoubles);
}

TEST(LittleEndian, ScalarFieldsRoundTrip) {
    unsigned char out[8];
    StoreU32(0xA1B2C3D4u, out);
    EXPECT_EQ(out[0], 0xD4);
    EXPECT_EQ(out[3], 0xA1);
    EXPECT_EQ(LoadU32(out), 0xA1B2C3D4u);
    StoreU64(0x0102030405060708ull, out);
    EXPECT_EQ(out[0], 0x08);
    EXPECT_EQ(out[7], 0x01);
    EXPECT_EQ(LoadU64(out), 0x0102030405060708ull);
}

}  // namespace
}  // namespace quelm
