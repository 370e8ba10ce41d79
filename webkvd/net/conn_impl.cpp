/*
 * Runs one HTTP connection over plain TCP or TLS: bytes read into inbuf_ are fed to a request or
 * reply parser, whose head, body and end drive handler events, while send() and send_file() fill
 * an ordered queue of text and file items that the transport writes. service() is the single step
 * that ties these together: it parses buffered input, starts a write, starts a close once output
 * has drained, then starts a read. schedule() arranges for service() to run later: it posts one
 * call, or, while any handler is running, adds the connection to the dirty list that flush_dirty()
 * services. Completions and tick() call service() directly, and finish_close() ends everything
 * once, delivering EV_CLOSE.
 */
#include "webkvd/net/conn_impl.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

namespace net::detail {

namespace http = boost::beast::http;

namespace {
// Sent only after the handler has seen a request head that carries the expect header and announces
// a body, and only if that body was not already refused.
constexpr const char* reply_100 = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view expect_header = "Expect";
constexpr std::string_view expect_continue = "100-continue";

// TLS reads prepare this many bytes each time, whereas plain reads size themselves through
// read_size_.
constexpr std::size_t tls_read_bytes = 16 * 1024;
// Input and body buffers are shrunk back in process_input and finish_message when they are idle
// and their capacity is larger than this.
constexpr std::size_t keep_capacity = 16 * 1024;  // idle input buffers above this are freed
// A TLS file write moves one piece of this size through file_piece_, because the stream has to
// encrypt bytes held in memory.
constexpr std::size_t tls_file_piece_bytes = 256 * 1024;
// A plain file send reads up to this much with each pread before handing it to send().
constexpr std::size_t plain_file_piece_bytes = 64 * 1024;
// Caps what one send_file_piece call moves before it reports progress, so other connections get
// their turn: 16 MiB is 256 pieces of 64 KiB.
constexpr std::size_t file_turn_bytes = 16 * 1024 * 1024;
// How long begin_graceful_close keeps discarding input before its timer calls finish_close.
constexpr auto linger_time = std::chrono::seconds(1);
// Codes 100 to 199 other than 101 are interim replies: head_done delivers no head for them, and
// finish_message delivers no reply for them.
constexpr int informational_min = 100;
constexpr int informational_max = 199;
constexpr int switching_protocols = 101;
}  // namespace

namespace {
// Output queued for other connections while handlers run is written once the
// event that caused it has been handled, not a loop pass later.
int dispatch_depth = 0;
// Connections whose schedule() ran while some handler was running; in_dirty_ keeps each one on the
// list at most once.
std::vector<conn_ptr> dirty;
// Keeps at most one posted flush pending at a time.
bool flush_posted = false;
}  // namespace

// The list is swapped out before it is serviced, so a connection that servicing schedules again
// goes onto a fresh list and is handled by the next pass of the loop. The loop ends only when a
// whole pass adds nothing.
void flush_dirty() {
    flush_posted = false;
    while (!dirty.empty()) {
        std::vector<conn_ptr> now;
        now.swap(dirty);
        for (auto& c : now) c->run_deferred();
    }
}

// in_dirty_ is cleared before service() so that service(), or a handler it runs, can put this
// connection on the list again.
void conn_base::run_deferred() {
    in_dirty_ = false;
    service();
}

// wait_since_ starts at construction, so the head timeout also covers the connect or handshake
// wait, during which waiting_for_head() is true.
conn_base::conn_base(bool tls, bool outbound) : tls_(tls), outbound_(outbound), wait_since_(clock::now()) {}

// finish_close closes queued file descriptors and clears the queue, so this loop matters only for
// a connection destroyed without being closed.
conn_base::~conn_base() {
    for (auto& item : queue_)
        if (item.fd >= 0) ::close(item.fd);
}

// Only a pointer is kept, so the socket has to outlive this object; the three endpoint accessors
// below read through it.
void conn_base::set_endpoints(const tcp::socket& s) { socket_ = &s; }

// With no socket, or when the endpoint query fails, the result is an empty string; the two port
// accessors return 0 in those cases.
std::string conn_base::peer_address() const {
    error_code ec;
    auto remote = socket_ ? socket_->remote_endpoint(ec) : tcp::endpoint();
    return ec ? std::string() : remote.address().to_string();
}

unsigned conn_base::peer_port() const {
    error_code ec;
    auto remote = socket_ ? socket_->remote_endpoint(ec) : tcp::endpoint();
    return ec ? 0 : remote.port();
}

unsigned conn_base::local_port() const {
    error_code ec;
    auto local = socket_ ? socket_->local_endpoint(ec) : tcp::endpoint();
    return ec ? 0 : local.port();
}

// ---- output ---------------------------------------------------------------

void conn_base::send(std::string_view bytes) {
    // close_after_send still accepts output so a closing reply can be queued, while close_now and
    // closed_ drop it. Empty input queues nothing.
    if (closed_ || close_now_ || bytes.empty()) return;
    // For an outbound connection, the first send on an idle connection starts waiting for a reply
    // and restarts the head timer, and later sends made outside a reply body restart it too.
    if (outbound_ && !awaiting_reply_ && phase_ == phase::idle) {
        awaiting_reply_ = true;
        wait_since_ = clock::now();
    } else if (outbound_ && phase_ != phase::body) {
        wait_since_ = clock::now();
    }
    // The stall timer that tick() checks starts when the queue goes from empty to non-empty, so an
    // old write time is never counted against new output.
    if (queued_bytes_ == 0) write_progress_ = clock::now();
    // Small pieces are joined so that one write carries a whole reply head.
    if (!queue_.empty() && queue_.back().fd < 0 && queue_.back().sent == 0 &&
        queue_.back().data.size() + bytes.size() <= plain_read_min && queue_.size() > inflight_)
        queue_.back().data.append(bytes);
    else
        queue_.push_back(out_item{std::string(bytes)});
    // The join above skips the back item when it belongs to the write in flight (queue_.size() <=
    // inflight_), because appending could move bytes that a pending buffer points into.
    queued_bytes_ += bytes.size();
    // Once armed, above_high_ makes a later write completion deliver EV_DRAIN when the queue falls
    // below drain_mark.
    if (queued_bytes_ > high_mark) above_high_ = true;
    schedule();
}

// The fd is owned from here on: it is closed here when the file is refused, in on_file_written
// once fully sent, or in finish_close or the destructor.
void conn_base::send_file(int fd, std::uint64_t off, std::uint64_t len) {
    if (closed_ || close_now_ || len == 0) {
        ::close(fd);
        return;
    }
    if (queued_bytes_ == 0) write_progress_ = clock::now();
    out_item item;
    item.fd = fd;
    item.off = off;
    item.left = len;
    queue_.push_back(std::move(item));
    queued_bytes_ += len;
    if (queued_bytes_ > high_mark) above_high_ = true;
    schedule();
}

// Collects the leading text items, stopping at the first file item or when out_bufs_ is full. Each
// buffer starts at item.sent, so a partly written item resumes where it stopped, and inflight_
// marks the items that send() must not append to.
std::span<const asio::const_buffer> conn_base::gather() {
    std::size_t count = 0;
    for (auto& item : queue_) {
        if (item.fd >= 0 || count == out_bufs_.size()) break;
        out_bufs_[count++] = asio::buffer(item.data.data() + item.sent, item.data.size() - item.sent);
    }
    inflight_ = count;
    return {out_bufs_.data(), count};
}

// Example: with unsent items of 10 and 20 bytes and n = 25, the first item is popped (n becomes
// 15) and the second keeps sent = 15.
void conn_base::on_written(const error_code& ec, std::size_t n) {
    writing_ = false;
    inflight_ = 0;
    if (closed_) return;
    // A write error drops the remaining output, because service() sees close_now_ and calls
    // finish_close.
    if (ec) {
        close_now_ = true;
        service();
        return;
    }
    queued_bytes_ -= n;
    while (n > 0 && !queue_.empty() && queue_.front().fd < 0) {
        auto& front = queue_.front();
        std::size_t rest = front.data.size() - front.sent;
        if (n >= rest) {
            n -= rest;
            queue_.pop_front();
        } else {
            front.sent += n;
            n = 0;
        }
    }
    write_progress_ = clock::now();
    if (above_high_ && queued_bytes_ < drain_mark) {
        above_high_ = false;
        deliver(EV_DRAIN, nullptr);
    }
    service();
    // A handler run by EV_DRAIN or by service() may have queued output on other connections, and
    // that output is written now instead of waiting for the posted flush.
    flush_dirty();
}

void conn_base::on_file_written(const error_code& ec, std::size_t n) {
    writing_ = false;
    inflight_ = 0;
    if (closed_) return;
    // A completion that finds the queue empty has no item to credit, so it is treated like an
    // error.
    if (ec || queue_.empty()) {
        close_now_ = true;
        service();
        return;
    }
    auto& front = queue_.front();
    front.off += n;
    front.left -= n;
    queued_bytes_ -= n;
    if (front.left == 0) {
        ::close(front.fd);
        queue_.pop_front();
        // Swapping with an empty string releases the capacity, which clear() would keep.
        std::string().swap(file_piece_);  // an idle connection keeps no file buffer
    }
    write_progress_ = clock::now();
    if (above_high_ && queued_bytes_ < drain_mark) {
        above_high_ = false;
        deliver(EV_DRAIN, nullptr);
    }
    service();
    flush_dirty();
}

// ---- close modes ------------------------------------------------------------

void conn_base::close_after_send() {
    // Stops events and new input but lets the queued output finish; service() starts the graceful
    // close once the queue is empty.
    if (closed_) return;
    send_close_ = true;
    events_stopped_ = true;
    schedule();
}

// The next service() calls finish_close, dropping whatever is still queued.
void conn_base::close_now() {
    if (closed_) return;
    close_now_ = true;
    events_stopped_ = true;
    schedule();
}

// Half-closes our side, then reads and drops what the peer still sends until its end of stream or
// the timer. A plain connection skips this when the peer already ended or nothing is unread; TLS
// does not, because its shutdown completion calls finish_close.
void conn_base::begin_graceful_close() {
    if (peer_eof_ || (!tls_ && nothing_unread())) {  // nothing to linger for
        finish_close();
        return;
    }
    shutdown_started_ = true;
    discarding_ = true;
    // Drops what is buffered now; discarding_ makes on_read drop every later read.
    inbuf_.consume(inbuf_.size());
    linger_.emplace(io());
    linger_->expires_after(linger_time);
    // The cancel in finish_close completes this wait with an error, so only a real expiry closes.
    linger_->async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->finish_close();
    });
    do_shutdown();
}

// closed_ makes a second call do nothing. Because events_stopped_ is already set, EV_CLOSE goes to
// the handler directly instead of through deliver().
void conn_base::finish_close() {
    if (closed_) return;
    closed_ = true;
    events_stopped_ = true;
    if (linger_) linger_->cancel();
    close_socket();
    for (auto& item : queue_)
        if (item.fd >= 0) ::close(item.fd);
    queue_.clear();
    queued_bytes_ = 0;
    // The local copy keeps this object alive while the handler runs and through the registry erase
    // below.
    auto self = shared_from_this();  // the registry may hold the last reference
    if (handler) handler(*this, EV_CLOSE, nullptr);
    handler = nullptr;
    user_data = nullptr;
    if (registered) {
        registered = false;
        connections().erase(reg_it);
    }
}

// ---- input control ----------------------------------------------------------

void conn_base::stream_body() { streaming_ = true; }

// Repeated values are ignored. Resuming restarts the head timer, so time spent paused is not
// counted as a stalled head.
void conn_base::pause_reading(bool paused) {
    if (read_paused_ == paused) return;
    read_paused_ = paused;
    if (!paused) wait_since_ = clock::now();
    schedule();
}

// A hold lets the message in progress finish but keeps process_input from starting the next one.
void conn_base::hold(bool held) {
    if (held_ == held) return;
    held_ = held;
    if (!held) wait_since_ = clock::now();
    schedule();
}

// ---- events -------------------------------------------------------------------

void conn_base::deliver(int ev, void* data) {
    // dispatching_ turns this connection's own schedule() calls into nothing during its handler,
    // because the caller runs service() afterwards. The global dispatch_depth sends other
    // connections' schedule() calls to the dirty list.
    if (closed_ || !handler) return;
    if (events_stopped_ && ev != EV_CLOSE) return;
    // Whoever delivers an event runs service() afterwards, so output
    // queued by this connection's own handler needs no posted call.
    ++dispatching_;
    ++dispatch_depth;
    handler(*this, ev, data);
    --dispatch_depth;
    --dispatching_;
}

// Output queued before the connection was ready is written by this first service().
void conn_base::connected() {
    connected_ = true;
    wait_since_ = clock::now();
    service();
}

// Either nothing is done (a service is already posted, the connection is closed, or it is inside
// its own handler), the connection joins the dirty list (some other handler is running), or one
// service() is posted.
void conn_base::schedule() {
    if (service_posted_ || closed_ || dispatching_ > 0) return;
    if (dispatch_depth > 0) {
        if (in_dirty_) return;
        in_dirty_ = true;
        dirty.push_back(shared_from_this());
        if (!flush_posted) {  // in case no completion flushes before the loop goes on
            flush_posted = true;
            asio::post(io(), [] { flush_dirty(); });
        }
        return;
    }
    service_posted_ = true;
    asio::post(io(), [self = shared_from_this()] {
        self->service_posted_ = false;
        self->service();
    });
}

// The order matters: handle a pending abort, parse buffered input, check again because handlers
// may close, start a write, close once the output has drained, and read last so that no read is
// started on a connection about to close.
void conn_base::service() {
    if (closed_) return;
    if (close_now_) {
        finish_close();
        return;
    }
    if (!connected_) return;
    if (!events_stopped_ && !read_paused_ && inbuf_.size() > 0 && (phase_ != phase::idle || !held_))
        process_input();
    if (closed_) return;
    if (close_now_) {
        finish_close();
        return;
    }
    if (!writing_ && !queue_.empty()) do_write();
    // When the peer has ended and no close was asked for, nothing more can arrive or be answered,
    // so the connection closes at once instead of lingering.
    if (!writing_ && queue_.empty() && (send_close_ || peer_eof_) && !shutdown_started_) {
        if (peer_eof_ && !send_close_) {
            finish_close();
            return;
        }
        begin_graceful_close();
    }
    if (closed_ || reading_ || peer_eof_) return;
    // A TLS shutdown reads the peer's close_notify itself.
    if (tls_ && shutdown_started_) return;
    // While a closing reply drains nothing is read: what the peer sends meanwhile
    // waits in the kernel and is discarded by the lingering close.
    bool want = discarding_ || (!send_close_ && !read_paused_ && !(held_ && inbuf_.size() >= max_head_bytes));
    // Holding stops reading once max_head_bytes are buffered, which bounds how much input a held
    // connection keeps.
    if (want) do_read();
}

// Any read error, including the peer's end of stream, is handled as end of input by on_eof.
void conn_base::on_read(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
        on_eof();
        return;
    }
    inbuf_.commit(n);
    if (discarding_ || send_close_) {
        inbuf_.consume(inbuf_.size());
    } else {
        // During a body each read restarts the head timer, so the timeout limits a gap between
        // reads and not the length of the whole body.
        if (phase_ == phase::body) wait_since_ = clock::now();
        if (!events_stopped_ && !read_paused_ && (phase_ != phase::idle || !held_)) process_input();
    }
    service();
    flush_dirty();
}

// While lingering, the end of stream completes the close. An outbound reply whose body runs until
// the connection ends is completed by put_eof.
void conn_base::on_eof() {
    peer_eof_ = true;
    if (discarding_) {
        finish_close();
        return;
    }
    if (reply_parser_ && phase_ == phase::body && !events_stopped_) {
        error_code ec;
        reply_parser_->put_eof(ec);
        if (!ec && reply_parser_->is_done()) finish_message();
    }
    service();
}

bool conn_base::complete_messages_only() const { return phase_ == phase::idle; }

// True between messages once one has been handled (or while held) with nothing buffered. A fresh
// connection is not quiet, so its first read goes straight into a buffer.
bool conn_base::quiet() const {
    return inbuf_.size() == 0 && (held_ || (phase_ == phase::idle && messages_ > 0));
}

// Decides whether the head timeout applies: never when held, closing or closed; for outbound until
// connected and then while a reply head is awaited; for inbound everywhere except a paused body.
bool conn_base::waiting_for_head() const {
    if (held_ || send_close_ || closed_) return false;
    if (outbound_) {
        if (!connected_) return true;
        return awaiting_reply_ && phase_ != phase::body;
    }
    if (phase_ == phase::body) return !read_paused_;
    return true;
}

// Both limits use head_timeout_s. Example: with 30, output that has stood unwritten for 31 seconds
// ends the connection with an abortive close.
void conn_base::tick(clock::time_point now) {
    if (closed_) return;
    deliver(EV_POLL, nullptr);
    service();
    if (closed_ || close_now_) return;
    auto limit = std::chrono::seconds(loop::settings().head_timeout_s);
    if (waiting_for_head() && now - wait_since_ > limit) close_now();
    // A peer that stops reading must not hold its output (and what feeds it) forever.
    if (queued_bytes_ > 0 && now - write_progress_ > limit) {
        abortive_ = true;  // what the kernel still holds for it is dropped too
        close_now();
    }
}

// ---- parsing ---------------------------------------------------------------------

void conn_base::begin_message() {
    // Resets the per-message state and builds a parser of the kind this side reads;
    // bodyless_reply_ tells the reply parser that no body follows.
    phase_ = phase::head;
    streaming_ = false;
    body_over_limit_ = false;
    expect_continue_ = false;
    body_.clear();
    if (!outbound_) {
        wait_since_ = clock::now();
        request_parser_.emplace(static_cast<body_sink&>(*this));
    } else {
        reply_parser_.emplace(static_cast<body_sink&>(*this));
        if (bodyless_reply_) reply_parser_->skip(true);
    }
}

template <class Parser>
bool conn_base::run_parser(Parser& p) {
    error_code ec;
    auto data = inbuf_.data();
    std::size_t used = p.put(data, ec);
    inbuf_.consume(used);
    if (ec == http::error::need_more) return false;
    if (ec) {
        protocol_error(ec);
        return false;
    }
    if (phase_ == phase::head && p.is_header_done()) {
        head_done();
        // head_done may have closed or stopped the connection, so the phase moves to body only if
        // the connection is still open.
        if (closed_ || events_stopped_ || close_now_) return false;
        phase_ = phase::body;
    }
    if (p.is_done()) {
        finish_message();
        return true;
    }
    if (body_over_limit_) {
        send(loop::replies().payload_too_large);
        close_after_send();
        return false;
    }
    return used > 0;
}

// Each pass starts a message when idle and not held, then parses. The loop stops on a close, a
// stop, a pause, a hold between messages, an empty buffer, or a parser pass that made no progress.
void conn_base::process_input() {
    while (!closed_ && !events_stopped_ && !read_paused_) {
        if (phase_ == phase::idle) {
            if (held_ || inbuf_.size() == 0) break;
            begin_message();
        }
        if (inbuf_.size() == 0) break;
        bool more = outbound_ ? run_parser(*reply_parser_) : run_parser(*request_parser_);
        if (!more) break;
    }
    if (phase_ == phase::idle && inbuf_.size() == 0 && inbuf_.capacity() > keep_capacity) inbuf_.shrink_to_fit();
}

// An outbound reply head is copied into msg_, and interim heads return without an event. For an
// inbound request, the expectation counts only when a body is announced.
void conn_base::head_done() {
    if (outbound_) {
        reply_parser_->fill(msg_);
        // Interim replies are not the answer; the real head follows.
        if (msg_.resp_code >= informational_min && msg_.resp_code <= informational_max &&
            msg_.resp_code != switching_protocols)
            return;
        bodyless_reply_ = false;
    } else {
        request_parser_->fill(msg_);
        const http_header* expect = msg_.header(expect_header);
        expect_continue_ = expect && iequals(expect->value, expect_continue) &&
                           (msg_.chunked || msg_.content_length > 0);
    }
    deliver(EV_HTTP_HEAD, &msg_);
    if (closed_ || events_stopped_ || close_now_) return;
    // The handler may have called stream_body; when it has not, a declared length over
    // max_local_body_bytes is refused before any body is buffered.
    if (!streaming_ && msg_.content_length > static_cast<std::int64_t>(max_local_body_bytes)) {
        send(loop::replies().payload_too_large);
        close_after_send();
        return;
    }
    if (expect_continue_) send(reply_100);
}

// A piece that would push the buffered body past the limit is dropped and flagged; run_parser then
// answers with payload_too_large.
void conn_base::on_body_piece(std::string_view piece) {
    if (events_stopped_ || piece.empty()) return;
    if (streaming_) {
        deliver(EV_HTTP_BODY, &piece);
        return;
    }
    if (body_.size() + piece.size() > max_local_body_bytes) {
        body_over_limit_ = true;
        return;
    }
    body_.append(piece);
}

void conn_base::finish_message() {
    ++messages_;
    // An interim reply leaves awaiting_reply_ set, because the real reply is still to come.
    bool interim = outbound_ && msg_.resp_code >= informational_min &&
                   msg_.resp_code <= informational_max && msg_.resp_code != switching_protocols;
    phase_ = phase::idle;
    if (!interim) {
        if (streaming_) {
            deliver(EV_HTTP_END, &msg_);
        } else {
            msg_.body = body_;
            deliver(outbound_ ? EV_HTTP_REPLY : EV_HTTP_REQUEST, &msg_);
        }
        if (outbound_) awaiting_reply_ = false;
    }
    streaming_ = false;
    request_parser_.reset();
    reply_parser_.reset();
    msg_.headers.clear();
    msg_.headers.shrink_to_fit();  // a quiet connection keeps no header table
    body_.clear();
    if (body_.capacity() > keep_capacity) body_.shrink_to_fit();
    wait_since_ = clock::now();
}

// An outbound connection just aborts, while an inbound one answers with a reply chosen by parser
// error (bad_request by default) and then closes after sending it.
void conn_base::protocol_error(const error_code& ec) {
    if (outbound_) {
        close_now();
        return;
    }
    const auto& r = loop::replies();
    const std::string* reply = &r.bad_request;
    if (ec == http::error::header_limit)
        reply = &r.header_too_large;
    else if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
             ec == http::error::multiple_content_length)
        reply = &r.framing_failed;
    else if (ec == http::error::body_limit)
        reply = &r.payload_too_large;
    send(*reply);
    close_after_send();
}

// ---- plain transport -----------------------------------------------------------------

void plain_conn::do_read() {
    // A quiet connection waits for readability without holding a buffer, then reads without
    // blocking; a would-block result clears reading_ and lets service() start the wait again.
    reading_ = true;
    if (!quiet()) {
        read_now();
        return;
    }
    // Nothing buffered and nothing expected soon (an idle keep-alive
    // connection, a browser waiting for its script): wait without holding a
    // buffer, so that many such connections cost little memory.
    inbuf_.shrink_to_fit();
    socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), this](const error_code& ec) {
        if (closed_) return;
        if (ec) {
            on_read(ec, 0);
            return;
        }
        error_code rec;
        std::size_t n = socket.read_some(inbuf_.prepare(read_size_), rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again) {
            reading_ = false;
            service();
            return;
        }
        on_read(rec, n);
    });
}

// Example: a read that fills all it asked for makes the next read ask for read_max, and a short
// read drops back to plain_read_min.
void plain_conn::read_now() {
    std::size_t want = read_size_;
    socket.async_read_some(inbuf_.prepare(want), [self = shared_from_this(), this, want](const error_code& ec,
                                                                                        std::size_t n) {
        // Large transfers get larger reads; a quiet connection keeps a small buffer.
        read_size_ = n == want ? read_max : plain_read_min;
        on_read(ec, n);
    });
}

void plain_conn::do_write() {
    writing_ = true;
    if (queue_.front().fd >= 0) {
        inflight_ = 1;
        send_file_piece();
        return;
    }
    asio::async_write(socket, gather(),
                      [self = shared_from_this(), this](const error_code& ec, std::size_t n) { on_written(ec, n); });
}

// Sends file bytes while the socket takes them (up to a turn's worth, so
// other connections get theirs), and waits for room only when it is full.
// Plain reads and sends: on loopback and on small devices they move file
// bytes faster than sendfile(2) does.
void plain_conn::send_file_piece() {
    // After a partial send, off advances only by what send took, so the next pread reads the
    // unsent rest again. Example: 64 KiB read and 40 KiB sent means the next pread starts 40 KiB
    // further on.
    auto& front = queue_.front();
    off_t off = static_cast<off_t>(front.off);
    std::uint64_t left = front.left;
    std::size_t total = 0;
    if (file_piece_.size() != plain_file_piece_bytes) file_piece_.resize(plain_file_piece_bytes);
    while (left > 0 && total < file_turn_bytes) {
        std::size_t want = left < plain_file_piece_bytes ? static_cast<std::size_t>(left) : plain_file_piece_bytes;
        ssize_t got = ::pread(front.fd, file_piece_.data(), want, off);
        if (got <= 0) {  // read error, or the file shrank under us
            on_file_written(asio::error::broken_pipe, 0);
            return;
        }
        ssize_t n = ::send(socket.native_handle(), file_piece_.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
        if (n > 0) {
            off += n;
            total += static_cast<std::size_t>(n);
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        on_file_written(asio::error::broken_pipe, 0);
        return;
    }
    // Progress is reported through on_file_written, whose service() call starts the next write for
    // what is left; the wait for writability happens only when nothing could be sent.
    if (total > 0) {
        on_file_written({}, total);
        return;
    }
    socket.async_wait(tcp::socket::wait_write, [self = shared_from_this(), this](const error_code& ec) {
        if (closed_) return;
        if (ec) {
            on_file_written(ec, 0);
            return;
        }
        send_file_piece();
    });
}

// Nothing is unread only between messages, with no bytes buffered and none waiting in the kernel.
bool plain_conn::nothing_unread() {
    if (inbuf_.size() > 0 || !complete_messages_only()) return false;
    error_code ec;
    return socket.available(ec) == 0 && !ec;
}

// After the shutdown, service() keeps reading and discarding until the end of stream or the linger
// timer.
void plain_conn::do_shutdown() {
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    service();
}

// A linger time of zero makes the close reset the connection and drop data still held in the
// kernel.
void plain_conn::close_socket() {
    error_code ec;
    if (abortive_) socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

// ---- TLS transport ---------------------------------------------------------------------

void tls_conn::handshake() {
    // A failed handshake closes at once; finish_close delivers EV_CLOSE only if a handler is set.
    stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this(), this](const error_code& ec) {
        if (closed_) return;
        if (ec) {
            finish_close();
            return;
        }
        connected();
    });
}

void tls_conn::do_read() {
    reading_ = true;
    stream.async_read_some(inbuf_.prepare(tls_read_bytes),
                           [self = shared_from_this(), this](const error_code& ec, std::size_t n) { on_read(ec, n); });
}

// TLS sends one file piece per write: pread fills file_piece_, and the completion credits what was
// written.
void tls_conn::do_write() {
    writing_ = true;
    auto& front = queue_.front();
    if (front.fd >= 0) {
        inflight_ = 1;
        std::size_t want = front.left < tls_file_piece_bytes ? static_cast<std::size_t>(front.left) : tls_file_piece_bytes;
        file_piece_.resize(want);
        ssize_t n = ::pread(front.fd, file_piece_.data(), want, static_cast<off_t>(front.off));
        if (n <= 0) {
            writing_ = false;
            on_file_written(asio::error::broken_pipe, 0);
            return;
        }
        file_piece_.resize(static_cast<std::size_t>(n));
        asio::async_write(stream, asio::buffer(file_piece_),
                          [self = shared_from_this(), this](const error_code& ec, std::size_t written) {
                              on_file_written(ec, written);
                          });
        return;
    }
    asio::async_write(stream, gather(),
                      [self = shared_from_this(), this](const error_code& ec, std::size_t n) { on_written(ec, n); });
}

// Whatever the result, the close finishes here. service() starts no read during a TLS shutdown,
// because async_shutdown reads the peer's close_notify itself.
void tls_conn::do_shutdown() {
    stream.async_shutdown([self = shared_from_this(), this](const error_code&) { finish_close(); });
}

void tls_conn::close_socket() {
    error_code ec;
    if (abortive_) stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
    stream.lowest_layer().close(ec);
}

}  // namespace net::detail
