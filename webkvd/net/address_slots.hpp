// Connection slots per client address: how many accepted connections each
// peer address holds open, so that one host cannot take every connection.
// An accepted connection holds one slot from its accept to its close.
// Addresses are counted as hosts: see client_key().
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace net::detail {

// The unit a client is counted as, for connection slots and body shares: an
// IPv4 address (also when it reaches an IPv6 listener in its mapped form), or
// the /64 network of a global IPv6 address, since one host takes as many
// addresses of its /64 as it likes (privacy addresses).  A link-local address
// is counted on its own: every host on the link shares fe80::/64.
boost::asio::ip::address client_key(const boost::asio::ip::address& peer);

class address_slot {
public:
    address_slot(address_slot&& other) noexcept;
    address_slot& operator=(address_slot&& other) noexcept;
    address_slot(const address_slot&) = delete;
    address_slot& operator=(const address_slot&) = delete;
    ~address_slot() { release(); }

    void release();
    // The key the slot is counted under.
    const boost::asio::ip::address& key() const { return *peer_; }

private:
    friend std::optional<address_slot> take_address_slot(const boost::asio::ip::address& peer, std::size_t cap);
    explicit address_slot(const boost::asio::ip::address& peer) : peer_(peer) {}
    std::optional<boost::asio::ip::address> peer_;  // empty once released
};

// A slot of peer's address, or none when that address already holds cap.
std::optional<address_slot> take_address_slot(const boost::asio::ip::address& peer, std::size_t cap);

// Slots held per address key, for the status page.
const std::map<boost::asio::ip::address, std::size_t>& slot_table();
// The same entries as (slots, key), most slots first and, among equals, the
// lower key first: kept in order as slots move, so the busiest few are read
// without going through every address.
struct heavier_first {
    bool operator()(const std::pair<std::size_t, boost::asio::ip::address>& a,
                    const std::pair<std::size_t, boost::asio::ip::address>& b) const {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
};
using slot_ranking = std::set<std::pair<std::size_t, boost::asio::ip::address>, heavier_first>;
const slot_ranking& slots_by_load();
// The per-address cap loop::settings() sets (max_per_address or its default).
std::size_t address_cap();

// A slot for a connection just accepted from peer, within loop::settings();
// none when its address holds its share already.
std::optional<address_slot> take_peer_slot(const boost::asio::ip::address& peer);

}  // namespace net::detail
