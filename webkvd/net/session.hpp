// The HTTP side of one connection, without its socket: fed the bytes that
// arrive and those the handlers send (and reading net::now() for its waits),
// it frames messages and tells its host what to do: hand an event to the
// handler, write these bytes, close now or once the output is written, linger,
// read or not.  Its rules:
//   - one message at a time; pipelined messages wait in the input until the
//     one before is delivered, and a held session starts none;
//   - heads up to max_head_bytes; a buffered body up to max_local_body_bytes
//     and within the body budget, else the own refusal and a close after it;
//   - a streamed body goes out piece by piece with no size limit;
//   - a request body is read (and "100 Continue" sent) only once admitted;
//   - the waits the head time-out measures, and a streamed body's pace;
//   - the close modes (after send, now, reset) and the lingering close;
//   - the first final reply head after a request head is the exchange's
//     reply: its status is recorded as it is queued;
//   - replies shaped for the client: Strict-Transport-Security on TLS, and
//     for an HTTP/1.0 client a chunked reply unwrapped and framed by the close.
// Input, life and time are in session.cpp, output in session_output.cpp.
// The connection (conn.hpp) feeds it from a plain or TLS socket; the unit
// tests and the request fuzzer feed it directly.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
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

inline constexpr int informational_min = 100;
inline constexpr int informational_max = 199;
inline constexpr int switching_protocols = 101;
// An interim status: the real reply follows it.  101 is final, the
// connection stops speaking HTTP after it.
constexpr bool interim_status(int code) {
    return code >= informational_min && code <= informational_max && code != switching_protocols;
}

// ---- replies shaped for the client (session_output.cpp) ----
// What the session changes in the replies that the modules above write, so
// that every writer (local routes, programs, the proxy) gets it:
//   - on TLS connections, the Strict-Transport-Security header when the
//     operator asks for it;
//   - for an HTTP/1.0 client, which knows no chunked coding, a chunked reply
//     goes out framed by the close instead: without Transfer-Encoding, with
//     "Connection: close", its chunks unwrapped.
inline constexpr std::string_view head_end = "\r\n\r\n";

struct reply_request {
    std::int64_t hsts_max_age = -1;  // negative: no header
    bool http_1_0 = false;           // the request came as HTTP/1.0
    bool head_method = false;        // the request was HEAD: no body follows the head
};

struct shaped_head {
    bool changed = false;
    bool unchunk = false;  // the body that follows is chunked and goes out unwrapped
    std::string head;      // the head to send, when changed
};

// head: a whole reply head, status line to the blank line.  An interim (1xx)
// head is never changed.
shaped_head shape_reply_head(std::string_view head, const reply_request& rq);

// Unwraps a chunked body given in pieces of any size; trailers are dropped.
class chunk_unwrapper {
public:
    // Appends the data of in to out; true once the last chunk and its
    // trailers have ended (what follows is ignored).
    bool feed(std::string_view in, std::string& out);

private:
    enum class state : std::uint8_t { size, extension, size_lf, data, data_cr, data_lf, trailer, trailer_lf, done };
    state state_ = state::size;
    std::uint64_t left_ = 0;
    bool line_empty_ = true;  // trailer: nothing yet on this line
};

// Where a connection is in its life.  Every change is made by the session:
// connected(), close_after_send(), close_now(), reset(), linger(), closed().
enum class life : std::uint8_t {
    connecting,           // connect or TLS handshake under way
    connecting_to_close,  // connecting; close_after_send() came before the link was up
    open,
    closing_after_send,   // no more events; closes once the queue is written
    closing_now,          // closes at the next service step, queue dropped
    resetting,            // as closing_now, with a reset: the peer stopped reading
    shut_down,            // our side shut down; lingers reading and dropping input
    closed,               // EV_CLOSE delivered; only completions still arrive
};

// What the connection does once its output queue is written.
enum class drained : std::uint8_t {
    stay,    // nothing: the connection goes on
    close,   // close the socket now
    linger,  // shut our side down, keep reading and dropping for linger_time, then close
};

// How long a closing connection keeps reading and dropping what the peer
// still sends, so that the kernel does not answer it with a reset that
// destroys the reply.
inline constexpr auto linger_time = std::chrono::seconds(1);

// What a session asks of the connection it runs on.
class session_host {
public:
    // Hands an event to the connection's handler.
    virtual void session_event(int ev, void* data) = 0;
    // Queues bytes on the socket's output, in order (a reply as shaped, a
    // refusal, 100 Continue, a handler's bytes).
    virtual void session_write(std::string_view bytes) = 0;
    virtual void session_write(std::string&& bytes) { session_write(std::string_view(bytes)); }
    // The close mode changed: the connection's next step may differ.
    virtual void session_life_changed() {}
    // The exchange's reply head was queued with this status.
    virtual void session_reply(int status) { (void)status; }
    // A refusal or drop, for the log above; asked first whether one is kept,
    // so that nothing is spent on a detail nobody reads.
    virtual bool session_logs_drops() const { return false; }
    virtual void session_drop(loop::drop what, std::string_view detail) { (void)what, (void)detail; }
    // Input may be taken again (admitted, no longer held or paused).
    virtual void session_wake() {}

protected:
    ~session_host() = default;
};

class session final : private body_sink {
public:
    session(session_host& host, bool outbound);

    // ---- life ----
    // The socket is ready (accepted, handshaken or connected).
    void connected();
    // The close modes: after the queue is written; now, the queue dropped;
    // now with a reset (the peer stopped reading).
    void close_after_send();
    void close_now();
    void reset();
    // The queue is written (or empty) and no write is in flight: what now.
    // peer_eof: the peer closed its side; nothing_unread: the transport
    // knows the peer sent nothing that is still unread (asked only when a
    // close is due), so a plain close cannot destroy the reply with a reset.
    template <class NothingUnread>
    drained when_drained(bool peer_eof, NothingUnread nothing_unread) {
        if (life_ == life::open) return peer_eof ? drained::close : drained::stay;
        if (life_ != life::closing_after_send) return drained::stay;
        return peer_eof || nothing_unread() ? drained::close : drained::linger;
    }
    // The lingering close begins: input is dropped from now on.
    void linger();
    // Whether the socket should be read now (no read in flight, no end seen).
    // shutdown_reads: the transport's own shutdown reads what the peer sends.
    bool wants_socket_read(bool shutdown_reads) const {
        if (life_ == life::shut_down) return !shutdown_reads;
        return life_ == life::open && wants_read();
    }
    // The connection is closed: the body buffer and its budget go.
    void closed();
    enum life life_now() const { return life_; }
    bool connecting() const { return life_ == life::connecting || life_ == life::connecting_to_close; }
    // Events flow to the handler.
    bool events_open() const { return life_ == life::connecting || life_ == life::open; }
    // The connection closes at its next step, its queue dropped.
    bool close_pending() const { return life_ == life::closing_now || life_ == life::resetting; }
    bool resetting() const { return life_ == life::resetting; }
    bool output_open() const { return !close_pending() && life_ != life::closed; }
    bool is_closed() const { return life_ == life::closed; }
    // Nothing may follow on this connection: the last request announced the
    // close and nothing is buffered after it.
    bool nothing_follows() const { return inbuf_.size() == 0 && phase_ == phase::idle && close_announced_; }

    // ---- output ----
    // Bytes a handler sends: written as they are, or unwrapped while an
    // HTTP/1.0 client's reply is being unchunked.
    void send(std::string_view bytes);
    void send(std::string&& bytes);
    // A reply head, with whatever follows it in the same piece; status is
    // the code its status line carries.  The first final one after a
    // request head is the exchange's reply: recorded, and shaped for the
    // client.  An interim (1xx) head leaves the reply due.
    void send_head(int status, std::string_view bytes);
    void send_head(int status, std::string&& bytes);
    // This side speaks TLS: its replies get Strict-Transport-Security.
    void mark_tls() { tls_ = true; }
    // A request head came and its reply head is not queued yet.
    bool reply_due() const { return reply_due_; }
    // Reply heads recorded, and the status of the latest.
    std::uint32_t replies() const { return replies_; }
    int reply_status() const { return reply_status_; }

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
    // The key is the connection's slot's, which outlives every admission.
    void bind_budget(const boost::asio::ip::address* key) { budget_key_ = key; }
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
    // Where reading is, and whether an exchange holds the connection (stats).
    phase reading() const { return phase_; }
    bool held() const { return held_; }

    // ---- time ----
    // In a tunnel: when bytes last came from the peer (or the tunnel began).
    time_point tunnel_input_since() const { return wait_since_; }
    // The time-out that has run out at now, if any: the head time-out
    // (idle_timeout between messages, request_timeout within one) or a
    // streamed body below min_rate bytes a second over each limit.
    std::optional<loop::drop> overdue(time_point now, std::chrono::seconds limit, std::size_t min_rate);

private:
    session_host& host_;
    const bool outbound_;
    bool tls_ = false;
    enum life life_ = life::connecting;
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
    const boost::asio::ip::address* budget_key_ = nullptr;  // null: counted as a client of its own
    // The message being read: its parser, what the handlers are given, and
    // its buffered body.
    // It exists from the first byte of a message to its delivery, so that a
    // connection between messages (or that has sent nothing yet) holds no
    // parser, and each message starts from a fresh one.
    struct message_in {
        std::optional<http_parser<true>> request_parser;
        std::optional<http_parser<false>> reply_parser;
        http_message msg;
        std::string body;                // a buffered body as it arrives
        body_reservation body_reserved;  // what body may hold of the body budget
    };
    std::unique_ptr<message_in> reading_;
    // The reply to the request in progress.
    bool reply_due_ = false;         // its head is not queued yet
    std::uint32_t replies_ = 0;      // reply heads recorded
    int reply_status_ = 0;           // the status of the latest
    reply_request reply_for_{};      // what the reply in progress is an answer to
    bool unchunking_ = false;        // its chunks go out unwrapped
    chunk_unwrapper unwrapper_;

    bool open() const { return life_ == life::open; }
    void set_life(enum life l);
    bool shapes_head() const;
    // Records the head when it is the exchange's reply.
    void note_head(int status);
    // Writes the head shaped for the client; false when it goes as it is.
    bool write_shaped(std::string_view bytes);
    void unwrap(std::string_view bytes);
    void own_reply(const loop::own_reply& r);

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
