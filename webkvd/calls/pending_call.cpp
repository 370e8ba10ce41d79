/*
 * Keeps a call's posted result in the record's own buffer when it fits, else in a heap block, and
 * holds the calls in a doubly linked FIFO. Each call owns the next one through its next pointer,
 * with head_ owning the first, while prev and tail_ are plain back pointers.
 */
#include "webkvd/calls/pending_call.hpp"

#include <cstring>
#include <new>

bool pending_call::store_result(std::string_view text) {
    const int len = static_cast<int>(text.size());
    if (result == nullptr) {
        result = inline_result;
        result_cap = inline_result_chars;
    }
    // Example: a 5000-character text exceeds the 4095 inline characters, so a 5001-byte block is
    // taken and result_cap becomes 5000; a later shorter text reuses whichever buffer is current.
    if (len > result_cap) {
        heap_result.reset();
        heap_result.reset(new (std::nothrow) char[text.size() + 1]);
        if (!heap_result) {
            result = nullptr;
            result_len = 0;
            result_cap = 0;
            return false;
        }
        result = heap_result.get();
        result_cap = len;
    }
    result_len = len;
    if (!text.empty()) std::memcpy(result, text.data(), text.size());
    result[len] = '\0';
    return true;
}

void pending_queue::push_back(std::unique_ptr<pending_call> call) {
    pending_call* raw = call.get();
    raw->prev = tail_;
    if (tail_ == nullptr)
        head_ = std::move(call);
    else
        tail_->next = std::move(call);
    tail_ = raw;
}

std::unique_ptr<pending_call> pending_queue::pop_front() {
    return head_ ? remove(head_.get()) : nullptr;
}

std::unique_ptr<pending_call> pending_queue::remove(pending_call* call) {
    // The call is owned by its predecessor's next, or by head_ for the first call.
    std::unique_ptr<pending_call>& owner = call->prev != nullptr ? call->prev->next : head_;
    std::unique_ptr<pending_call> taken = std::move(owner);
    owner = std::move(taken->next);
    if (owner)
        owner->prev = taken->prev;
    else
        tail_ = taken->prev;
    taken->prev = nullptr;
    return taken;
}

void pending_queue::clear() {
    while (head_) head_ = std::move(head_->next);
    tail_ = nullptr;
}
