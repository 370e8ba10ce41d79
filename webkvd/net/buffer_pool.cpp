/*
 * A stack of freed blocks of exactly pooled_block_bytes: pool_take pops the block given back last,
 * and pool_give zeroes a block and pushes it. Any other size, or a block given back while the
 * stack is full, goes straight to operator new or delete.
 */
#include "webkvd/net/buffer_pool.hpp"

#include <array>
#include <cstring>

namespace net::detail {

namespace {
struct free_list {
    std::array<void*, pooled_blocks_max> blocks{};
    std::size_t count = 0;
};

free_list& list() {
    static auto* l = new free_list;  // lives for the process, like the loop whose buffers it keeps
    return *l;
}
}  // namespace

void* pool_take(std::size_t bytes) {
    auto& l = list();
    if (bytes == pooled_block_bytes && l.count > 0) return l.blocks[--l.count];
    return ::operator new(bytes);
}

void pool_give(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    auto& l = list();
    // When 64 blocks are already kept, the 65th given back is freed, so the array is never
    // overrun.
    if (bytes != pooled_block_bytes || l.count == l.blocks.size()) return ::operator delete(block);
    std::memset(block, 0, bytes);
    l.blocks[l.count++] = block;
}

std::size_t pool_free_blocks() noexcept { return list().count; }

}  // namespace net::detail
