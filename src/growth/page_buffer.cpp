#include "growth/page_buffer.h"

#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define QUELM_HAS_MMAP 1
#endif

namespace quelm {

void* MapPages(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
#ifdef QUELM_HAS_MMAP
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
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
