#pragma once
// An array with pages of its own: mapped when made, handed back to the
// system when it goes. A tree's search arranges megabytes of rows per tree;
// on a worker thread, memory the allocator took for them stays with the
// thread's arena after the forest has grown (the allocator does not give
// back the top of a thread's arena), so the process would keep the largest
// search's worth of pages for as long as it runs.
#include <cstddef>
#include <type_traits>
#include <utility>

namespace quelm {

// `bytes` of memory on pages of their own; throws std::bad_alloc.
void* MapPages(std::size_t bytes);
// Hands back what MapPages(bytes) returned.
void UnmapPages(void* pages, std::size_t bytes) noexcept;

template <typename T>
class PageBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "the pages are never constructed or destroyed as objects");

public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t n) : data_(static_cast<T*>(MapPages(n * sizeof(T)))), size_(n) {}
    PageBuffer(PageBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() { Release(); }

    T* get() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void Release() noexcept {
        if (data_ != nullptr) UnmapPages(data_, size_ * sizeof(T));
        data_ = nullptr;
        size_ = 0;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quelm
