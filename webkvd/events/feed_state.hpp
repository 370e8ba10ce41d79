// What the feed knows of the store: the keys and values under the prefixes
// it tracks, as the latest listing or acknowledged write left them, and the
// log of the changes it has found.  No I/O: the poller hands it listings and
// the data API its writes; it answers with the changes to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "webkvd/events/change_log.hpp"

// True when the store's listing of prefix holds key: the prefix begins the
// key, or it is the store's word for every key.
bool prefix_matches(std::string_view prefix, std::string_view key);

using listed_entry = std::pair<std::string, std::string>;

class feed_state {
public:
    // first_id: the id before the first change; log_bytes: the change log's
    // budget; state_bytes: the keys and values held, all together.
    feed_state(std::uint64_t first_id, std::size_t log_bytes, std::size_t state_bytes);

    // A prefix is tracked once a listing of it has been taken in; from then
    // on its changes are logged.  tracked_since: the last log id before its
    // first listing's changes counted (a reader of the prefix that got that
    // id or a later one can resume).
    bool tracked(const std::string& prefix) const { return tracked_.count(prefix) != 0; }
    std::uint64_t tracked_since(const std::string& prefix) const;
    std::size_t tracked_count() const { return tracked_.size(); }
    // No stream wants the prefix any more: its keys that no other tracked
    // prefix holds are forgotten.
    void untrack(const std::string& prefix);

    // A listing starts now; writes from here on are newer than what it
    // reads.  Returns its mark for listing_done.
    std::uint64_t listing_started();
    // The listing of prefix came back: entries as read; complete when the
    // stream reached its end (a cut listing removes nothing).  New and
    // changed values and removed keys are logged and appended to out, but a
    // key that only now comes into view is taken in silently, and a key
    // written while the listing ran keeps the write's value.  The prefix is
    // tracked from here on.
    void listing_done(const std::string& prefix, const std::vector<listed_entry>& entries, bool complete,
                      std::vector<logged_change>& out);
    // The listing ended without an answer to use.
    void listing_failed() { listing_ = false; writes_during_listing_.clear(); }

    // A write the store acknowledged (an empty value removed the key):
    // logged and appended to out when a tracked prefix holds the key and
    // the value is new.
    void write(std::string_view key, std::string_view value, std::vector<logged_change>& out);

    const change_log& log() const { return log_; }
    // Every held key under any of prefixes, with its value, in key order
    // (each once).
    template <class Fn>
    void for_each_under(const std::vector<std::string>& prefixes, Fn&& fn) const {
        for (const auto& [key, value] : known_)
            for (const std::string& p : prefixes)
                if (prefix_matches(p, key)) {
                    fn(key, value);
                    break;
                }
    }
    std::size_t bytes() const { return bytes_; }
    std::size_t keys() const { return known_.size(); }

    // Writes remembered while a listing runs; past this many the listing's
    // answer is not used (the next one is).
    static constexpr std::size_t max_writes_during_listing = 4096;

private:
    bool covered(std::string_view key) const;
    void log_change(std::string key, std::string value, bool removed, std::vector<logged_change>& out);
    bool fits(std::size_t more) const { return bytes_ + more <= budget_; }

    change_log log_;
    std::size_t budget_;
    std::size_t bytes_ = 0;  // of the keys and values in known_
    std::map<std::string, std::string, std::less<>> known_;
    std::map<std::string, std::uint64_t> tracked_;  // prefix -> tracked_since
    bool listing_ = false;
    bool too_many_writes_ = false;
    std::unordered_set<std::string> writes_during_listing_;
};
