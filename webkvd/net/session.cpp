// HTTP without a socket: framing, the request and reply parsers,
// 100-continue and admission, buffered and streamed bodies, the replies sent
// when a request cannot be taken, the waits of the head time-out, the close
// modes, and the replies as they go out (recorded, shaped for the client).
#include "webkvd/net/session.hpp"

#include <boost/beast/http/error.hpp>

#include <cstring>

namespace net::detail {

namespace http = boost::beast::http;

namespace {
constexpr std::string_view reply_100 = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr int continue_status = 100;
constexpr std::string_view expect_header = "Expect";
constexpr std::string_view expect_continue = "100-continue";
constexpr std::size_t keep_capacity = 16 * 1024;  // idle input buffers above this are freed
constexpr std::string_view http_1_0 = "HTTP/1.0";
constexpr std::string_view head_method = "HEAD";
}  // namespace

session::session(session_host& host, bool outbound) : host_(host), outbound_(outbound), wait_since_(net::now()) {}

// ---- life ---------------------------------------------------------------------------

void session::set_life(enum life l) {
    life_ = l;
    host_.session_life_changed();
}

void session::connected() {
    if (life_ == life::connecting)
        life_ = life::open;
    else if (life_ == life::connecting_to_close)
        life_ = life::closing_after_send;
    restart_wait();
}

void session::close_after_send() {
    if (life_ == life::connecting)
        set_life(life::connecting_to_close);
    else if (life_ == life::open)
        set_life(life::closing_after_send);
}

void session::close_now() {
    if (life_ == life::closed || life_ == life::resetting) return;
    set_life(life::closing_now);
}

// What the kernel still holds for the peer is dropped too.
void session::reset() {
    if (life_ == life::closed) return;
    set_life(life::resetting);
}

void session::linger() {
    life_ = life::shut_down;
    drop_input();
}

void session::closed() {
    life_ = life::closed;
    drop_body();
}

// ---- the owner's controls -------------------------------------------------------

void session::pause_reading(bool paused) {
    if (read_paused_ == paused) return;
    read_paused_ = paused;
    if (!paused) wait_since_ = net::now();
    host_.session_wake();
}

void session::hold(bool held) {
    if (held_ == held) return;
    held_ = held;
    if (!held) wait_since_ = net::now();
    host_.session_wake();
}

void session::defer_admission() {
    if (!outbound_ && phase_ == phase::head) admission_deferred_ = true;
}

void session::admit() {
    if (!admission_deferred_) return;
    admission_deferred_ = false;
    if (phase_ == phase::body && open()) {
        admit_body();
        host_.session_wake();  // the body may be read now
    }
}

void session::start_tunnel() {
    if (tunnel_ || phase_ != phase::idle) return;
    tunnel_ = true;
    awaiting_reply_ = false;
    wait_since_ = net::now();
    host_.session_wake();  // bytes read past the last message go on now
}

// An outbound connection waits for its reply from the time its request went out.
void session::request_sent() {
    if (tunnel_ || phase_ == phase::body) return;
    if (phase_ == phase::idle && !awaiting_reply_) awaiting_reply_ = true;
    wait_since_ = net::now();
}

// ---- input ------------------------------------------------------------------------

// Events flow, reading is not paused, and a held session starts no new message.
bool session::may_parse() const {
    if (tunnel_) return open() && !read_paused_;
    return open() && !read_paused_ && (phase_ != phase::idle || !held_) && !body_waits();
}

bool session::quiet() const {
    if (tunnel_) return inbuf_.size() == 0;
    return inbuf_.size() == 0 && (held_ || (phase_ == phase::idle && messages_ > 0));
}

void session::received(std::size_t n) {
    inbuf_.commit(n);
    if (!open()) return drop_input();  // closing: input is dropped
    if (tunnel_) wait_since_ = net::now();
    if (phase_ == phase::body && !body_has_deadline()) wait_since_ = net::now();
    if (may_parse()) run();
}

void session::feed(std::string_view bytes) {
    if (!bytes.empty()) {
        auto room = inbuf_.prepare(bytes.size());
        std::memcpy(room.data(), bytes.data(), bytes.size());
    }
    received(bytes.size());
}

void session::peer_eof() {
    // A reply without length ends with the close.
    if (reading_ && reading_->reply_parser && phase_ == phase::body && open()) {
        boost::beast::error_code ec;
        reading_->reply_parser->put_eof(ec);
        if (!ec && reading_->reply_parser->is_done()) finish_message();
    }
}

void session::run() {
    while (may_parse()) {
        if (tunnel_) {
            hand_on_tunnel_bytes();
            break;
        }
        if (phase_ == phase::idle) {
            if (inbuf_.size() == 0) break;
            begin_message();
        }
        if (inbuf_.size() == 0) break;
        bool more = outbound_ ? run_parser(*reading_->reply_parser) : run_parser(*reading_->request_parser);
        if (!more) break;
    }
    if (phase_ == phase::idle && inbuf_.size() == 0 && inbuf_.capacity() > keep_capacity) inbuf_.shrink_to_fit();
}

// Everything buffered goes on in one piece; the handler's flow control
// (pause_reading) stops the reading that would follow.
void session::hand_on_tunnel_bytes() {
    if (inbuf_.size() == 0) return;
    auto data = inbuf_.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    host_.session_event(EV_TUNNEL_DATA, &bytes);
    inbuf_.consume(bytes.size());
}

// ---- framing ----------------------------------------------------------------------

void session::begin_message() {
    phase_ = phase::head;
    body_mode_ = body_mode::buffered;
    reading_ = std::make_unique<message_in>();
    if (!outbound_) {
        wait_since_ = net::now();
        reading_->request_parser.emplace(static_cast<body_sink&>(*this));
    } else {
        reading_->reply_parser.emplace(static_cast<body_sink&>(*this));
        if (bodyless_reply_) reading_->reply_parser->skip(true);
    }
}

template <class Parser>
bool session::run_parser(Parser& p) {
    boost::beast::error_code ec;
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
        if (!open()) return false;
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
bool session::interim_reply() const {
    return outbound_ && reading_ && interim_status(reading_->msg.resp_code);
}

void session::head_done() {
    expect_100_ = false;
    admission_deferred_ = false;
    http_message& msg = reading_->msg;
    if (outbound_) {
        reading_->reply_parser->fill(msg);
        if (interim_reply()) return;
        bodyless_reply_ = false;
    } else {
        reading_->request_parser->fill(msg);
        // Its reply is due, shaped for what the request was.
        reply_due_ = true;
        reply_for_ = reply_request{loop::settings().hsts_max_age, msg.proto == http_1_0, msg.method == head_method};
        unchunking_ = false;
        const http_header* expect = msg.header(expect_header);
        expect_100_ = expect && iequals(expect->value, expect_continue) && (msg.chunked || msg.content_length > 0);
    }
    host_.session_event(EV_HTTP_HEAD, &msg);
    if (!open()) return;
    if (body_mode_ != body_mode::streamed && msg.content_length > static_cast<std::int64_t>(max_local_body_bytes))
        return refuse_body();
    if (!admission_deferred_) admit_body();
}

// The request has passed every check: its body may take its part of the
// budget, and a client that waits for "100 Continue" gets it.
void session::admit_body() {
    if (body_has_deadline()) {
        // A body whose length is known is refused before it is read when the
        // budget cannot hold it; its buffer is taken whole at once.
        body_reservation& reserved = reading_->body_reserved;
        reserved.bind(budget_key_ ? std::optional(*budget_key_) : std::nullopt, host_peer_);
        if (const std::int64_t content_length = reading_->msg.content_length; content_length > 0) {
            auto length = static_cast<std::size_t>(content_length);
            if (!reserved.grow_to(length)) return refuse_over_budget();
            reading_->body.reserve(length);
        }
        wait_since_ = net::now();  // the body's time-out runs from the admission
    }
    rate_.restart(net::now());
    if (expect_100_) send_head(continue_status, reply_100);
    expect_100_ = false;
}

// A body buffered for a local request holds memory, so it must arrive whole
// within the head time-out however it trickles in.  Streamed bodies are
// bounded by their flow control instead, and time out only when they stall.
bool session::body_has_deadline() const { return !outbound_ && body_mode_ != body_mode::streamed; }

void session::on_body_piece(std::string_view piece) {
    if (!open() || piece.empty()) return;
    if (body_mode_ == body_mode::streamed) {
        rate_.add(piece.size());
        host_.session_event(EV_HTTP_BODY, &piece);
        return;
    }
    std::string& body = reading_->body;
    if (body.size() + piece.size() > max_local_body_bytes) {
        body_mode_ = body_mode::over_limit;
        return;
    }
    if (!outbound_ && !reading_->body_reserved.grow_to(body.size() + piece.size())) {
        body_mode_ = body_mode::over_budget;
        return;
    }
    body.append(piece);
}

void session::finish_message() {
    http_message& msg = reading_->msg;
    ++messages_;
    admission_deferred_ = false;
    if (!outbound_) close_announced_ = announces_close(msg);
    phase_ = phase::idle;
    if (!interim_reply()) {
        if (body_mode_ == body_mode::streamed) {
            host_.session_event(EV_HTTP_END, &msg);
        } else {
            msg.body = reading_->body;
            host_.session_event(outbound_ ? EV_HTTP_REPLY : EV_HTTP_REQUEST, &msg);
        }
        if (outbound_) awaiting_reply_ = false;
    }
    body_mode_ = body_mode::buffered;
    reading_.reset();  // a quiet connection keeps no parser, header table or body buffer
    wait_since_ = net::now();
}

// The buffer goes with the message: a refused or cut-off body keeps nothing.
void session::drop_body() {
    if (!reading_) return;
    std::string().swap(reading_->body);
    reading_->body_reserved.release();
}

// ---- refusals -----------------------------------------------------------------------

void session::refuse_body() {
    host_.session_drop(loop::drop::body_too_large, {});
    drop_body();
    own_reply(loop::replies().payload_too_large);
}

// A request's second Transfer-Encoding header is a malformed request (400);
// one that meets a Content-Length keeps the framing reply.
bool session::repeated_transfer_encoding() const {
    return !outbound_ && reading_ && reading_->request_parser && reading_->request_parser->saw_transfer_encoding();
}

void session::refuse_over_budget() {
    host_.session_drop(loop::drop::body_budget, {});
    drop_body();
    own_reply(loop::replies().service_unavailable);
}

void session::protocol_error(const boost::beast::error_code& ec) {
    drop_body();
    if (outbound_) return close_now();
    const auto& r = loop::replies();
    const loop::own_reply* reply = &r.bad_request;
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
    if (host_.session_logs_drops()) host_.session_drop(why, ec.message());
    own_reply(*reply);
}

// ---- time ---------------------------------------------------------------------------

// True while the peer owes us something that the head time-out covers.
bool session::waiting_for_head() const {
    if (held_) return false;
    if (outbound_) return awaiting_reply_ && phase_ != phase::body;
    if (phase_ == phase::body) return body_has_deadline() || !read_paused_;
    return true;
}

// A streamed request body that is being read right now (a held session
// still reads the body of the exchange in progress).
bool session::rate_applies() const {
    return !outbound_ && open() && phase_ == phase::body && body_mode_ == body_mode::streamed &&
           !read_paused_ && !admission_deferred_;
}

std::optional<loop::drop> session::overdue(time_point now, std::chrono::seconds limit, std::size_t min_rate) {
    if (waiting_for_head() && now - wait_since_ > limit)
        return phase_ == phase::idle && inbuf_.size() == 0 ? loop::drop::idle_timeout : loop::drop::request_timeout;
    if (!rate_applies()) {
        rate_.restart(now);
    } else if (rate_.too_slow(now, min_rate, limit)) {
        return loop::drop::body_too_slow;
    }
    return std::nullopt;
}

}  // namespace net::detail
