// The connection layer: one event loop, listeners, plain and TLS connections
// behind one interface, outbound connects, a one-second tick, and HTTP
// message events.  Handlers are short and synchronous: they append output
// and set close modes; the I/O happens in the loop afterwards.
//
// This header does not pull in Asio or Beast, so that the modules built on
// it compile quickly and can be tested with a fake connection.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

class connection;

// Events handed to a connection's handler.  ev_data is given per event.
enum event : int {
    EV_POLL,          // once a second, every connection; ev_data null
    EV_ACCEPT,        // a listener accepted this connection; ev_data null.  A plain
                      // connection gets it with its first bytes, just before
                      // they are parsed: one that never sends any never
                      // reaches its handler (no EV_POLL, no EV_CLOSE).
    EV_CONNECT,       // outbound connect finished; ev_data int*: 0 or an errno value
    EV_HTTP_HEAD,     // a message head is complete; ev_data http_message* (no body yet).
                      // The handler may call connection::stream_body() here.
    EV_HTTP_REQUEST,  // a whole request (head + body) on a buffered connection; ev_data http_message*
    EV_HTTP_REPLY,    // a whole reply on a buffered outbound connection; ev_data http_message*
    EV_HTTP_BODY,     // streamed mode: the next piece of the body; ev_data std::string_view*
    EV_HTTP_END,      // streamed mode: the message is complete; ev_data http_message*
    EV_DRAIN,         // the output queue fell below drain_mark after being above high_mark
    EV_TUNNEL_DATA,   // after start_tunnel(): bytes from the peer as they came; ev_data std::string_view*
    EV_CLOSE,         // the connection is closed; the last event, exactly once (for a
                      // connection its handler has seen). ev_data null
};

struct http_header {
    std::string_view name;
    std::string_view value;
};

// A parsed request or reply.  All views point into storage owned by the
// connection and stay valid until the handler of the event returns (for
// EV_HTTP_HEAD in streamed mode: until EV_HTTP_END has been handled).
struct http_message {
    bool is_request = true;
    std::string_view method;       // request: as received, e.g. "GET"
    std::string_view target;       // request: the raw request target
    std::string_view uri;          // request: path part of target, not decoded
    std::string_view query;        // request: text after '?' (empty when none)
    bool has_query = false;
    std::string_view proto;        // "HTTP/1.1" or "HTTP/1.0"
    int resp_code = 0;             // reply: status code
    std::string_view resp_status_msg;  // reply: reason text
    std::vector<http_header> headers;  // every header, in the order received
    std::string_view body;         // whole body (buffered events only)
    std::int64_t content_length = -1;  // -1 when the head has none
    bool chunked = false;          // Transfer-Encoding: chunked
    bool body_until_close = false; // reply without length: body runs to the close

    // First header of that name (ASCII case-insensitive), or null.
    const http_header* header(std::string_view name) const;
};

using handler_fn = void (*)(connection& c, int ev, void* ev_data);

// What has gone out on a connection, for an access log above this layer.
struct output_stats {
    std::uint64_t written = 0;  // bytes written to the peer
    std::uint64_t queued = 0;   // bytes waiting in the output queue
    std::chrono::steady_clock::time_point last_write{};  // when output last went out
    // Final reply heads queued, each the first after a request head (interim
    // 1xx heads do not count), and the status code of the latest.
    std::uint32_t replies = 0;
    int status = 0;
};

// Limits of the HTTP layer.
inline constexpr std::size_t max_head_bytes = 64 * 1024;
inline constexpr std::size_t max_local_body_bytes = 16 * 1024 * 1024;
// Output-queue marks for flow control of relayed bodies.
inline constexpr std::size_t high_mark = 256 * 1024;
inline constexpr std::size_t drain_mark = 64 * 1024;

class connection {
public:
    handler_fn handler = nullptr;
    void* user_data = nullptr;

    virtual ~connection() = default;

    // Output: appended to the queue and written in order.
    virtual void send(std::string_view bytes) = 0;
    // The same for a text the caller is done with: the queue may keep it
    // instead of a copy.
    virtual void send(std::string&& bytes) { send(std::string_view(bytes)); }
    // A reply head, with whatever follows it in the same piece; status is the
    // code its status line carries.  The first final head after a request
    // head is the exchange's reply: its status is recorded for the access
    // log (output()) as it is queued.  http::send_head() is the one caller:
    // every reply head is written through it.
    virtual void send_head(int status, std::string_view bytes) { (void)status, send(bytes); }
    virtual void send_head(int status, std::string&& bytes) { (void)status, send(std::move(bytes)); }
    void send(const char* text) { send(std::string_view(text)); }
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void vprintf(const char* fmt, std::va_list ap);
    // Chunked transfer coding: "<hex>\r\n<data>\r\n"; an empty piece sends nothing.
    void send_chunk(std::string_view data);
    void printf_chunk(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void send_last_chunk();  // "0\r\n\r\n"
    // Queues len bytes of the open file fd from offset off; the connection
    // takes ownership of fd and closes it when the segment is sent or dropped.
    // The file is read piece by piece as the queue drains.
    virtual void send_file(int fd, std::uint64_t off, std::uint64_t len) = 0;
    // Bytes waiting in the output queue (file segments count their rest).
    virtual std::size_t queued() const = 0;

    // Close modes.  close_after_send: no further events but EV_CLOSE; closes
    // when the queue is written.  close_now: drops the queue.  The close
    // itself, and EV_CLOSE, happen after the current handler returns.
    virtual void close_after_send() = 0;
    virtual void close_now() = 0;
    virtual bool closing() const = 0;

    // Input control.
    // stream_body(): only during EV_HTTP_HEAD; the body then arrives as
    // EV_HTTP_BODY pieces and EV_HTTP_END, with no size limit.
    virtual void stream_body() = 0;
    // pause_reading(true) stops reading from the socket (flow control).
    virtual void pause_reading(bool paused) = 0;
    // hold(true): an exchange is in progress.  The next message is not parsed
    // until hold(false), and the idle/head time-out does not run meanwhile.
    virtual void hold(bool held) = 0;
    // Outbound: the reply to the request just sent has no body whatever its
    // head says (the request was HEAD).
    virtual void expect_bodyless_reply() {}
    // Bytes have arrived that no delivered message took (the start of a
    // message not yet complete, or anything after the last one).
    virtual bool has_unread_input() const { return false; }
    // Admission of a request body.  A request is admitted when the handler of
    // its EV_HTTP_HEAD returns without closing the connection, unless the
    // handler calls defer_admission(): then its body is not budgeted, not
    // read and not asked for with "100 Continue" until admit() is called
    // (the access check has answered).  admit() is false when the request
    // cannot be taken after all (its body does not fit the body budget: the
    // refusal is queued and the connection closes).
    virtual void defer_admission() {}
    virtual bool admit() { return true; }
    // The peer is the host itself: its buffered bodies may draw on the
    // reserve of the body budget that clients on the network never take.
    virtual void mark_host_peer() {}
    // Between two messages: the connection stops speaking HTTP (an upgrade
    // was accepted).  Every byte from the peer, those already read past the
    // last message first, arrives as EV_TUNNEL_DATA; pause_reading() still
    // holds them back.  The head and body time-outs stop, limits::tunnel_idle_s
    // applies instead, and the connection is never closed as an idle
    // keep-alive one.
    virtual void start_tunnel() {}
    // The peer ended the connection: it closed or reset it, or a read or
    // write failed.  False when this side closed it (a close mode, a time-out).
    virtual bool ended_by_peer() const { return false; }

    // Facts about the connection.
    virtual bool is_tls() const = 0;
    virtual bool is_outbound() const = 0;
    virtual std::string peer_address() const = 0;  // "1.2.3.4"
    virtual unsigned peer_port() const = 0;
    virtual unsigned local_port() const = 0;
    // What has gone out so far; nothing for a connection that does not count.
    virtual output_stats output() const { return {}; }
    virtual std::string local_address() const = 0;  // the address the peer connected to
};

// The event loop and its endpoints.  One per process, single-threaded.
namespace loop {

// Creates the loop (idempotent).  Must come before listen/connect.
void init();

// Opens a listener on "8000", "host:port" or "tcp://host:port" (a bare port
// means every IPv4 address).  tls: serve TLS with the certificate and key
// loaded by load_tls().  Returns false when the address cannot be bound.
bool listen(const std::string& address, handler_fn handler, bool tls);

// The two halves of listen(), for a listening socket opened by one process
// and served by the children it forks.  open_listener() needs no loop: it
// returns a bound, listening, close-on-exec, non-blocking descriptor, or -1
// with the reason in why (the system's, or that the address has no valid
// form).  listen_on() serves it; the loop then owns that descriptor.
int open_listener(const std::string& address, std::string& why);
bool listen_on(int fd, handler_fn handler, bool tls);

// Loads certificate and private key from one PEM file for TLS listeners.
// On failure returns false, sets error to "Invalid SSL cert" or
// "Invalid SSL key" and reason to the TLS library's reason, and leaves the
// certificate loaded before (if any) in use.  Called again (a reload), new
// handshakes use the new certificate; open connections keep theirs.
bool load_tls(const std::string& pem_file, std::string& error, std::string& reason);

// Starts an outbound TCP connection to "host:port".  Returns the connection
// at once (output may be queued before the connect finishes; EV_CONNECT
// reports the result), or null when the address cannot be used.
connection* connect(const std::string& address, handler_fn handler, void* user_data);

// Runs until SIGTERM (returns then), delivering EV_POLL to every
// connection once a second.
void run();
// fn runs from the loop at each SIGHUP the process receives from now on
// (a later call replaces fn).
void on_hangup(std::function<void()> fn);

// Runs until no work is left or stop() is called (tests).
void run_for_test();
void stop();

// One-shot readiness watch of a non-blocking descriptor (a pipe of a child
// process, say): ready() is called once when fd can be read (or written);
// call watch again to wait again.  Returns an id for unwatch().  The caller
// keeps ownership of fd and must unwatch before closing it.
int watch(int fd, bool for_write, std::function<void()> ready);
void unwatch(int id);

// One-shot timer; returns an id for cancel_timer().
int timer(unsigned milliseconds, std::function<void()> fire);
void cancel_timer(int id);

// Called once a second, before the connections' EV_POLL (reaping children).
void on_tick(std::function<void()> fn);

// Number of open connections (client and outbound).
std::size_t connection_count();

// Limits that tests and operators may change before listening.
struct limits {
    unsigned head_timeout_s = 30;  // idle, slow head or slow buffered body: closed after this
    // Accepted beyond this: the oldest idle keep-alive connection is closed
    // to make room, or, with none, the new one at once.
    std::size_t max_connections = 4096;
    // Accepted connections one client address (an IPv6 /64) may hold open;
    // more from it are closed at once.  0: an eighth of max_connections (at
    // least one).
    std::size_t max_per_address = 0;
    // Bytes that the bodies buffered for local requests may take together; a
    // request whose body would go past it is refused with service_unavailable.
    std::size_t body_budget = 64 * 1024 * 1024;
    // Bytes per second a streamed request body (an upload, a body relayed
    // to the backend) must average over each head time-out while webkvd
    // reads it; a slower one is ended.  0: no floor.
    std::size_t min_body_rate = 1024;
    // max-age of the Strict-Transport-Security header added to every reply
    // on a TLS connection; negative: no header.
    std::int64_t hsts_max_age = -1;
    // A tunnel (start_tunnel) through which nothing has moved either way for
    // this long is closed.
    unsigned tunnel_idle_s = 600;
};
limits& settings();

// Bytes held against limits::body_budget right now.
std::size_t buffered_body_bytes();

// A whole reply (status line to blank line) the layer sends on its own, and
// the status its line carries (recorded as any reply's is).
struct own_reply {
    int status = 0;
    std::string bytes;  // empty: the connection closes silently
};
// The replies the layer sends on its own when a request cannot be taken.
// The HTTP layer above builds them from its status table and hands them down
// at set-up, so that every status text comes from one table.
struct own_replies {
    own_reply bad_request;          // malformed request
    own_reply payload_too_large;    // body over its limit
    own_reply header_too_large;     // head over max_head_bytes
    own_reply framing_failed;       // ambiguous body framing
    own_reply service_unavailable;  // the buffered bodies together would go past their budget
};
void set_own_replies(own_replies r);
const own_replies& replies();

// What the layer refuses or drops on a client connection on its own.  The
// layer above hands down a function that logs them (the texts live there);
// without one nothing is logged and nothing is spent on it.
enum class drop : std::uint8_t {
    tls_handshake,    // detail: the TLS library's reason
    bad_request,      // malformed request; detail: the parser's reason
    head_too_large,   // head over max_head_bytes
    body_too_large,   // body over its limit
    body_budget,      // every buffered body together would exceed limits::body_budget
    address_cap,      // over limits::max_per_address from one client address
    framing,          // ambiguous body framing; detail: the parser's reason
    connection_cap,   // over limits::max_connections
    no_descriptors,   // the process is out of descriptors
    idle_timeout,     // no request within the head time-out
    request_timeout,  // a request head or body stalled for the head time-out
    output_stalled,   // the peer stopped reading its reply
    body_too_slow,    // a streamed request body came slower than limits::min_body_rate
    idle_evicted,     // an idle keep-alive connection closed to make room for a new one
    read_failed,      // reading failed other than by the peer's close; detail: the system's reason
    write_failed,     // writing failed other than by the peer's close; detail: the system's reason
};
using drop_log_fn = void (*)(drop what, const std::string& peer, std::string_view detail);
void set_drop_log(drop_log_fn fn);

}  // namespace loop

// Case-insensitive ASCII comparison helpers shared by the HTTP modules.
// The length is compared inline: a header name is checked against many
// names per message, and most differ in length.
bool iequals_same_size(const char* a, const char* b, std::size_t n);
inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && iequals_same_size(a.data(), b.data(), a.size());
}
bool istarts_with(std::string_view s, std::string_view prefix);

// True when the sender of m says nothing follows it on the connection: a
// "close" token in Connection, or HTTP/1.0 without a "keep-alive" token.
bool announces_close(const http_message& m);

}  // namespace net
