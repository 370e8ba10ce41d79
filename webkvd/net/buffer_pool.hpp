// Input buffers of the size a connection reads with first come from a small
// free list and go back to it when the connection is done with them (idle,
// or closed), so that connections waiting between requests hold no buffer
// and taking one again costs no trip to the allocator.  A block is cleared
// when it is given back: whoever takes it next finds nothing of the bytes
// its last user read.  Other sizes go to the allocator as usual.  The loop
// is single-threaded; so is the list.
#pragma once

#include <cstddef>
#include <new>

namespace net::detail {

// The size of the blocks kept: a connection's first read.
inline constexpr std::size_t pooled_block_bytes = 4 * 1024;
// Blocks kept at most; more given back are freed.
inline constexpr std::size_t pooled_blocks_max = 64;

void* pool_take(std::size_t bytes);
void pool_give(void* block, std::size_t bytes) noexcept;
// Blocks on the free list now.
std::size_t pool_free_blocks() noexcept;

template <class T>
struct pooled_allocator {
    using value_type = T;
    pooled_allocator() = default;
    template <class U>
    pooled_allocator(const pooled_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(pool_take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { pool_give(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const pooled_allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace net::detail
