#include "webkvd/api/client_share.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t share_divisor = 4;
// Bytes of an IPv6 address that name its /64 network.
constexpr std::size_t ipv6_network_bytes = 8;
// ::ffff:0:0/96, the IPv4-mapped addresses.
constexpr unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr long long milli_per_start = 1000;
constexpr long long ms_per_second = 1000;
// Buckets that have filled up again are dropped at most this often.
constexpr long long prune_interval_ms = 1000;

}  // namespace

std::string client_group(std::string_view peer) {
    // A zone id ("fe80::1%eth0") names an interface, not another host.
    const std::string text(peer.substr(0, peer.find('%')));
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    char shown[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(v6.s6_addr, mapped_prefix, sizeof mapped_prefix) == 0) {
        std::memcpy(&v4, v6.s6_addr + sizeof mapped_prefix, sizeof v4);
        return inet_ntop(AF_INET, &v4, shown, sizeof shown) != nullptr ? std::string(shown) : text;
    }
    std::memset(v6.s6_addr + ipv6_network_bytes, 0, sizeof v6.s6_addr - ipv6_network_bytes);
    if (inet_ntop(AF_INET6, &v6, shown, sizeof shown) == nullptr) return text;
    return std::string(shown) + "/64";
}

std::size_t per_client_share(std::size_t total) { return std::max<std::size_t>(1, total / share_divisor); }

std::size_t share_counter::held(const std::string& group) const {
    auto it = held_.find(group);
    return it == held_.end() ? 0 : it->second;
}

void share_counter::take(const std::string& group) { ++held_[group]; }

void share_counter::give(const std::string& group) {
    auto it = held_.find(group);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
}

void start_rate::set(unsigned per_second) {
    per_second_ = per_second;
    buckets_.clear();
}

long long start_rate::full() const { return static_cast<long long>(per_second_) * milli_per_start; }

void start_rate::refill(bucket& b, long long now_ms) const {
    // A second fills any bucket: the product cannot overflow.
    const long long elapsed = std::clamp(now_ms - b.at_ms, 0LL, ms_per_second);
    b.milli = std::min(full(), b.milli + elapsed * static_cast<long long>(per_second_));
    b.at_ms = now_ms;
}

void start_rate::prune(long long now_ms) {
    if (now_ms - last_prune_ms_ < prune_interval_ms) return;
    last_prune_ms_ = now_ms;
    // A full bucket is what a group without one gets.
    std::erase_if(buckets_, [now_ms](const auto& entry) { return now_ms - entry.second.at_ms >= ms_per_second; });
}

void start_rate::give_back(const std::string& group, long long now_ms) {
    auto it = buckets_.find(group);
    if (it == buckets_.end()) return;  // dropped as full
    refill(it->second, now_ms);
    it->second.milli = std::min(full(), it->second.milli + milli_per_start);
}

bool start_rate::try_take(const std::string& group, long long now_ms) {
    prune(now_ms);
    auto [it, added] = buckets_.try_emplace(group);
    bucket& b = it->second;
    if (added) {
        b.milli = full();
        b.at_ms = now_ms;
    } else {
        refill(b, now_ms);
    }
    if (b.milli < milli_per_start) return false;
    b.milli -= milli_per_start;
    return true;
}
