#pragma once
// Fixed-width little-endian fields, as the saved-model format stores them
// whatever the machine. On a little-endian host an array is one memcpy; any
// other host goes byte by byte. Both routes are compiled everywhere, so that
// a test on either kind of host can check they write and read the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

namespace quelm {

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr bool kLittleEndianHost = true;
#else
inline constexpr bool kLittleEndianHost = false;
#endif

inline void StoreU32(std::uint32_t v, unsigned char* out) {
    for (int b = 0; b < 4; ++b) out[b] = static_cast<unsigned char>(v >> (8 * b));
}

inline void StoreU64(std::uint64_t v, unsigned char* out) {
    for (int b = 0; b < 8; ++b) out[b] = static_cast<unsigned char>(v >> (8 * b));
}

inline std::uint32_t LoadU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t LoadU64(const unsigned char* p) {
    return static_cast<std::uint64_t>(LoadU32(p)) | static_cast<std::uint64_t>(LoadU32(p + 4)) << 32;
}

// The unsigned integer as wide as T, which carries T's bits.
template <class T>
using BitsOf = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// n values of T (4 or 8 bytes wide) to n * sizeof(T) bytes at `out`, each
// least significant byte first.
template <class T>
void StoreArrayBytewise(const T* values, std::size_t n, unsigned char* out) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "fields are 4 or 8 bytes wide");
    for (std::size_t i = 0; i < n; ++i, out += sizeof(T)) {
        BitsOf<T> bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        for (std::size_t b = 0; b < sizeof(T); ++b) out[b] = static_cast<unsigned char>(bits >> (8 * b));
    }
}

template <class T>
void LoadArrayBytewise(const unsigned char* in, std::size_t n, T* values) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "fields are 4 or 8 bytes wide");
    for (std::size_t i = 0; i < n; ++i, in += sizeof(T)) {
        BitsOf<T> bits = 0;
        for (std::size_t b = 0; b < sizeof(T); ++b) bits |= static_cast<BitsOf<T>>(in[b]) << (8 * b);
        std::memcpy(&values[i], &bits, sizeof bits);
    }
}

// The same bytes as the byte-wise route. `out` and `in` may sit at any
// address: memcpy is the only access to them.
template <class T>
void StoreArray(const T* values, std::size_t n, unsigned char* out) {
    if constexpr (kLittleEndianHost) {
        if (n != 0) std::memcpy(out, values, n * sizeof(T));
    } else {
        StoreArrayBytewise(values, n, out);
    }
}

template <class T>
void LoadArray(const unsigned char* in, std::size_t n, T* values) {
    if constexpr (kLittleEndianHost) {
        if (n != 0) std::memcpy(values, in, n * sizeof(T));
    } else {
        LoadArrayBytewise(in, n, values);
    }
}

// The values of T stored little-endian from some address on, one after
// another, read as an iterator: a vector assigned from a range of them is
// filled in one pass, where resizing and then loading would first zero every
// byte of space that the load overwrites.
template <class T>
class LittleEndianValues {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;

    explicit LittleEndianValues(const unsigned char* at) : at_(at) {}

    T operator*() const {
        T value;
        LoadArray(at_, 1, &value);
        return value;
    }
    T operator[](difference_type i) const { return *(*this + i); }
    LittleEndianValues& operator++() {
        at_ += sizeof(T);
        return *this;
    }
    LittleEndianValues operator++(int) {
        LittleEndianValues before = *this;
        ++*this;
        return before;
    }
    LittleEndianValues& operator--() {
        at_ -= sizeof(T);
        return *this;
    }
    LittleEndianValues operator--(int) {
        LittleEndianValues before = *this;
        --*this;
        return before;
    }
    LittleEndianValues& operator+=(difference_type n) {
        at_ += n * static_cast<difference_type>(sizeof(T));
        return *this;
    }
    LittleEndianValues& operator-=(difference_type n) { return *this += -n; }
    friend LittleEndianValues operator+(LittleEndianValues it, difference_type n) { return it += n; }
    friend LittleEndianValues operator+(difference_type n, LittleEndianValues it) { return it += n; }
    friend LittleEndianValues operator-(LittleEndianValues it, difference_type n) { return it -= n; }
    friend difference_type operator-(const LittleEndianValues& a, const LittleEndianValues& b) {
        return (a.at_ - b.at_) / static_cast<difference_type>(sizeof(T));
    }
    friend bool operator==(const LittleEndianValues& a, const LittleEndianValues& b) { return a.at_ == b.at_; }
    friend bool operator!=(const LittleEndianValues& a, const LittleEndianValues& b) { return a.at_ != b.at_; }
    friend bool operator<(const LittleEndianValues& a, const LittleEndianValues& b) { return a.at_ < b.at_; }
    friend bool operator>(const LittleEndianValues& a, const LittleEndianValues& b) { return a.at_ > b.at_; }
    friend bool operator<=(const LittleEndianValues& a, const LittleEndianValues& b) { return a.at_ <= b.at_; }
    friend bool operator>=(const LittleEndianValues& a, const LittleEndianValues& b) { return a.at_ >= b.at_; }

private:
    const unsigned char* at_;
};

// `*out` (a vector of T, or anything with its assign) becomes the n values
// of T stored at `in`.
template <class T, template <class...> class Array>
void AssignArray(const unsigned char* in, std::size_t n, Array<T>* out) {
    const LittleEndianValues<T> first(in);
    out->assign(first, first + static_cast<std::ptrdiff_t>(n));
}

}  // namespace quelm
