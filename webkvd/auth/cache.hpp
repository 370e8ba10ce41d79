// Allowing answers remembered per request kind: the credentials (Cookie and
// Authorization values), the method and the path.  The backend judges a
// request by all of them, so an answer for one method or path is never
// reused for another.  Bounded: few entries, each with a bounded key.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "webkvd/net/clock.hpp"

namespace auth {

inline constexpr std::size_t max_cache_entries = 64;
// Requests whose key parts are longer than this together are not remembered.
inline constexpr std::size_t max_cache_key_bytes = 8 * 1024;

using cache_clock = net::mono_clock;  // read through net::now()

// What an answer is remembered for.
struct cache_subject {
    std::string_view cookie;         // every Cookie value of the request, joined
    std::string_view authorization;  // its Authorization value
    std::string_view method;         // as received: methods are case-sensitive
    std::string_view path;           // normalized path, with "?" and the query when there is one
};

// The key of a request; empty (never remembered) when it carries no
// credentials at all, since an answer for "nobody" would open the routes to
// every client without them, and when it is too long to keep.
std::string cache_key(const cache_subject& s);

// True while an answer for key, remembered at most `seconds` ago, is fresh.
bool cache_allows(const std::string& key, cache_clock::time_point now);

// Remembers an allowing answer for key until now + seconds.  When the cache
// is full, an expired entry or else the one expiring first gives way.
void cache_remember(const std::string& key, unsigned seconds, cache_clock::time_point now);

void cache_clear();
std::size_t cache_size();

}  // namespace auth
