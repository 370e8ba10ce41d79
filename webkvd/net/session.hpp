// The HTTP side of one connection, without its socket: fed the bytes that
// arrive (and reading net::now() for its waits), it frames messages and tells
// its host what to do: hand an event to the handler, queue these bytes,
// close after sending or now.  Its rules:
//   - one message at a time; pipelined messages wait in the input until the
//     one before is delivered, and a held session starts none;
//   - heads up to max_head_bytes; a buffered body up to max_local_body_bytes
//     and within the body budget, else the own refusal and a close after it;
//   - a streamed body goes out piece by piece with no size limit;
//   - a request body is read (and "100 Continue" sent) only once admitted;
//   - the waits the head time-out measures, and a streamed body's pace.
// The connection (conn.hpp) feeds it from a plain or TLS socket; the unit
// tests and the request fuzzer feed it directly.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webkvd/net/body_budget.hpp"
#include "webkvd/net/body_rate.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/net/http_parser.hpp"

namespace net::detail {

// Where the message being read is.
enum class phase : std::uint8_t { idle, head, body };

// Where the body of the message being read goes.
enum class body_mode : std::uint8_t {
    buffered,     // collected for EV_HTTP_REQUEST / EV_HTTP_REPLY
    streamed,     // handed on as EV_HTTP_BODY pieces
    over_limit,   // buffered, and more than max_local_body_bytes arrived
    over_budget,  // buffered, and the body budget cannot hold what arrived
};

// What a session asks of the connection it runs on.
class session_host {
public:
    // Hands an event to the connection's handler.
    virtual void session_event(int ev, void* data) = 0;
    // Queues bytes the session answers with on its own (100 Continue, refusals).
    virtual void session_send(std::string_view bytes) = 0;
    virtual void session_close_after_send() = 0;
    virtual void session_close_now() = 0;
    // True while the connection is open: input is parsed and events flow.
    virtual bool session_open() const = 0;
    // A refusal or drop, for the log above; asked first whether one is kept,
    // so that nothing is spent on a detail nobody reads.
    virtual bool session_logs_drops() const { return false; }
    virtual void session_drop(loop::drop what, std::string_view detail) { (void)what, (void)detail; }
    // An inbound request head was read: its reply is due.
    virtual void session_request_head(const http_message& m) { (void)m; }
    // Input may be taken again (admitted, no longer held or paused).
    virtual void session_wake() {}

protected:
    ~session_host() = default;
};

class session final : private body_sink {
public:
    session(session_host& host, bool outbound);

    // ---- input ----
    // Transports read into this buffer and then call received().
    boost::beast::flat_buffer& input() { return inbuf_; }
    void received(std::size_t n);
    // The same for bytes at hand (tests, the fuzzer).
    void feed(std::string_view bytes);
    // Parses what may be parsed now.
    void run();
    // The peer closed its sending side: a reply without length ends here.
    void peer_eof();
    // Input is dropped from now on (the connection is closing).
    void drop_input() { inbuf_.consume(inbuf_.size()); }
    // The connection is closed: the body buffer and its budget go.
    void closed() { drop_body(); }

    // ---- the owner's controls (connection.hpp) ----
    void stream_body() { body_mode_ = body_mode::streamed; }
    void pause_reading(bool paused);
    void hold(bool held);
    void expect_bodyless_reply() { bodyless_reply_ = true; }
    void defer_admission();
    // False when a deferred admission found the connection closing.
    void admit();
    void mark_host_peer() { host_peer_ = true; }
    // From now on the input is not HTTP: it is handed on as EV_TUNNEL_DATA.
    void start_tunnel();
    // Whose budget share the buffered bodies take (the peer's address key).
    void bind_budget(std::optional<boost::asio::ip::address> key) { budget_key_ = std::move(key); }
    // Outbound: a request went out, its reply is awaited from now.
    void request_sent();
    // A wait the head time-out measures begins now (connected, output began).
    void restart_wait() { wait_since_ = net::now(); }

    // ---- facts ----
    bool outbound() const { return outbound_; }
    bool tunneling() const { return tunnel_; }
    bool has_unread_input() const { return inbuf_.size() > 0 || phase_ != phase::idle; }
    bool complete_messages_only() const { return phase_ == phase::idle; }
    bool close_announced() const { return close_announced_; }
    bool read_paused() const { return read_paused_; }
    // No input buffered and none expected right away.
    bool quiet() const;
    // Reading from the socket is wanted while open.
    bool wants_read() const { return !read_paused_ && !(held_ && !tunnel_ && inbuf_.size() >= max_head_bytes); }
    // Between two messages of a kept-alive exchange, nothing buffered.
    bool idle_between_messages() const {
        return phase_ == phase::idle && messages_ > 0 && !held_ && !tunnel_ && inbuf_.size() == 0;
    }
    time_point wait_since() const { return wait_since_; }

    // ---- time ----
    // In a tunnel: when bytes last came from the peer (or the tunnel began).
    time_point tunnel_input_since() const { return wait_since_; }
    // The time-out that has run out at now, if any: the head time-out
    // (idle_timeout between messages, request_timeout within one) or a
    // streamed body below min_rate bytes a second over each limit.
    std::optional<loop::drop> overdue(time_point now, std::chrono::seconds limit, std::size_t min_rate);

    // The request or reply being read (valid until it is delivered whole).
    const http_message& message() const { return msg_; }

private:
    session_host& host_;
    const bool outbound_;
    boost::beast::flat_buffer inbuf_;
    phase phase_ = phase::idle;
    body_mode body_mode_ = body_mode::buffered;
    bool read_paused_ = false;     // owner: pause_reading()
    bool held_ = false;            // owner: hold()
    bool awaiting_reply_ = false;  // outbound: a request went out whose reply has not ended
    bool bodyless_reply_ = false;  // outbound: the next reply has no body (the request was HEAD)
    std::uint32_t messages_ = 0;   // messages parsed
    bool close_announced_ = false;     // inbound: the last request announced the close
    bool host_peer_ = false;           // inbound: the peer is the host itself
    bool tunnel_ = false;              // start_tunnel(): the input is raw bytes
    bool admission_deferred_ = false;  // the body waits for admit()
    bool expect_100_ = false;          // the client waits for "100 Continue" before its body
    body_rate rate_;                   // a streamed request body's pace
    time_point wait_since_;            // start of the wait the head time-out measures
    std::optional<boost::asio::ip::address> budget_key_;
    std::optional<http_parser<true>> request_parser_;
    std::optional<http_parser<false>> reply_parser_;
    http_message msg_;
    std::string body_;
    body_reservation body_reserved_;  // what body_ may hold of the body budget

    bool may_parse() const;
    bool waiting_for_head() const;
    bool rate_applies() const;
    bool body_has_deadline() const;
    bool body_waits() const { return phase_ == phase::body && admission_deferred_; }
    bool interim_reply() const;
    void drop_body();
    template <class Parser>
    bool run_parser(Parser& p);
    void begin_message();
    void head_done();
    void admit_body();
    void finish_message();
    void refuse_body();
    void refuse_over_budget();
    void protocol_error(const boost::beast::error_code& ec);
    bool repeated_transfer_encoding() const;
    void on_body_piece(std::string_view piece) override;
    void hand_on_tunnel_bytes();
};

}  // namespace net::detail
