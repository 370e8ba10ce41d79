#include "webkvd/api/client_share.hpp"

#include <algorithm>

#include "webkvd/net/address_slots.hpp"

namespace {

constexpr std::size_t share_divisor = 4;
constexpr long long milli_per_start = 1000;
constexpr long long ms_per_second = 1000;
// Buckets that have filled up again are dropped at most this often.
constexpr long long prune_interval_ms = 1000;

}  // namespace

std::string client_group(std::string_view peer) {
    // The same unit the connection slots count by, so that a client has one
    // identity for every share it holds.
    // A zone id ("fe80::1%eth0") names an interface, not another host.
    const std::string text(peer.substr(0, peer.find('%')));
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(text, ec);
    if (ec) return text;
    const auto key = net::detail::client_key(address);
    const bool network = key.is_v6() && !key.to_v6().is_link_local() && !key.is_loopback();
    return network ? key.to_string() + "/64" : key.to_string();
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
