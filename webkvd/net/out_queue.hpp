// The output queue of a connection: texts and file segments, written in
// order.  Holds no memory while empty.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace net::detail {

struct out_item {
    std::string data;         // bytes to send, or
    int fd = -1;              // a file segment: fd, offset, bytes left
    std::uint64_t off = 0;
    std::uint64_t left = 0;
    std::size_t sent = 0;     // bytes of data already written

    bool is_file() const { return fd >= 0; }
};

// FIFO of output items that holds no memory while empty (an empty std::deque
// keeps a block), so that many quiet connections stay small.
class out_queue {
public:
    using items = std::deque<out_item>;
    bool empty() const { return !q_ || q_->empty(); }
    std::size_t size() const { return q_ ? q_->size() : 0; }
    out_item& front() { return q_->front(); }
    out_item& back() { return q_->back(); }
    void push_back(out_item&& item) {
        if (!q_) q_ = std::make_unique<items>();
        q_->push_back(std::move(item));
    }
    void pop_front() {
        q_->pop_front();
        if (q_->empty()) q_.reset();
    }
    void clear() { q_.reset(); }
    // Closes the descriptors of the file segments and empties the queue.
    void drop() {
        for (auto& item : *this)
            if (item.is_file()) ::close(item.fd);
        clear();
    }
    items::iterator begin() { return q_ ? q_->begin() : none().begin(); }
    items::iterator end() { return q_ ? q_->end() : none().end(); }

private:
    static items& none() {
        static items empty_items;
        return empty_items;
    }
    std::unique_ptr<items> q_;
};

// What a connection is writing right now.
enum class write_state : std::uint8_t {
    idle,   // nothing in flight
    texts,  // one gathered write of the queued texts before the first file segment
    file,   // a piece of the file segment at the front
};

}  // namespace net::detail
