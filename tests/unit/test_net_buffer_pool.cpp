// The free list of input blocks: a block comes back cleared, the list keeps
// no more than its bound, and a connection's input that goes back to it
// leaves nothing for the next connection that reads into the same block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "webkvd/net/buffer_pool.hpp"
#include "webkvd/net/session.hpp"

using net::detail::pool_free_blocks;
using net::detail::pool_give;
using net::detail::pool_take;
using net::detail::pooled_block_bytes;
using net::detail::pooled_blocks_max;

namespace {

constexpr unsigned char used_byte = 0xAB;

bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// Empties the free list, so that each test starts from a known count.
void drain_pool() {
    std::vector<void*> taken;
    while (pool_free_blocks() > 0) taken.push_back(pool_take(pooled_block_bytes));
    for (void* p : taken) ::operator delete(p);
}

// A host that takes every event and asks for nothing.
struct quiet_host final : net::detail::session_host {
    void session_event(int, void*) override {}
    void session_send(std::string_view) override {}
    void session_close_after_send() override {}
    void session_close_now() override {}
    bool session_open() const override { return true; }
};

TEST(BufferPool, GivenBackBlockIsClearedAndTakenAgain) {
    drain_pool();
    void* block = pool_take(pooled_block_bytes);
    std::memset(block, used_byte, pooled_block_bytes);
    pool_give(block, pooled_block_bytes);
    EXPECT_EQ(pool_free_blocks(), 1u);
    void* again = pool_take(pooled_block_bytes);
    EXPECT_EQ(again, block);
    EXPECT_TRUE(all_zero(again, pooled_block_bytes));
    EXPECT_EQ(pool_free_blocks(), 0u);
    pool_give(again, pooled_block_bytes);
}

TEST(BufferPool, KeepsOnlyBlocksOfItsSizeUpToItsBound) {
    drain_pool();
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < pooled_blocks_max + 3; ++i) blocks.push_back(pool_take(pooled_block_bytes));
    for (void* p : blocks) pool_give(p, pooled_block_bytes);
    EXPECT_EQ(pool_free_blocks(), pooled_blocks_max);
    drain_pool();
    const std::size_t other = 2 * pooled_block_bytes;
    pool_give(pool_take(other), other);
    EXPECT_EQ(pool_free_blocks(), 0u);
}

// What one client sent, cut off mid-head, must not be readable by the
// connection that reads into the same block next.
TEST(BufferPool, ClosedSessionLeavesNothingForTheNextReader) {
    drain_pool();
    constexpr std::string_view secret = "GET /private HTTP/1.1\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n";
    quiet_host host;
    void* first_block = nullptr;
    {
        net::detail::session first(host, false);
        auto room = first.input().prepare(pooled_block_bytes);
        first_block = room.data();
        std::memcpy(room.data(), secret.data(), secret.size());
        first.received(secret.size());
        EXPECT_TRUE(first.has_unread_input());
        first.closed();
        EXPECT_EQ(pool_free_blocks(), 1u);
    }
    net::detail::session next(host, false);
    auto room = next.input().prepare(pooled_block_bytes);
    EXPECT_EQ(room.data(), first_block);
    EXPECT_TRUE(all_zero(room.data(), room.size()));
}

}  // namespace
