#include "growth/page_buffer.h"

#include <cstdint>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define QUELM_HAS_MMAP 1
#endif

namespace quelm {

namespace {

#ifdef MADV_HUGEPAGE
// Buffers of megabytes ask for the system's large pages where it offers them:
// one fault then maps 2 MiB instead of 4 KiB. A fault costs microseconds on a
// virtual machine, and a forest's growth writes megabytes of fresh pages for
// every search buffer (every shard, on a cluster's worker).
constexpr std::size_t kLargePage = std::size_t{2} << 20;

void AdviseLargePages(void* pages, std::size_t bytes) {
    if (bytes < 2 * kLargePage) return;
    // Large pages cover only the whole, aligned 2 MiB stretches of the range.
    const auto begin = (reinterpret_cast<std::uintptr_t>(pages) + kLargePage - 1) & ~(kLargePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(pages) + bytes) & ~(kLargePage - 1);
    // Only advice: a system that declines keeps small pages.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
#endif

}  // namespace

void* MapPages(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
#ifdef QUELM_HAS_MMAP
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    AdviseLargePages(pages, bytes);
#endif
    return pages;
#else
    return ::operator new(bytes);  // a system without mmap keeps the allocator's behaviour
#endif
}

void UnmapPages(void* pages, std::size_t bytes) noexcept {
    if (bytes == 0) bytes = 1;
#ifdef QUELM_HAS_MMAP
    munmap(pages, bytes);
#else
    (void)bytes;
    ::operator delete(pages);
#endif
}

}  // namespace quelm
