#include "webkvd/net/body_budget.hpp"

#include <algorithm>
#include <map>

#include "webkvd/net/connection.hpp"

namespace net::detail {

namespace {

using address = boost::asio::ip::address;

// The host keeps this part of the budget, and one network client may hold
// this part of it (or one whole body, when that is more).
constexpr std::size_t host_reserve_divisor = 4;
constexpr std::size_t client_share_divisor = 4;

struct usage {
    std::size_t all = 0;      // every reservation
    std::size_t network = 0;  // reservations of clients other than the host
    // Per client other than the host; a client whose last reservation goes
    // leaves the table, so it never outgrows the connections.
    std::map<address, std::size_t> per_client;
};

usage& in_use() {
    static auto* u = new usage;  // lives for the process, like the loop
    return *u;
}

}  // namespace

std::size_t host_reserve(std::size_t budget) { return budget / host_reserve_divisor; }

std::size_t client_share(std::size_t budget) {
    return std::max(budget / client_share_divisor, max_local_body_bytes);
}

void body_reservation::bind(const std::optional<address>& client, bool from_host) {
    if (bytes_ > 0) return;  // a body in progress keeps its owner
    client_ = client;
    from_host_ = from_host;
}

bool body_reservation::grow_to(std::size_t total) {
    if (total <= bytes_) return true;
    usage& u = in_use();
    const std::size_t more = total - bytes_;
    const std::size_t budget = loop::settings().body_budget;
    if (u.all > budget || more > budget - u.all) return false;
    if (!from_host_) {
        const std::size_t network_budget = budget - host_reserve(budget);
        if (u.network > network_budget || more > network_budget - u.network) return false;
        if (client_) {
            const std::size_t share = client_share(budget);
            auto it = u.per_client.find(*client_);
            const std::size_t held = it == u.per_client.end() ? 0 : it->second;
            if (held > share || more > share - held) return false;
            u.per_client[*client_] = held + more;
        }
        u.network += more;
    }
    u.all += more;
    bytes_ = total;
    return true;
}

void body_reservation::release() {
    if (bytes_ == 0) return;
    usage& u = in_use();
    u.all -= bytes_;
    if (!from_host_) {
        u.network -= bytes_;
        if (client_) {
            auto it = u.per_client.find(*client_);
            if (it != u.per_client.end() && (it->second -= bytes_) == 0) u.per_client.erase(it);
        }
    }
    bytes_ = 0;
}

}  // namespace net::detail

std::size_t net::loop::buffered_body_bytes() { return detail::in_use().all; }
