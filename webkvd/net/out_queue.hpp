// The output queue of a connection: texts and file segments, written in
// order.  Holds no memory while empty.
#pragma once

#include <unistd.h>

#include <array>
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

// FIFO of output items.  The first few live inside the queue itself, so
// that a reply or two costs no allocation; more spill into a deque that
// exists only while they are queued, so an empty queue holds no memory.
// Items never move once queued: a write in flight points into them.
class out_queue {
public:
    static constexpr std::size_t inline_items = 2;

    bool empty() const { return size() == 0; }
    std::size_t size() const { return count_ + (spill_ ? spill_->size() : 0); }
    // Item i from the front: the inline ones are always the oldest.
    out_item& operator[](std::size_t i) {
        return i < count_ ? room_[(first_ + i) % inline_items] : (*spill_)[i - count_];
    }
    out_item& front() { return (*this)[0]; }
    out_item& back() { return (*this)[size() - 1]; }
    void push_back(out_item&& item) {
        if (!spill_ && count_ < inline_items) {
            room_[(first_ + count_) % inline_items] = std::move(item);
            ++count_;
            return;
        }
        if (!spill_) spill_ = std::make_unique<std::deque<out_item>>();
        spill_->push_back(std::move(item));
    }
    void pop_front() {
        if (count_ > 0) {
            room_[first_] = out_item{};  // frees its text
            first_ = (first_ + 1) % inline_items;
            --count_;
            return;
        }
        spill_->pop_front();
        if (spill_->empty()) spill_.reset();
    }
    // Closes the descriptors of the file segments and empties the queue.
    void drop() {
        for (std::size_t i = 0; i < size(); ++i)
            if ((*this)[i].is_file()) ::close((*this)[i].fd);
        while (count_ > 0) pop_front();
        spill_.reset();
        first_ = 0;
    }

private:
    std::array<out_item, inline_items> room_;
    std::size_t first_ = 0;  // index of the oldest inline item
    std::size_t count_ = 0;  // inline items queued
    std::unique_ptr<std::deque<out_item>> spill_;
};

// What a connection is writing right now.
enum class write_state : std::uint8_t {
    idle,   // nothing in flight
    texts,  // one gathered write of the queued texts before the first file segment
    file,   // a piece of the file segment at the front
};

}  // namespace net::detail
