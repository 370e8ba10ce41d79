/*
 * Keeps the feed's copy of the store under its tracked prefixes and turns listings and
 * acknowledged writes into logged changes. A listing runs between listing_started and listing_done
 * or listing_failed; keys written in that window are remembered, so the listing's older read
 * cannot overwrite them, and once more than max_writes_during_listing arrive the whole answer is
 * dropped. known_ and bytes_ share one budget: an insert or growth that would pass it is skipped,
 * and a listing that skipped one removes nothing. Each change is appended to log_ first, which
 * gives its id, and then to out.
 */
#include "webkvd/events/feed_state.hpp"

#include <unordered_set>

#include "store/frame.hpp"

bool prefix_matches(std::string_view prefix, std::string_view key) {
    return prefix == store_list_all_arg || key.starts_with(prefix);
}

feed_state::feed_state(std::uint64_t first_id, std::size_t log_bytes, std::size_t state_bytes)
    : log_(first_id, log_bytes), budget_(state_bytes) {}

// An untracked prefix yields 0, which is above no reader's id.
std::uint64_t feed_state::tracked_since(const std::string& prefix) const {
    auto it = tracked_.find(prefix);
    return it == tracked_.end() ? 0 : it->second;
}

bool feed_state::covered(std::string_view key) const {
    for (const auto& [p, since] : tracked_)
        if (prefix_matches(p, key)) return true;
    return false;
}

// Erasing from tracked_ first makes covered ignore the dropped prefix, so a key stays only while
// another tracked prefix holds it: tracking "a" and "ab", untracking "a" keeps "abc" and forgets
// "ax".
void feed_state::untrack(const std::string& prefix) {
    if (tracked_.erase(prefix) == 0) return;
    for (auto it = known_.begin(); it != known_.end();) {
        if (prefix_matches(prefix, it->first) && !covered(it->first)) {
            bytes_ -= it->first.size() + it->second.size();
            it = known_.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint64_t feed_state::listing_started() {
    listing_ = true;
    too_many_writes_ = false;
    writes_during_listing_.clear();
    return log_.last_id();
}

// The id comes from the log, so the event sent and a later resume compare the same number.
void feed_state::log_change(std::string key, std::string value, bool removed, std::vector<logged_change>& out) {
    const std::uint64_t id = log_.append(key, value, removed);
    out.push_back({id, std::move(key), std::move(value), removed});
}

void feed_state::listing_done(const std::string& prefix, const std::vector<listed_entry>& entries, bool complete,
                              std::vector<logged_change>& out) {
    listing_ = false;
    // The listing's values cannot be told from newer writes, so nothing is applied and the prefix
    // stays untracked until a listing that does not overflow.
    if (too_many_writes_) {
        writes_during_listing_.clear();
        return;
    }
    // Keys held before this listing were seen by a tracked prefix: their
    // differences are changes.  Others come into view only now.
    const bool was_tracked = tracked(prefix);
    std::unordered_set<std::string_view> listed;
    listed.reserve(entries.size());
    for (const auto& [key, value] : entries) {
        listed.insert(key);
        // The write's value is newer than what this listing read.
        if (writes_during_listing_.count(key) != 0) continue;
        auto it = known_.find(key);
        if (it != known_.end()) {
            if (it->second == value) continue;
            // The key keeps its old value, and complete turns false so the removal pass below is
            // skipped.
            if (value.size() > it->second.size() && !fits(value.size() - it->second.size())) {
                complete = false;
                continue;
            }
            bytes_ = bytes_ - it->second.size() + value.size();
            it->second = value;
            log_change(key, value, false, out);
            continue;
        }
        if (!fits(key.size() + value.size())) {
            complete = false;
            continue;
        }
        // A key a tracked prefix already covered appeared in the store since, so it is logged;
        // under a prefix listed for the first time it is only taken in, for the snapshot.
        const bool seen_before = covered(key);
        known_.emplace(key, value);
        bytes_ += key.size() + value.size();
        if (seen_before) log_change(key, value, false, out);
    }
    // Held keys under prefix that the full listing lacked and nobody wrote meanwhile are gone:
    // with a1 and a2 held and "a" listing only a1, a2 is logged as removed.
    if (complete) {
        for (auto it = known_.begin(); it != known_.end();) {
            if (!prefix_matches(prefix, it->first) || listed.count(it->first) != 0 ||
                writes_during_listing_.count(it->first) != 0) {
                ++it;
                continue;
            }
            std::string key = it->first;
            bytes_ -= it->first.size() + it->second.size();
            it = known_.erase(it);
            log_change(std::move(key), {}, true, out);
        }
    }
    writes_during_listing_.clear();
    // emplace leaves an already tracked prefix alone, so tracked_since keeps its first listing's
    // mark.
    if (!was_tracked) tracked_.emplace(prefix, log_.last_id());
}

void feed_state::write(std::string_view key, std::string_view value, std::vector<logged_change>& out) {
    // Recorded before the covered check, since on a prefix's first listing no tracked prefix
    // covers the key yet.
    if (listing_ && !too_many_writes_) {
        if (writes_during_listing_.size() >= max_writes_during_listing)
            too_many_writes_ = true;
        else
            writes_during_listing_.emplace(key);
    }
    if (!covered(key)) return;
    auto it = known_.find(key);
    // Removing a key not held logs nothing.
    if (value.empty()) {
        if (it == known_.end()) return;
        bytes_ -= it->first.size() + it->second.size();
        known_.erase(it);
        log_change(std::string(key), {}, true, out);
        return;
    }
    if (it != known_.end()) {
        if (it->second == value) return;
        // An over-budget write is dropped: the old value stays and no event goes out.
        if (value.size() > it->second.size() && !fits(value.size() - it->second.size())) return;
        bytes_ = bytes_ - it->second.size() + value.size();
        it->second.assign(value);
    } else {
        if (!fits(key.size() + value.size())) return;
        known_.emplace(std::string(key), std::string(value));
        bytes_ += key.size() + value.size();
    }
    log_change(std::string(key), std::string(value), false, out);
}
