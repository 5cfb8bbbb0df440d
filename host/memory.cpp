#include "host/memory.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#ifdef ORVANE_PAGES_FROM_HEAP

void* host_allocate_pages(std::size_t bytes) {
    void* data = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (!data) throw std::bad_alloc();
    return data;
}

void host_free_pages(void* data, std::size_t) noexcept { std::free(data); }

#else

namespace {

std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

std::size_t mapped_size(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (bytes >= HOST_LARGE_PAGE) return round_up(bytes, HOST_LARGE_PAGE);
    return round_up(bytes, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace

void* host_allocate_pages(std::size_t bytes) {
    const std::size_t size = mapped_size(bytes);
    constexpr int prot = PROT_READ | PROT_WRITE;
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (size < HOST_LARGE_PAGE) {
        void* data = mmap(nullptr, size, prot, flags, -1, 0);
        if (data == MAP_FAILED) throw std::bad_alloc();
        return data;
    }
    // Map one large page more and trim both ends to an aligned start: a
    // large page needs an aligned range of its own size.
    void* raw = mmap(nullptr, size + HOST_LARGE_PAGE, prot, flags, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto first = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = round_up(first, HOST_LARGE_PAGE);
    const std::size_t head = start - first;
    if (head > 0) munmap(raw, head);
    munmap(reinterpret_cast<void*>(start + size), HOST_LARGE_PAGE - head);  // never empty: head < a page
    void* data = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
    // Only advice: without large pages the buffer works the same.
    madvise(data, size, MADV_HUGEPAGE);
#endif
    return data;
}

void host_free_pages(void* data, std::size_t bytes) noexcept {
    if (data) munmap(data, mapped_size(bytes));
}

#endif
