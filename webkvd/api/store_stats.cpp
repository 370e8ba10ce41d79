/*
 * Tallies the store driver's reports, once store_stats_on registers observe, into one static set
 * of counters read through store_counts.
 */
#include "webkvd/api/store_stats.hpp"

#include <algorithm>

#include "store/conn_loop.hpp"

namespace {

store_counters& counts() {
    static store_counters c;
    return c;
}

void observe(store_op_kind kind, int rc, long long elapsed_us) {
    store_counters& c = counts();
    // Codes -1 to -16 land at index 0 to 15; anything lower, such as -20, lands in the last,
    // "other" slot.
    if (rc < 0) ++c.failures[rc >= -store_failure_codes ? static_cast<std::size_t>(-rc - 1) : store_failure_codes];
    if (kind == store_op_kind::open) {
        ++c.connects;
        return;
    }
    ++c.round_trips;
    const auto us = static_cast<std::uint64_t>(std::max(0LL, elapsed_us));
    // Takes the first bound not below us: 300 us goes to bucket 2 (bound 500), and anything above
    // 2500000 goes past the bounds into bucket 14.
    const auto at = std::lower_bound(store_latency_bounds_us.begin(), store_latency_bounds_us.end(), us);
    ++c.latency[static_cast<std::size_t>(at - store_latency_bounds_us.begin())];
    c.latency_sum_us += us;
}

}  // namespace

const store_counters& store_counts() { return counts(); }

void store_stats_on() { store_loop_observe(observe); }
