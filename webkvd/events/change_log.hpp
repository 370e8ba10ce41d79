// The change log of the feed: every change it has seen, numbered, kept while
// it fits its byte budget, so that a reader that reconnects can be given the
// changes it missed instead of a whole snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

struct logged_change {
    std::uint64_t id = 0;
    std::string key;
    std::string value;  // empty for a removal (the store holds no empty values)
    bool removed = false;
};

class change_log {
public:
    // Ids count up from first_id + 1; budget_bytes bounds what is held.
    change_log(std::uint64_t first_id, std::size_t budget_bytes);

    // The id of the latest change (first_id before any).
    std::uint64_t last_id() const { return last_id_; }
    // Appends a change, dropping the oldest ones beyond the budget; its id.
    std::uint64_t append(std::string key, std::string value, bool removed);
    // True when every change after id `after` is still held: after is an id
    // of this log (not one it has dropped the successor of, not one it has
    // not given out yet).
    bool holds_since(std::uint64_t after) const;
    // Every held change after id `after`, oldest first.
    template <class Fn>
    void for_each_since(std::uint64_t after, Fn&& fn) const {
        for (const logged_change& c : changes_)
            if (c.id > after) fn(c);
    }
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return changes_.size(); }

    // What one change costs against the budget.
    static std::size_t cost(const logged_change& c);

private:
    std::deque<logged_change> changes_;
    std::uint64_t last_id_;
    std::uint64_t dropped_through_;  // every id up to this one is gone (or was never this run's)
    std::size_t budget_;
    std::size_t bytes_ = 0;
};
