// Allowing answers remembered per pair of Cookie and Authorization values,
// for a fixed time.  Bounded: few entries, each with a bounded key.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace auth {

inline constexpr std::size_t max_cache_entries = 64;
// Credentials longer than this together are not remembered.
inline constexpr std::size_t max_cache_key_bytes = 8 * 1024;

using cache_clock = std::chrono::steady_clock;

// The key of a pair of credentials; empty when it is too long to keep.
std::string cache_key(std::string_view cookie, std::string_view authorization);

// True while an answer for key, remembered at most `seconds` ago, is fresh.
bool cache_allows(const std::string& key, cache_clock::time_point now);

// Remembers an allowing answer for key until now + seconds.  When the cache
// is full, an expired entry or else the one expiring first gives way.
void cache_remember(const std::string& key, unsigned seconds, cache_clock::time_point now);

void cache_clear();
std::size_t cache_size();

}  // namespace auth
