// The connection object behind net::connection, shared by both transports.
// Its jobs live in one file each:
//   conn.cpp          construction, endpoints, service(): the step that moves
//                     input, output and the close along
//   conn_flush.cpp    event delivery and the deferred service of connections
//                     whose output was queued while handlers ran
//   conn_output.cpp   the output queue: send, send_file, write completions, drain
//   conn_input.cpp    reading into the session, read and write failures
//   session*          the HTTP rules without the socket: framing, parsers,
//                     limits, body modes, 100-continue, hold/pause, waits,
//                     the close modes and the lingering close (session.cpp);
//                     replies recorded and shaped as they go out
//                     (session_output.cpp)
//   conn_close.cpp    carrying out the session's close: the lingering close's
//                     timer, the final close
//   conn_timeout.cpp  the one-second tick: idle/head and stalled-output time-outs
//   plain_conn.*      plain TCP transport; tls_conn.* TLS transport
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "webkvd/net/address_slots.hpp"
#include "webkvd/net/clock.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/net/out_queue.hpp"
#include "webkvd/net/session.hpp"
#include "webkvd/net/stats.hpp"

namespace net::detail {

inline constexpr std::size_t plain_read_min = 4 * 1024;
inline constexpr std::size_t read_max = 64 * 1024;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using clock = mono_clock;  // read through net::now(), which unit tests can freeze
// A plain connection's socket.  Bound to the loop's own executor rather than
// a type-erased one: the socket and each wait on it are smaller, which
// counts for many idle connections.
using plain_socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// The loop's parts that connections use (loop.cpp).
asio::io_context& io();
asio::ssl::context* tls_context();

class conn_base;
using conn_ptr = std::shared_ptr<conn_base>;
using registry = std::list<conn_ptr>;
registry& connections();
// Room for a first read made before a connection holds a buffer of its own;
// the loop's one thread uses it for one read at a time.
std::span<char> read_scratch();
// Accepted plain clients that have sent nothing yet: held by the loop as
// records, not connections (quiet_set.hpp), and counted as reading a head.
std::size_t quiet_connections();
void flush_dirty();
// The totals the status page reads (stats.cpp), and the reply counter of
// the layer above (null: none).
stats::totals& totals();
stats::reply_fn reply_counter();
// Hands a refusal or drop to the log function of the layer above, if any.
bool drop_log_on();
void log_drop(loop::drop what, const std::string& peer, std::string_view detail);

class conn_base : public connection, public std::enable_shared_from_this<conn_base>, private session_host {
public:
    explicit conn_base(bool outbound);
    ~conn_base() override;

    // connection
    using connection::send;
    void send(std::string_view bytes) override;
    void send(std::string&& bytes) override;
    void send_head(int status, std::string_view bytes) override { session_.send_head(status, bytes); }
    void send_head(int status, std::string&& bytes) override { session_.send_head(status, std::move(bytes)); }
    void send_file(int fd, std::uint64_t off, std::uint64_t len) override;
    std::size_t queued() const override { return queued_bytes_; }
    void close_after_send() override;
    void close_now() override;
    bool closing() const override { return !events_open(); }
    void stream_body() override { session_.stream_body(); }
    void pause_reading(bool paused) override { session_.pause_reading(paused); }
    void hold(bool held) override {
        session_.hold(held);
        recount();
    }
    void expect_bodyless_reply() override { session_.expect_bodyless_reply(); }
    bool has_unread_input() const override { return session_.has_unread_input(); }
    void defer_admission() override { session_.defer_admission(); }
    bool admit() override;
    void mark_host_peer() override { session_.mark_host_peer(); }
    void start_tunnel() override {
        session_.start_tunnel();
        recount();
    }
    bool ended_by_peer() const override { return ended_by_peer_; }
    bool is_outbound() const override { return outbound_; }
    std::string peer_address() const override;
    unsigned peer_port() const override;
    unsigned local_port() const override;
    output_stats output() const override;
    std::string local_address() const override;

    // Loop side.
    void deliver(int ev, void* data);
    void connected();  // socket ready (accepted, handshaken or connected)
    void tick(clock::time_point now);
    void finish_close();
    void run_deferred();  // the service() deferred while other handlers ran
    // From now on the endpoints not known yet are asked of the socket; an
    // accepted connection knows its peer from the accept, and its local end
    // when the listener has a specific address.
    void set_endpoints(std::optional<tcp::endpoint> peer = std::nullopt,
                       std::optional<tcp::endpoint> local = std::nullopt);
    bool registered() const { return registered_; }
    // Taken into the table: counted in the census from now until its close.
    void enroll(registry::iterator it) {
        reg_it_ = it;
        registered_ = true;
        start_count();
    }
    // An accepted plain connection reaches its handler with its first bytes:
    // EV_ACCEPT comes just before them, so that a client that connects and
    // sends nothing costs the layer above nothing, and until then the handler
    // gets no event at all (no EV_POLL, and no EV_CLOSE if it never spoke).
    void defer_accept() { accept_owed_ = true; }
    void hold_slot(address_slot slot) {
        slot_.emplace(std::move(slot));
        session_.bind_budget(&slot_->key());
    }
    // An accepted connection between two requests of a kept-alive exchange,
    // and since when; the first to go when the connection table is full.
    bool idle_keep_alive() const;
    // Where an accepted connection is, for the status page (stats.cpp).
    stats::conn_state census_state() const;
    clock::time_point idle_since() const { return session_.wait_since(); }
    void evict();

protected:
    // Transport hooks, implemented per socket type.
    virtual void do_read() = 0;
    virtual void do_write() = 0;
    virtual void do_shutdown() = 0;
    virtual void close_socket(bool reset) = 0;
    // The socket's descriptor; negative once it is closed.
    virtual int native_socket() const = 0;
    // True when the peer has sent nothing that is still unread, so a plain
    // close cannot turn into a reset that destroys the reply.
    virtual bool nothing_unread() { return false; }
    // True when the transport's own shutdown reads what the peer sends
    // meanwhile (a TLS close_notify exchange).
    virtual bool shutdown_reads() const { return false; }

    // Completion handling shared by both transports.
    void on_read(const error_code& ec, std::size_t n);
    void on_written(const error_code& ec, std::size_t n);
    void on_file_written(const error_code& ec, std::size_t n);
    void service();
    void move_along();  // service() without the recount
    // No input buffered and none expected right away.
    bool quiet() const { return session_.quiet(); }
    // The transport starts a write with one of these: the queued texts before
    // the first file segment as one gathered write, or the file segment at the
    // front.  The completion goes to on_written or on_file_written.
    std::span<const asio::const_buffer> begin_texts_write();
    out_item& begin_file_write();
    bool file_next() { return !queue_empty() && out_->queue.front().is_file(); }
    bool is_closed() const { return session_.is_closed(); }
    // A client connection's refusal or drop, for the log above.
    void log_drop(loop::drop what, std::string_view detail = {}) const;
    // The texts write just begun is the last output before the close.
    bool final_write() const {
        return session_.life_now() == life::closing_after_send && inflight_ == queue_size();
    }

    session session_;  // the HTTP rules; the transports only move bytes
    boost::beast::flat_buffer& inbuf() { return session_.input(); }  // the session's input buffer
    // File bytes in flight (or texts joined for one write); part of the
    // output room, so it exists only while there is output.
    std::string& file_piece() { return room().file_piece; }
    // Frees the file buffer of an idle connection.
    void drop_file_piece() {
        if (out_) std::string().swap(out_->file_piece);
    }
    bool read_in_flight_ = false;

private:
    const bool outbound_;
    bool endpoints_askable_ = false;  // set_endpoints() came: the socket is asked when needed
    struct endpoint_memo {
        bool known = false;
        unsigned port = 0;
        std::string text;  // the address; empty while unknown
        void keep(const tcp::endpoint& e);
    };
    mutable endpoint_memo peer_ep_;
    // The local end, made when first known: most connections never ask.
    mutable std::unique_ptr<endpoint_memo> local_ep_;
    const endpoint_memo& endpoint(bool peer) const;
    registry::iterator reg_it_{};  // valid while registered_

    // Carrying out the session's close (conn_close.cpp); its flags are with
    // the output's, below, so that the one-byte members share their padding.
    std::unique_ptr<asio::steady_timer> linger_;  // made only for a lingering close
    std::optional<address_slot> slot_;  // accepted: its peer address's slot, given back at the close
    bool events_open() const { return session_.events_open(); }
    bool close_pending() const { return session_.close_pending(); }
    bool output_open() const { return session_.output_open(); }
    void begin_linger();

    // Output (conn_output.cpp).
    // The output queue and the buffers of the write in flight exist only
    // while there is output: a connection waiting for a request holds none.
    // A write gathers up to gather_max texts; as many as the queue holds
    // inline have their buffers here, more use room made the first time a
    // write gathers more.
    static constexpr std::size_t gather_max = 16;
    static constexpr std::size_t gather_inline = out_queue::inline_items;
    struct output_room {
        out_queue queue;
        std::array<asio::const_buffer, gather_inline> bufs;
        std::unique_ptr<std::array<asio::const_buffer, gather_max>> more;
        std::string file_piece;
    };
    std::unique_ptr<output_room> out_;
    std::size_t queued_bytes_ = 0;
    output_room& room() {
        if (!out_) out_ = std::make_unique<output_room>();
        return *out_;
    }
    out_queue& queue() { return room().queue; }
    bool queue_empty() const { return !out_ || out_->queue.empty(); }
    std::size_t queue_size() const { return out_ ? out_->queue.size() : 0; }
    // Called once a write has completed: an emptied queue gives its room back.
    void release_output_room() {
        if (out_ && out_->queue.empty() && write_ == write_state::idle) out_.reset();
    }
    std::size_t inflight_ = 0;  // queue items the write in flight covers
    write_state write_ = write_state::idle;
    bool above_high_ = false;  // EV_DRAIN is owed once the queue falls below drain_mark
    bool accept_owed_ = false;  // EV_ACCEPT waits for the first bytes (defer_accept)
    bool peer_eof_ = false;       // the peer has closed its sending side
    bool ended_by_peer_ = false;  // the peer's close or an I/O failure ended the connection
    bool registered_ = false;     // in the table, at reg_it_
    clock::time_point write_progress_;  // last time output moved (or began)
    // What output() reports (conn_output.cpp).
    std::uint64_t written_ = 0;
    clock::time_point last_write_{};
    template <class Text>
    void queue_text(Text&& bytes);
    bool joins_back(std::size_t bytes);
    void queue_grew(std::size_t bytes);
    void output_moved();

    // Deferred service (conn_flush.cpp).
    int dispatching_ = 0;  // handler calls of this connection in progress
    bool service_posted_ = false;  // a service() call is posted to the loop
    bool in_dirty_ = false;        // in the list served once the current event is handled
    bool counted_ = false;            // census: enrolled and not closed yet
    stats::conn_state counted_as_{};  // census, inbound: the state its count is under
    void schedule();

    // Input (conn_input.cpp): reading into the session, and what the
    // session asks of this connection.
    void on_eof();
    // A failed read or write that is not the peer's ordinary close leaves a notice.
    bool peer_closed(const error_code& ec) const;
    void note_io_failure(loop::drop what, const error_code& ec) const;
    void session_event(int ev, void* data) override { deliver(ev, data); }
    void session_write(std::string_view bytes) override;
    void session_write(std::string&& bytes) override;
    void session_life_changed() override {
        recount();
        schedule();
    }
    void session_reply(int status) override;
    bool session_logs_drops() const override { return !outbound_ && drop_log_on(); }
    void session_drop(loop::drop what, std::string_view detail) override { log_drop(what, detail); }
    void session_wake() override { schedule(); }

    // The census (stats.cpp): counts by state kept as the connection moves,
    // so that the status page reads them without walking the table.  Every
    // change to what census_state() reads is followed by recount() before
    // anything outside this class can look: the end of each entry point the
    // loop or a handler calls, and before each handler call.  (Its two
    // members are with the deferred service's, above.)
    void start_count();
    void recount();     // moves its count to census_state() when that changed
    void stop_count();  // gives its count back (at the close, on every path)
};

}  // namespace net::detail
