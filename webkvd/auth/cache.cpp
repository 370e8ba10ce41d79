#include "webkvd/auth/cache.hpp"

#include <algorithm>
#include <vector>

namespace auth {

namespace {

struct entry {
    std::string key;
    cache_clock::time_point expires;
};

std::vector<entry>& entries() {
    static std::vector<entry> e;
    return e;
}

// Separates the two values; the length prefix makes the split unambiguous.
constexpr char length_end = ':';

}  // namespace

std::string cache_key(std::string_view cookie, std::string_view authorization) {
    if (cookie.size() + authorization.size() > max_cache_key_bytes) return {};
    std::string key = std::to_string(cookie.size());
    key.push_back(length_end);
    key.append(cookie).append(authorization);
    return key;
}

bool cache_allows(const std::string& key, cache_clock::time_point now) {
    if (key.empty()) return false;
    for (const entry& e : entries())
        if (e.key == key) return now < e.expires;
    return false;
}

void cache_remember(const std::string& key, unsigned seconds, cache_clock::time_point now) {
    if (key.empty() || seconds == 0) return;
    auto expires = now + std::chrono::seconds(seconds);
    auto& es = entries();
    for (entry& e : es)
        if (e.key == key) {
            e.expires = expires;
            return;
        }
    if (es.size() < max_cache_entries) {
        es.push_back({key, expires});
        return;
    }
    auto victim = std::min_element(es.begin(), es.end(),
                                   [](const entry& a, const entry& b) { return a.expires < b.expires; });
    *victim = entry{key, expires};
}

void cache_clear() { entries().clear(); }
std::size_t cache_size() { return entries().size(); }

}  // namespace auth
