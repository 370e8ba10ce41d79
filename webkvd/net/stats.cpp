// The connection layer's counts for the status page.
#include "webkvd/net/stats.hpp"

#include <algorithm>

#include "webkvd/net/address_slots.hpp"
#include "webkvd/net/conn.hpp"

namespace net {

namespace detail {

namespace {
stats::reply_fn reply_count_fn = nullptr;
}  // namespace

stats::totals& totals() {
    static stats::totals t;
    return t;
}

stats::reply_fn reply_counter() { return reply_count_fn; }

stats::conn_state conn_base::census_state() const {
    using stats::conn_state;
    switch (life_) {
    case life::connecting:
    case life::connecting_to_close: return conn_state::tls_handshake;
    case life::open: break;
    default: return conn_state::closing;
    }
    if (queued_bytes_ > 0) return conn_state::writing;
    if (session_.reading() == phase::body) return conn_state::reading_body;
    // A head came and its reply is not out yet, or the exchange still holds
    // the connection (a relayed body between two pieces).
    if (reply_due_ || session_.held()) return conn_state::waiting;
    if (session_.idle_between_messages()) return conn_state::idle;
    return conn_state::reading_head;
}

}  // namespace detail

namespace stats {

const totals& counted() { return detail::totals(); }

census connection_census() {
    census c;
    for (const auto& conn : detail::connections()) {
        if (conn->is_outbound()) {
            ++c.outbound;
            continue;
        }
        ++c.by_state[static_cast<std::size_t>(conn->census_state())];
    }
    return c;
}

std::vector<address_load> busiest_addresses(std::size_t n) {
    using entry = std::pair<const boost::asio::ip::address*, std::size_t>;
    std::vector<entry> all;
    const auto& table = detail::slot_table();
    all.reserve(table.size());
    for (const auto& [addr, slots] : table) all.emplace_back(&addr, slots);
    const std::size_t shown = std::min(n, all.size());
    // The table is in address order, so a stable order of equal counts keeps it.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shown), all.end(),
                      [](const entry& a, const entry& b) {
                          return a.second != b.second ? a.second > b.second : *a.first < *b.first;
                      });
    std::vector<address_load> out;
    out.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) out.push_back({all[i].first->to_string(), all[i].second});
    return out;
}

std::size_t per_address_cap() { return detail::address_cap(); }

void set_reply_counter(reply_fn fn) { detail::reply_count_fn = fn; }

}  // namespace stats
}  // namespace net
