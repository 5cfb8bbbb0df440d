// Large buffers taken straight from the system in whole pages.
//
// A run touches gigabytes of tiles and candidate entries once each; taken in
// 4 KB pages, every page costs a fault on first touch. These buffers ask for
// 2 MB pages where the system offers them on request, which makes those
// faults 512 times fewer. Contents start zeroed.
#pragma once

#include <cstddef>

// Buffers from this size up are aligned to, and advised for, 2 MB pages.
constexpr std::size_t HOST_LARGE_PAGE = std::size_t{2} << 20;

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_PAGES_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_PAGES_FROM_HEAP 1
#endif
#endif
// Under the address sanitizer every buffer is an ordinary heap block instead,
// so that overruns are still caught.
#ifdef ORVANE_PAGES_FROM_HEAP
constexpr bool HOST_PAGES_FROM_HEAP = true;
#else
constexpr bool HOST_PAGES_FROM_HEAP = false;
#endif

// `bytes` of zeroed memory; throws std::bad_alloc when the system has none.
void* host_allocate_pages(std::size_t bytes);
// Frees what host_allocate_pages(bytes) returned.
void host_free_pages(void* data, std::size_t bytes) noexcept;

// One such buffer, owned.
class PageBuffer {
public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t bytes) : data_(host_allocate_pages(bytes)), size_(bytes) {}
    PageBuffer(PageBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        if (this != &other) {
            if (data_) host_free_pages(data_, size_);
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() {
        if (data_) host_free_pages(data_, size_);
    }
    unsigned char* data() const { return static_cast<unsigned char*>(data_); }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};
