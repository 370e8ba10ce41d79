/*
 * Keeps one waiting event per key: put removes that key's older entry and its bytes before
 * appending, so order_ follows put order and bytes_ is the sum of the held texts.
 */
#include "webkvd/events/backlog.hpp"

#include <utility>

void stream_backlog::put(const std::string& key, std::uint64_t id, std::string text) {
    if (auto it = by_key_.find(key); it != by_key_.end()) {
        bytes_ -= it->second->text.size();
        order_.erase(it->second);
        by_key_.erase(it);
    }
    bytes_ += text.size();
    order_.push_back({key, id, std::move(text)});
    by_key_.emplace(key, std::prev(order_.end()));
}

std::string stream_backlog::take_all() {
    std::string out;
    out.reserve(bytes_);
    for (const waiting& w : order_) out += w.text;
    order_.clear();
    by_key_.clear();
    bytes_ = 0;
    return out;
}
