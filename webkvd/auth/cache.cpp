/*
 * Keeps allowing answers in a small static list keyed by length-prefixed request parts; each
 * lookup and update scans it linearly, and a full list replaces the entry expiring first.
 */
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

// Ends the length of each part; the lengths make the split unambiguous.
constexpr char length_end = ':';

}  // namespace

std::string cache_key(const cache_subject& s) {
    // No credentials, or too many bytes, give an empty key, which cache_allows and cache_remember
    // both ignore.
    if (s.cookie.empty() && s.authorization.empty()) return {};
    const std::string_view parts[] = {s.cookie, s.authorization, s.method, s.path};
    std::size_t total = 0;
    for (std::string_view p : parts) total += p.size();
    if (total > max_cache_key_bytes) return {};
    std::string key;
    // Each part becomes its length, ':' and its bytes, so cookie "ab", no authorization, "GET" and
    // "/x" give "2:ab0:3:GET2:/x".
    for (std::string_view p : parts) key.append(std::to_string(p.size())).append(1, length_end).append(p);
    return key;
}

bool cache_allows(const std::string& key, cache_clock::time_point now) {
    if (key.empty()) return false;
    // An entry past its time stays listed and answers false until it is refreshed or replaced.
    for (const entry& e : entries())
        if (e.key == key) return now < e.expires;
    return false;
}

void cache_remember(const std::string& key, unsigned seconds, cache_clock::time_point now) {
    if (key.empty() || seconds == 0) return;
    auto expires = now + std::chrono::seconds(seconds);
    auto& es = entries();
    // A key already listed only gets its new expiry, so the list holds no duplicate keys.
    for (entry& e : es)
        if (e.key == key) {
            e.expires = expires;
            return;
        }
    if (es.size() < max_cache_entries) {
        es.push_back({key, expires});
        return;
    }
    // An expired entry has the earliest time, so it gives way before any live one.
    auto victim = std::min_element(es.begin(), es.end(),
                                   [](const entry& a, const entry& b) { return a.expires < b.expires; });
    *victim = entry{key, expires};
}

void cache_clear() { entries().clear(); }
std::size_t cache_size() { return entries().size(); }

}  // namespace auth
