// Shares of the data API's resources per client: how many store turns and
// running scripts one client holds, and how fast it may start scripts, so
// that one host cannot take what every other client needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

// The group a peer address counts under: the unit of the connection slots
// (net::detail::client_key), written as text: an IPv4 address (also in its
// IPv6-mapped form) on its own; a global IPv6 address with the rest of its
// /64 network, since one host may hold any number of addresses there
// (privacy addresses); a link-local or loopback address on its own;
// anything else as its text.
std::string client_group(std::string_view peer);

// What one group may hold of total: a quarter, at least one.
std::size_t per_client_share(std::size_t total);

// How much each group holds.  A group that holds nothing has no entry, so
// the table never outgrows what is held.
class share_counter {
public:
    std::size_t held(const std::string& group) const;
    void take(const std::string& group);
    void give(const std::string& group);
    std::size_t groups() const { return held_.size(); }

private:
    std::unordered_map<std::string, std::size_t> held_;
};

// Starts per second and group: a bucket per group that holds at most one
// second's starts and fills again at that rate.
class start_rate {
public:
    explicit start_rate(unsigned per_second) : per_second_(per_second) {}
    void set(unsigned per_second);
    unsigned per_second() const { return per_second_; }
    // Takes one start for group at now_ms (a monotonic clock); false, taking
    // nothing, when the group has used up its starts.
    bool try_take(const std::string& group, long long now_ms);
    // Puts back one start taken for group (never beyond a full bucket).
    void give_back(const std::string& group, long long now_ms);
    // Groups with a bucket that is not full (for tests).
    std::size_t groups() const { return buckets_.size(); }

private:
    struct bucket {
        long long milli = 0;  // starts left, in thousandths
        long long at_ms = 0;  // when milli was last brought up to date
    };
    long long full() const;
    void refill(bucket& b, long long now_ms) const;
    void prune(long long now_ms);

    unsigned per_second_;
    std::unordered_map<std::string, bucket> buckets_;
    long long last_prune_ms_ = 0;
};
