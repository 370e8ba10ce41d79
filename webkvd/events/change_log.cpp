#include "webkvd/events/change_log.hpp"

#include <utility>

namespace {

// Bookkeeping of one held change besides its texts.
constexpr std::size_t change_overhead = sizeof(logged_change);

}  // namespace

change_log::change_log(std::uint64_t first_id, std::size_t budget_bytes)
    : last_id_(first_id), dropped_through_(first_id), budget_(budget_bytes) {}

std::size_t change_log::cost(const logged_change& c) { return change_overhead + c.key.size() + c.value.size(); }

std::uint64_t change_log::append(std::string key, std::string value, bool removed) {
    logged_change c{++last_id_, std::move(key), std::move(value), removed};
    bytes_ += cost(c);
    changes_.push_back(std::move(c));
    // The newest change is dropped too when it alone is over the budget: a
    // reader that missed it gets a snapshot.
    while (!changes_.empty() && bytes_ > budget_) {
        bytes_ -= cost(changes_.front());
        dropped_through_ = changes_.front().id;
        changes_.pop_front();
    }
    return last_id_;
}

bool change_log::holds_since(std::uint64_t after) const { return after >= dropped_through_ && after <= last_id_; }
