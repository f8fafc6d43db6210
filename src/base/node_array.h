#pragma once
// One per-node field of a tree record: its values in an array of its own, or
// viewed in place in the bytes of a saved model that it keeps alive. Viewing
// spares a load the copy of its trees, which would double its memory traffic.
// Reading is the same either way (data() and size()); a copy always owns its
// values, and a change to a view first copies it, so the viewed bytes are
// never written.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace quelm {

template <class T>
class NodeArray {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = const T*;
    using const_iterator = const T*;

    NodeArray() = default;
    NodeArray(std::initializer_list<T> values) : owned_(values) { PointAtOwned(); }
    NodeArray(std::vector<T> values) : owned_(std::move(values)) { PointAtOwned(); }
    NodeArray(const NodeArray& other) : owned_(other.begin(), other.end()) { PointAtOwned(); }
    NodeArray(NodeArray&& other) noexcept
        : owned_(std::move(other.owned_)), data_(other.data_), size_(other.size_), owner_(std::move(other.owner_)) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    NodeArray& operator=(const NodeArray& other) {
        if (this != &other) {
            std::vector<T> values(other.begin(), other.end());
            owned_ = std::move(values);
            owner_.reset();
            PointAtOwned();
        }
        return *this;
    }
    NodeArray& operator=(NodeArray&& other) noexcept {
        if (this != &other) {
            owned_ = std::move(other.owned_);
            data_ = other.data_;
            size_ = other.size_;
            owner_ = std::move(other.owner_);
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    NodeArray& operator=(std::initializer_list<T> values) {
        owned_.assign(values);
        owner_.reset();
        PointAtOwned();
        return *this;
    }

    // The n values at `data`, which must stay unchanged for as long as
    // `owner` (or a share of it) lives, and be aligned for T.
    static NodeArray View(const T* data, std::size_t n, std::shared_ptr<const void> owner) {
        NodeArray array;
        array.data_ = data;
        array.size_ = n;
        array.owner_ = std::move(owner);
        return array;
    }
    // The same values: viewed where `other` views them, sharing its owner,
    // or copied when `other` owns them.
    static NodeArray Share(const NodeArray& other) {
        return other.is_view() ? View(other.data_, other.size_, other.owner_) : NodeArray(other);
    }
    // Whether the values are viewed in someone else's bytes.
    bool is_view() const { return owner_ != nullptr; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* data() const { return data_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    // Changes, each on values of its own. Writing goes through
    // mutable_data() alone, so that no read copies a view by accident.
    T* mutable_data() { return Own().data(); }
    void reserve(std::size_t n) { Own().reserve(n); PointAtOwned(); }
    void push_back(const T& value) { Own().push_back(value); PointAtOwned(); }
    void pop_back() { Own().pop_back(); PointAtOwned(); }
    void assign(std::size_t n, const T& value) { owner_.reset(); owned_.assign(n, value); PointAtOwned(); }
    template <class It>
    void assign(It first, It last) { owner_.reset(); owned_.assign(first, last); PointAtOwned(); }

    friend bool operator==(const NodeArray& a, const NodeArray& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    // The values as an array of its own, copied out of the viewed bytes first.
    std::vector<T>& Own() {
        if (owner_) {
            owned_.assign(data_, data_ + size_);
            owner_.reset();
            PointAtOwned();
        }
        return owned_;
    }
    void PointAtOwned() {
        data_ = owned_.data();
        size_ = owned_.size();
    }

    std::vector<T> owned_;
    const T* data_ = nullptr;  // owned_.data(), or the viewed values
    std::size_t size_ = 0;
    std::shared_ptr<const void> owner_;  // set exactly when viewing
};

}  // namespace quelm
