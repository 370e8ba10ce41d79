// What the data API's store connections have done since start, for the
// status page: operations by kind, failures by result code, and a
// fixed-bucket histogram of round-trip times (sets and listings).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Upper bounds of the latency buckets, in microseconds; one more bucket
// holds what lies above the last.
inline constexpr std::array<std::uint64_t, 14> store_latency_bounds_us{
    100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};
// Failure codes counted one by one: 1 .. this, as negative results; others
// count as "other".
inline constexpr int store_failure_codes = 16;

struct store_counters {
    std::uint64_t connects = 0;     // opens, failed ones included
    std::uint64_t round_trips = 0;  // sets and listings, failed ones included
    std::array<std::uint64_t, store_failure_codes + 1> failures{};  // [k-1]: code -k; last: other
    std::array<std::uint64_t, store_latency_bounds_us.size() + 1> latency{};
    std::uint64_t latency_sum_us = 0;
};
const store_counters& store_counts();

// Starts counting (the store driver reports to it from then on).
void store_stats_on();
