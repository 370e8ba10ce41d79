// The events a stream's reader has not taken yet and that are not in its
// connection's output queue: one per key, the latest (an older event of the
// same key is worth nothing once a newer one waits), in the order of their
// ids, so that a reader that stops half-way can resume from the last id it
// got without skipping a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

class stream_backlog {
public:
    // Puts the event of key (its whole wire text, id id) behind every other,
    // replacing the one of that key that waits.
    void put(const std::string& key, std::uint64_t id, std::string text);
    // The waiting events' texts, in order, and the backlog emptied.
    std::string take_all();
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

private:
    struct waiting {
        std::string key;
        std::uint64_t id;
        std::string text;
    };
    std::list<waiting> order_;
    std::unordered_map<std::string, std::list<waiting>::iterator> by_key_;
    std::size_t bytes_ = 0;
};
