#include "webkvd/net/address_slots.hpp"

#include <algorithm>
#include <map>

#include "webkvd/net/connection.hpp"

namespace net::detail {

namespace {

using address = boost::asio::ip::address;

// Without a set share, one address may hold this part of every connection,
// so that seven others as greedy still leave room.
constexpr std::size_t default_share_divisor = 8;
// Bytes of an IPv6 address that name its /64 network.
constexpr std::size_t v6_network_bytes = 8;

// One entry per address that holds a connection; an address whose last
// connection closes leaves the table, so it never outgrows the connections.
std::map<address, std::size_t>& table() {
    static auto* t = new std::map<address, std::size_t>;  // lives for the process, like the loop
    return *t;
}

slot_ranking& ranking() {
    static auto* r = new slot_ranking;  // lives for the process, like the table
    return *r;
}

// key's entry moves from `from` slots to `to` (0: no entry), on the same node.
void rerank(const address& key, std::size_t from, std::size_t to) {
    slot_ranking::node_type node;
    if (from > 0) node = ranking().extract({from, key});
    if (to == 0) return;
    if (node.empty()) {
        ranking().insert({to, key});
        return;
    }
    node.value().first = to;
    ranking().insert(std::move(node));
}

}  // namespace

address client_key(const address& peer) {
    if (!peer.is_v6()) return peer;
    auto v6 = peer.to_v6();
    // An IPv4 peer reaching an IPv6 listener is the same host as over IPv4.
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    if (v6.is_link_local() || v6.is_loopback()) return boost::asio::ip::address_v6(v6.to_bytes());  // no scope id
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + v6_network_bytes, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
}

address_slot::address_slot(address_slot&& other) noexcept : peer_(std::move(other.peer_)) { other.peer_.reset(); }

address_slot& address_slot::operator=(address_slot&& other) noexcept {
    if (this != &other) {
        release();
        peer_ = std::move(other.peer_);
        other.peer_.reset();
    }
    return *this;
}

void address_slot::release() {
    if (!peer_) return;
    auto it = table().find(*peer_);
    peer_.reset();
    if (it == table().end()) return;
    rerank(it->first, it->second, it->second - 1);
    if (--it->second == 0) table().erase(it);
}

std::optional<address_slot> take_address_slot(const address& peer, std::size_t cap) {
    address key = client_key(peer);
    auto [it, added] = table().try_emplace(key, 0);
    if (it->second >= cap) {
        if (added) table().erase(it);  // a cap of 0 leaves no empty entry behind
        return std::nullopt;
    }
    rerank(key, it->second, it->second + 1);
    ++it->second;
    return address_slot(key);
}

const std::map<address, std::size_t>& slot_table() { return table(); }
const slot_ranking& slots_by_load() { return ranking(); }

std::size_t address_cap() {
    const auto& l = loop::settings();
    std::size_t cap = l.max_per_address;
    if (cap == 0) cap = std::max<std::size_t>(1, l.max_connections / default_share_divisor);
    return cap;
}

std::optional<address_slot> take_peer_slot(const address& peer) { return take_address_slot(peer, address_cap()); }

}  // namespace net::detail
