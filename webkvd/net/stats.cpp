// The connection layer's counts for the status page.
#include "webkvd/net/stats.hpp"

#include <algorithm>

#include "webkvd/net/address_slots.hpp"
#include "webkvd/net/conn.hpp"

namespace net {

namespace detail {

namespace {
// Null until set_reply_counter stores a function, so reply_counter returns null until then.
stats::reply_fn reply_count_fn = nullptr;
}  // namespace

// Built on first call and kept for the process. Both counted() and the connection code reach the
// same object through it.
stats::totals& totals() {
    static stats::totals t;
    return t;
}

stats::reply_fn reply_counter() { return reply_count_fn; }

namespace {
stats::census& census_counts() {
    static stats::census c;
    return c;
}

// Indexes by_state by the enumerator's value. conn_state_count is the last enumerator plus one, so
// every state has a slot.
std::size_t& count_of(stats::conn_state s) { return census_counts().by_state[static_cast<std::size_t>(s)]; }
}  // namespace

// counted_ stops a second call from counting twice. counted_as_ keeps the slot that was raised so
// stop_count and recount lower that same slot. Outbound connections go into one total and have no
// state.
void conn_base::start_count() {
    if (counted_) return;
    counted_ = true;
    if (outbound_) {
        ++census_counts().outbound;
        return;
    }
    counted_as_ = census_state();
    ++count_of(counted_as_);
}

// Moves one count from the old state to the new one. It does nothing if the connection is
// uncounted, is outbound, or has not changed state.
void conn_base::recount() {
    if (!counted_ || outbound_) return;
    const stats::conn_state now = census_state();
    if (now == counted_as_) return;
    --count_of(counted_as_);
    ++count_of(now);
    counted_as_ = now;
}

void conn_base::stop_count() {
    if (!counted_) return;
    counted_ = false;
    if (outbound_)
        --census_counts().outbound;
    else
        --count_of(counted_as_);
}

// The checks run in order and the first match wins. For example, an open connection with queued
// bytes that is also mid-body reports writing, not reading_body.
stats::conn_state conn_base::census_state() const {
    using stats::conn_state;
    switch (session_.life_now()) {
    case life::connecting:
    case life::connecting_to_close: return conn_state::tls_handshake;
    case life::open: break;
    default: return conn_state::closing;
    }
    if (queued_bytes_ > 0) return conn_state::writing;
    if (session_.reading() == phase::body) return conn_state::reading_body;
    // A head came and its reply is not out yet, or the exchange still holds
    // the connection (a relayed body between two pieces).
    if (session_.reply_due() || session_.held()) return conn_state::waiting;
    if (session_.idle_between_messages()) return conn_state::idle;
    return conn_state::reading_head;
}

}  // namespace detail

namespace stats {

const totals& counted() { return detail::totals(); }

// Works on a copy, so the quiet_connections added to reading_head never enter the kept counts.
census connection_census() {
    census c = detail::census_counts();
    c.by_state[static_cast<std::size_t>(conn_state::reading_head)] += detail::quiet_connections();
    return c;
}

// Takes entries from the ranked order until n are taken or the order ends. n of 0 gives an empty
// result. A shorter order returns all of it.
std::vector<address_load> busiest_addresses(std::size_t n) {
    std::vector<address_load> out;
    const auto& ranked = detail::slots_by_load();
    out.reserve(std::min(n, ranked.size()));
    for (auto it = ranked.begin(); it != ranked.end() && out.size() < n; ++it)
        out.push_back({it->second.to_string(), it->first});
    return out;
}

std::size_t per_address_cap() { return detail::address_cap(); }

// Passing nullptr clears the counter.
void set_reply_counter(reply_fn fn) { detail::reply_count_fn = fn; }

}  // namespace stats
}  // namespace net
