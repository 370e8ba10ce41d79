// HTTP input: reading, message framing, the request and reply parsers,
// 100-continue, buffered and streamed bodies, and the replies sent when a
// request cannot be taken.
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "webkvd/net/conn.hpp"

namespace net::detail {

namespace http = boost::beast::http;

namespace {
constexpr std::string_view reply_100 = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view expect_header = "Expect";
constexpr std::string_view expect_continue = "100-continue";
constexpr std::string_view http_1_0 = "HTTP/1.0";
constexpr std::string_view head_method = "HEAD";
constexpr std::size_t keep_capacity = 16 * 1024;  // idle input buffers above this are freed
constexpr int informational_min = 100;
constexpr int informational_max = 199;
constexpr int switching_protocols = 101;
// A reply head begins "HTTP/1.x NNN": the version's minor digit and a
// space come before the code.
constexpr std::string_view reply_version = "HTTP/1.";
constexpr std::size_t reply_code_at = reply_version.size() + 2;
constexpr std::size_t reply_code_digits = 3;
}  // namespace

// ---- owner's controls ---------------------------------------------------------

void conn_base::stream_body() { body_mode_ = body_mode::streamed; }

void conn_base::pause_reading(bool paused) {
    if (read_paused_ == paused) return;
    read_paused_ = paused;
    if (!paused) wait_since_ = net::now();
    schedule();
}

void conn_base::hold(bool held) {
    if (held_ == held) return;
    held_ = held;
    if (!held) wait_since_ = net::now();
    schedule();
}

// ---- reading --------------------------------------------------------------------

// Events flow, reading is not paused, and a held connection starts no new message.
bool conn_base::may_parse() const {
    return life_ == life::open && !read_paused_ && (phase_ != phase::idle || !held_) && !body_waits();
}

bool conn_base::quiet() const {
    return inbuf_.size() == 0 && (held_ || (phase_ == phase::idle && messages_ > 0));
}

void conn_base::on_read(const error_code& ec, std::size_t n) {
    read_in_flight_ = false;
    if (life_ == life::closed) return;
    if (ec) {
        note_io_failure(loop::drop::read_failed, ec);
        return on_eof();
    }
    inbuf_.commit(n);
    if (life_ != life::open) {  // closing: input is dropped
        inbuf_.consume(inbuf_.size());
    } else {
        if (phase_ == phase::body && !body_has_deadline()) wait_since_ = net::now();
        if (may_parse()) process_input();
    }
    service();
    flush_dirty();
}

// The peer's ordinary close: its end of the stream (with or without a TLS
// close_notify), our own cancel, or a reset of a connection that was closing
// or had no exchange in progress anyway.
bool conn_base::peer_closed(const error_code& ec) const {
    if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated)
        return true;
    bool reset = ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    return reset && (life_ != life::open || (phase_ == phase::idle && inbuf_.size() == 0 && queued_bytes_ == 0));
}

void conn_base::note_io_failure(loop::drop what, const error_code& ec) const {
    if (drop_log_on() && !peer_closed(ec)) log_drop(what, ec.message());
}

void conn_base::on_eof() {
    peer_eof_ = true;
    if (life_ == life::shut_down) return finish_close();
    // A reply without length ends with the close.
    if (reply_parser_ && phase_ == phase::body && life_ == life::open) {
        error_code ec;
        reply_parser_->put_eof(ec);
        if (!ec && reply_parser_->is_done()) finish_message();
    }
    service();
}

// ---- framing ----------------------------------------------------------------------

void conn_base::process_input() {
    while (life_ == life::open && !read_paused_ && !body_waits()) {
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

void conn_base::begin_message() {
    phase_ = phase::head;
    body_mode_ = body_mode::buffered;
    body_.clear();
    if (!outbound_) {
        wait_since_ = net::now();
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
        if (life_ != life::open) return false;
        phase_ = phase::body;
        // A request waiting for admission completes only when it has no body.
        if (admission_deferred_ && !p.is_done()) return false;
    }
    // A refused body is not handed on, even when its last piece completed the message.
    if (body_mode_ == body_mode::over_limit) {
        refuse_body();
        return false;
    }
    if (body_mode_ == body_mode::over_budget) {
        refuse_over_budget();
        return false;
    }
    if (p.is_done()) {
        finish_message();
        return true;
    }
    return used > 0;
}

// Interim replies are not the answer; the real head follows.
bool conn_base::interim_reply() const {
    return outbound_ && msg_.resp_code >= informational_min && msg_.resp_code <= informational_max &&
           msg_.resp_code != switching_protocols;
}

// The first final reply head queued after a request head gives the
// exchange's status code (output()); a 1xx interim head leaves it due.
void conn_base::note_reply_head(std::string_view bytes) {
    reply_due_ = false;
    if (bytes.size() < reply_code_at + reply_code_digits || bytes.substr(0, reply_version.size()) != reply_version ||
        bytes[reply_code_at - 1] != ' ')
        return;
    int code = 0;
    for (char ch : bytes.substr(reply_code_at, reply_code_digits)) {
        if (ch < '0' || ch > '9') return;
        code = code * 10 + (ch - '0');
    }
    if (code >= informational_min && code <= informational_max && code != switching_protocols) {
        reply_due_ = true;
        return;
    }
    reply_status_ = code;
    ++replies_;
}

void conn_base::head_done() {
    expect_100_ = false;
    admission_deferred_ = false;
    if (outbound_) {
        reply_parser_->fill(msg_);
        if (interim_reply()) return;
        bodyless_reply_ = false;
    } else {
        reply_due_ = true;
        request_parser_->fill(msg_);
        reply_for_ = reply_request{loop::settings().hsts_max_age, msg_.proto == http_1_0, msg_.method == head_method};
        unchunking_ = false;
        const http_header* expect = msg_.header(expect_header);
        expect_100_ = expect && iequals(expect->value, expect_continue) && (msg_.chunked || msg_.content_length > 0);
    }
    deliver(EV_HTTP_HEAD, &msg_);
    if (life_ != life::open) return;
    if (body_mode_ != body_mode::streamed && msg_.content_length > static_cast<std::int64_t>(max_local_body_bytes))
        return refuse_body();
    if (!admission_deferred_) admit_body();
}

void conn_base::defer_admission() {
    if (!outbound_ && phase_ == phase::head) admission_deferred_ = true;
}

bool conn_base::admit() {
    if (!admission_deferred_) return events_open();
    admission_deferred_ = false;
    if (phase_ == phase::body && life_ == life::open) {
        admit_body();
        schedule();  // the body may be read now
    }
    return events_open();
}

// The request has passed every check: its body may take its part of the
// budget, and a client that waits for "100 Continue" gets it.
void conn_base::admit_body() {
    if (body_has_deadline()) {
        // A body whose length is known is refused before it is read when the
        // budget cannot hold it; its buffer is taken whole at once.
        body_reserved_.bind(slot_ ? std::optional(slot_->key()) : std::nullopt, host_peer_);
        if (msg_.content_length > 0) {
            auto length = static_cast<std::size_t>(msg_.content_length);
            if (!body_reserved_.grow_to(length)) return refuse_over_budget();
            body_.reserve(length);
        }
        wait_since_ = net::now();  // the body's time-out runs from the admission
    }
    rate_.restart(net::now());
    if (expect_100_) send(reply_100);
    expect_100_ = false;
}

// A body buffered for a local request holds memory, so it must arrive whole
// within the head time-out however it trickles in.  Streamed bodies are
// bounded by their flow control instead, and time out only when they stall.
bool conn_base::body_has_deadline() const { return !outbound_ && body_mode_ != body_mode::streamed; }

void conn_base::on_body_piece(std::string_view piece) {
    if (!events_open() || piece.empty()) return;
    if (body_mode_ == body_mode::streamed) {
        rate_.add(piece.size());
        deliver(EV_HTTP_BODY, &piece);
        return;
    }
    if (body_.size() + piece.size() > max_local_body_bytes) {
        body_mode_ = body_mode::over_limit;
        return;
    }
    if (!outbound_ && !body_reserved_.grow_to(body_.size() + piece.size())) {
        body_mode_ = body_mode::over_budget;
        return;
    }
    body_.append(piece);
}

void conn_base::finish_message() {
    ++messages_;
    admission_deferred_ = false;
    if (!outbound_) close_announced_ = announces_close(msg_);
    phase_ = phase::idle;
    if (!interim_reply()) {
        if (body_mode_ == body_mode::streamed) {
            deliver(EV_HTTP_END, &msg_);
        } else {
            msg_.body = body_;
            deliver(outbound_ ? EV_HTTP_REPLY : EV_HTTP_REQUEST, &msg_);
        }
        if (outbound_) awaiting_reply_ = false;
    }
    body_mode_ = body_mode::buffered;
    request_parser_.reset();
    reply_parser_.reset();
    msg_.headers.clear();
    msg_.headers.shrink_to_fit();  // a quiet connection keeps no header table
    body_.clear();
    if (body_.capacity() > keep_capacity) body_.shrink_to_fit();
    body_reserved_.release();
    wait_since_ = net::now();
}

// The buffer goes with the message: a refused or cut-off body keeps nothing.
void conn_base::drop_body() {
    body_.clear();
    body_.shrink_to_fit();
    body_reserved_.release();
}

// ---- refusals -----------------------------------------------------------------------

void conn_base::refuse_body() {
    log_drop(loop::drop::body_too_large);
    drop_body();
    send(loop::replies().payload_too_large);
    close_after_send();
}

// A request's second Transfer-Encoding header is a malformed request (400);
// one that meets a Content-Length keeps the framing reply.
bool conn_base::repeated_transfer_encoding() const {
    return !outbound_ && request_parser_ && request_parser_->saw_transfer_encoding();
}

void conn_base::refuse_over_budget() {
    log_drop(loop::drop::body_budget);
    drop_body();
    send(loop::replies().service_unavailable);
    close_after_send();
}

void conn_base::protocol_error(const error_code& ec) {
    drop_body();
    if (outbound_) return close_now();
    const auto& r = loop::replies();
    const std::string* reply = &r.bad_request;
    loop::drop why = loop::drop::bad_request;
    if (ec == http::error::header_limit) {
        reply = &r.header_too_large;
        why = loop::drop::head_too_large;
    } else if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
               (ec == http::error::bad_transfer_encoding && !repeated_transfer_encoding())) {
        reply = &r.framing_failed;
        why = loop::drop::framing;
    } else if (ec == http::error::body_limit) {
        reply = &r.payload_too_large;
        why = loop::drop::body_too_large;
    }
    if (drop_log_on()) log_drop(why, ec.message());
    send(*reply);
    close_after_send();
}

}  // namespace net::detail
