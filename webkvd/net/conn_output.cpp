// The output queue: texts and file segments appended by handlers, written in
// order by the transport, with EV_DRAIN for flow control.
#include "webkvd/net/conn.hpp"

namespace net::detail {

// Shared by text and file output: it arms EV_DRAIN above high_mark, brings this connection's part
// of the census up to date, and asks for a service step.
void conn_base::queue_grew(std::size_t bytes) {
    queued_bytes_ += bytes;
    if (queued_bytes_ > high_mark) above_high_ = true;
    recount();
    schedule();
}

// Runs after each successful write: it restarts the stall timer, records the last write time,
// delivers EV_DRAIN when the queue has dropped below drain_mark, then services this connection and
// the dirty ones.
void conn_base::output_moved() {
    write_progress_ = net::now();
    last_write_ = write_progress_;
    if (above_high_ && queued_bytes_ < drain_mark) {
        above_high_ = false;
        deliver(EV_DRAIN, nullptr);
    }
    service();
    flush_dirty();
}

// Small pieces are joined so that one write carries a whole reply head.
bool conn_base::joins_back(std::size_t bytes) {
    if (queue_empty()) return false;
    const out_item& back = out_->queue.back();
    // An item already handed to the write in flight (queue size not above inflight_) is not
    // extended, since a pending buffer points into its bytes.
    return !back.is_file() && back.sent == 0 && back.data.size() + bytes <= plain_read_min &&
           out_->queue.size() > inflight_;
}

// An rvalue string is moved into the queue, while a string_view is copied.
template <class Text>
void conn_base::queue_text(Text&& bytes) {
    std::size_t size = bytes.size();
    if (queued_bytes_ == 0) write_progress_ = net::now();
    if (joins_back(size))
        out_->queue.back().data.append(bytes);
    else
        queue().push_back(out_item{std::string(std::forward<Text>(bytes))});
    queue_grew(size);
}

// What a handler sends goes through the session, which writes it back here.
void conn_base::send(std::string_view bytes) { session_.send(bytes); }

// A whole reply handed over: queued as it is, without a copy.
void conn_base::send(std::string&& bytes) { session_.send(std::move(bytes)); }

// The session sends what handlers write back through these, into the same queue.
void conn_base::session_write(std::string_view bytes) { queue_text(bytes); }
void conn_base::session_write(std::string&& bytes) { queue_text(std::move(bytes)); }

void conn_base::send_file(int fd, std::uint64_t off, std::uint64_t len) {
    if (!output_open() || len == 0) {
        ::close(fd);
        return;
    }
    if (queued_bytes_ == 0) write_progress_ = net::now();
    out_item item;
    item.fd = fd;
    item.off = off;
    item.left = len;
    queue().push_back(std::move(item));
    queue_grew(len);
}

output_stats conn_base::output() const {
    return output_stats{written_, queued_bytes_, last_write_, session_.replies(), session_.reply_status()};
}

// Up to gather_max leading text items are gathered. When they do not fit the fixed array,
// out_->more is allocated once and reused.
std::span<const asio::const_buffer> conn_base::begin_texts_write() {
    write_ = write_state::texts;
    out_queue& q = queue();
    std::size_t count = 0;
    while (count < q.size() && count < gather_max && !q[count].is_file()) ++count;
    asio::const_buffer* room = out_->bufs.data();
    if (count > out_->bufs.size()) {
        if (!out_->more) out_->more = std::make_unique<std::array<asio::const_buffer, gather_max>>();
        room = out_->more->data();
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto& item = q[i];
        room[i] = asio::buffer(item.data.data() + item.sent, item.data.size() - item.sent);
    }
    inflight_ = count;
    return {room, count};
}

out_item& conn_base::begin_file_write() {
    write_ = write_state::file;
    inflight_ = 1;
    return queue().front();
}

void conn_base::on_written(const error_code& ec, std::size_t n) {
    write_ = write_state::idle;
    inflight_ = 0;
    if (is_closed()) return;
    // An error while events are still open counts as the peer ending the connection, and the
    // session closes at once.
    if (ec) {
        note_io_failure(loop::drop::write_failed, ec);
        if (events_open()) ended_by_peer_ = true;
        session_.close_now();
        return service();
    }
    queued_bytes_ -= n;
    written_ += n;
    if (!outbound_) totals().bytes_out += n;
    // Example: unsent items of 10 and 20 bytes with n = 25 leave only the second item, with sent =
    // 15.
    while (n > 0 && !queue_empty() && !out_->queue.front().is_file()) {
        auto& front = out_->queue.front();
        std::size_t rest = front.data.size() - front.sent;
        if (n >= rest) {
            n -= rest;
            out_->queue.pop_front();
        } else {
            front.sent += n;
            n = 0;
        }
    }
    release_output_room();
    output_moved();
}

void conn_base::on_file_written(const error_code& ec, std::size_t n) {
    write_ = write_state::idle;
    inflight_ = 0;
    if (is_closed()) return;
    if (ec) note_io_failure(loop::drop::write_failed, ec);
    // A completion that finds the queue empty has nothing to credit and closes like an error.
    if (ec || queue_empty()) {
        session_.close_now();
        return service();
    }
    auto& front = out_->queue.front();
    front.off += n;
    front.left -= n;
    queued_bytes_ -= n;
    written_ += n;
    if (!outbound_) totals().bytes_out += n;
    if (front.left == 0) {
        ::close(front.fd);
        out_->queue.pop_front();
        drop_file_piece();  // an idle connection keeps no file buffer
        // The output room is released only once the file item is gone, because a partial file
        // keeps the front of the queue.
        release_output_room();
    }
    output_moved();
}

}  // namespace net::detail
