// The event loop: one io_context, the listeners, outbound connects, the
// one-second tick, descriptor watches and timers.  Accepted plain clients
// wait in the quiet set (quiet_set.hpp) until their first bytes.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "webkvd/net/accepted_socket.hpp"
#include "webkvd/net/conn.hpp"
#include "webkvd/net/plain_conn.hpp"
#include "webkvd/net/quiet_set.hpp"
#include "webkvd/net/ready_wait.hpp"
#include "webkvd/net/tls_conn.hpp"
#include "webkvd/net/tls_library.hpp"

namespace net {

namespace detail {

// What a listener hands each connection it accepts.
struct listener_info {
    handler_fn handler;
    bool tls;
    std::optional<tcp::endpoint> local;  // the listener's own address, when it is a specific one
};

namespace {
constexpr std::string_view tcp_scheme = "tcp://";
constexpr auto tick_interval = std::chrono::seconds(1);
constexpr const char* any_ipv4 = "0.0.0.0";
constexpr std::size_t max_port_digits = 5;
constexpr const char* dev_null = "/dev/null";
constexpr unsigned long max_port = 65535;
constexpr const char* invalid_cert = "Invalid SSL cert";
constexpr const char* invalid_key = "Invalid SSL key";
constexpr const char* tls_unavailable = "TLS library not available";
constexpr const char* bad_address_reason = "not a listening address (port, host:port or tcp://host:port)";
constexpr const char* unknown_tls_reason = "no reason given by the TLS library";
constexpr std::size_t tickets_per_handshake = 1;
// Connections taken from a listener per wake-up before the loop turns to
// other work.
constexpr std::size_t accepts_per_wake = 32;
// A TLS handshake costs a few hundred microseconds of the one thread: taking
// a burst of them in one wake-up would hold up the replies of connections
// already established, so an HTTPS listener takes one per wake-up.
constexpr std::size_t tls_accepts_per_wake = 1;
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

void wake_quiet(int fd, const tcp::endpoint& peer, const listener_info& from, address_slot slot);

// A listening socket.  Its waits cost no system call (ready_wait.hpp): one
// starts only once accept4 has found the queue empty.
struct listener {
    int fd = -1;
    std::shared_ptr<const listener_info> info;  // also what the silent clients' records point to
    ready_wait wait;
};

struct loop_state {
    // One thread runs the loop and touches its sockets and timers, so the
    // reactor's per-descriptor locks are dropped; the scheduler keeps its
    // own, which a name look-up's helper thread posts through.
    asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    std::optional<asio::ssl::context> tls;
    registry conns;
    std::vector<std::unique_ptr<listener>> listeners;
    quiet_set quiet{wake_quiet};  // accepted plain clients that have sent nothing yet
    std::optional<asio::steady_timer> ticker;
    std::vector<std::function<void()>> tick_fns;
    std::map<int, std::unique_ptr<asio::posix::stream_descriptor>> watches;
    std::map<int, std::unique_ptr<asio::steady_timer>> timers;
    int next_id = 1;
    loop::limits limits;
    loop::own_replies replies;
    loop::drop_log_fn drop_log = nullptr;
    int spare_fd = -1;  // given up to take and close a connection when descriptors run out
    std::optional<asio::signal_set> hangup;  // SIGHUP, once on_hangup() is called
    std::function<void()> hangup_fn;
    std::array<char, plain_read_min> read_scratch;
};

loop_state& state() {
    static loop_state* s = new loop_state;  // lives for the process; never torn down mid-loop
    return *s;
}

// Splits "host:port", "tcp://host:port", "[v6]:port" or a bare port.
bool split_address(std::string_view address, std::string& host, std::string& port, bool bare_port_ok) {
    if (address.substr(0, tcp_scheme.size()) == tcp_scheme) address.remove_prefix(tcp_scheme.size());
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        if (!bare_port_ok) return false;
        host = any_ipv4;
        port = std::string(address);
    } else {
        host = std::string(address.substr(0, colon));
        port = std::string(address.substr(colon + 1));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty()) host = any_ipv4;
    }
    if (port.empty() || port.size() > max_port_digits) return false;
    unsigned long value = 0;
    for (char ch : port) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<unsigned long>(ch - '0');
    }
    return value <= max_port;
}

void arm_tick();

void arm_hangup() {
    state().hangup->async_wait([](const error_code& ec, int) {
        if (ec) return;
        if (state().hangup_fn) state().hangup_fn();
        arm_hangup();
    });
}

void do_tick() {
    auto& s = state();
    for (auto& fn : s.tick_fns) fn();
    std::vector<conn_ptr> all(s.conns.begin(), s.conns.end());
    auto now = net::now();
    for (auto& c : all) c->tick(now);
    s.quiet.expire(now, std::chrono::seconds(s.limits.head_timeout_s));
    flush_dirty();
    arm_tick();
}

void arm_tick() {
    auto& s = state();
    s.ticker->expires_after(tick_interval);
    s.ticker->async_wait([](const error_code& ec) {
        if (!ec) do_tick();
    });
}

void register_conn(const conn_ptr& c) {
    auto& s = state();
    c->enroll(s.conns.insert(s.conns.end(), c));
}

// A full table makes room by closing the client connection that has waited
// longest for its next request, as a browser opens a new one when it needs it.
bool evict_oldest_idle() {
    conn_base* oldest = nullptr;
    for (const auto& c : state().conns)
        if (c->idle_keep_alive() && (oldest == nullptr || c->idle_since() < oldest->idle_since())) oldest = c.get();
    if (oldest == nullptr) return false;
    oldest->evict();
    return true;
}

tcp::endpoint endpoint_of(const sockaddr_storage& a) {
    tcp::endpoint e;
    std::memcpy(e.data(), &a, a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    return e;
}

// The connections held: those in the table and the silent ones waiting in
// the quiet set.
std::size_t held_connections() { return state().conns.size() + state().quiet.size(); }

// What the read made at the accept found: bytes (in the read scratch), the
// client's close or a failure.
struct first_read {
    error_code ec;
    std::size_t bytes = 0;
};

// Makes the full connection of an accepted plain client, which then reads
// (or goes on with the read made at the accept).
using reactor_socket = accepted_socket<asio::io_context::executor_type>;

// The accepted fd as a socket of the reactor's; none (and fd closed) when
// the reactor cannot take it: there is nothing to serve it with.
std::optional<reactor_socket> into_reactor(int fd, const tcp::endpoint& peer) {
    std::optional<reactor_socket> socket(std::in_place, io());
    error_code ec;
    socket->assign_accepted(peer.protocol(), fd, ec);
    if (!ec) return socket;
    ::close(fd);
    return std::nullopt;
}

void serve_plain(int fd, const tcp::endpoint& peer, const listener_info& from, address_slot slot,
                 const first_read* first) {
    std::optional<reactor_socket> socket = into_reactor(fd, peer);
    if (!socket) return;
    auto c = std::make_shared<plain_conn>(false);
    c->socket = std::move(*socket);
    c->set_endpoints(peer, from.local);
    c->handler = from.handler;
    c->hold_slot(std::move(slot));
    register_conn(c);
    c->defer_accept();
    if (first != nullptr)
        c->connected_after_read(first->ec, first->bytes);
    else
        c->connected();
}

// A silent client's first bytes (or its close) came: it gets its connection.
void wake_quiet(int fd, const tcp::endpoint& peer, const listener_info& from, address_slot slot) {
    serve_plain(fd, peer, from, std::move(slot), nullptr);
}

// Takes the connection accept4 gave as fd from peer, within the caps: its
// address's share of slots, and the table's size, for which the oldest idle
// keep-alive connection makes room.  A refused one is closed before the
// reactor ever sees it.  A plain one is read at once (the read its
// connection would begin with): one that has sent nothing yet waits in the
// quiet set as a small record instead of a connection.
void adopt(int fd, const tcp::endpoint& peer, const listener_info& from) {
    std::optional<address_slot> slot = take_peer_slot(peer.address());
    // Room is made only for a connection its address's share lets in.
    const bool under_cap = held_connections() < state().limits.max_connections || (slot && evict_oldest_idle());
    if (!slot || !under_cap) {
        if (drop_log_on())
            log_drop(under_cap ? loop::drop::address_cap : loop::drop::connection_cap, peer.address().to_string(), {});
        ::close(fd);
        return;
    }
    if (!from.tls) {
        ++totals().accepted;
        std::span<char> room = read_scratch();
        const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (state().quiet.add(fd, peer, from, *slot, net::now())) return;
            return serve_plain(fd, peer, from, std::move(*slot), nullptr);  // watched by the reactor instead
        }
        first_read got;
        if (n < 0)
            got.ec = error_code(errno, boost::system::system_category());
        else if (n == 0)
            got.ec = asio::error::eof;
        else
            got.bytes = static_cast<std::size_t>(n);
        return serve_plain(fd, peer, from, std::move(*slot), &got);
    }
    std::optional<reactor_socket> socket = into_reactor(fd, peer);
    if (!socket) return;
    ++totals().accepted;
    {
        auto c = std::make_shared<tls_conn>();
        c->socket = std::move(*socket);
        c->set_endpoints(peer, from.local);
        c->handler = from.handler;
        c->hold_slot(std::move(*slot));
        register_conn(c);
        c->deliver(EV_ACCEPT, nullptr);
        c->handshake();
    }
}

std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw = a.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr)
                                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr);
    if (::inet_ntop(a.ss_family, raw, text, sizeof text) == nullptr) return std::string();
    return text;
}

// Out of descriptors: the spare one makes room to take the waiting
// connection and close it at once, so it is refused rather than left hanging.
bool refuse_one(const listener& l) {
    auto& s = state();
    if (s.spare_fd < 0) return false;
    ::close(s.spare_fd);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd >= 0) {
        if (drop_log_on()) log_drop(loop::drop::no_descriptors, address_text(peer), {});
        ::close(fd);
    }
    s.spare_fd = ::open(dev_null, O_RDONLY | O_CLOEXEC);
    return fd >= 0;
}

// Takes the connections that are waiting, up to accepts_per_wake: one
// failed accept per burst instead of one per client, and other work is not
// held up by a flood.  Each comes non-blocking and with its peer's address,
// so it costs no further call to set it up.  A burst cut short by the limit
// goes on after the work already due (a queued turn); one that found the
// queue empty waits for the listener to become readable.  Any other failure
// (out of descriptors with no spare, out of memory, a pending network error)
// is tried again on the next turn as well: clients may still be queued, and
// a wait would only end with the next one to come.
void accept_burst(listener& l) {
    const std::size_t limit = l.info->tls ? tls_accepts_per_wake : accepts_per_wake;
    for (std::size_t taken = 0; taken < limit; ++taken) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                if (!refuse_one(l)) break;
                continue;
            }
            if (errno == ECONNABORTED || errno == EINTR) continue;  // that client gave up; others may wait
            if (errno == EAGAIN || errno == EWOULDBLOCK) return l.wait.start();
            break;
        }
        adopt(fd, endpoint_of(peer), *l.info);
    }
    asio::post(io(), [&l] { accept_burst(l); });
}

// The first failure in the TLS library's error queue, which names the
// cause (the later ones name the calls it went through); the queue is
// emptied.
std::string tls_error_reason() {
    unsigned long e = ::ERR_get_error();
    ::ERR_clear_error();
    if (e == 0) return unknown_tls_reason;
    if (ERR_SYSTEM_ERROR(e)) return std::strerror(static_cast<int>(ERR_GET_REASON(e)));
    const char* reason = ::ERR_reason_error_string(e);
    return reason != nullptr ? reason : unknown_tls_reason;
}

// A key protected by a pass phrase fails to load instead of waiting for
// someone to type it in.
int no_pass_phrase(char*, int, int, void*) { return 0; }

int connect_error_code(const error_code& ec) {
    if (!ec) return 0;
    if (ec.category() == boost::system::system_category()) return ec.value();
    return EHOSTUNREACH;  // name resolution failures have no errno of their own
}

}  // namespace

asio::io_context& io() { return state().io; }
asio::ssl::context* tls_context() { return state().tls ? &*state().tls : nullptr; }
registry& connections() { return state().conns; }
std::span<char> read_scratch() { return state().read_scratch; }
std::size_t quiet_connections() { return state().quiet.size(); }

bool drop_log_on() { return state().drop_log != nullptr; }

void log_drop(loop::drop what, const std::string& peer, std::string_view detail) {
    if (auto fn = state().drop_log) fn(what, peer, detail);
}

void conn_base::log_drop(loop::drop what, std::string_view detail) const {
    if (outbound_ || !drop_log_on()) return;
    detail::log_drop(what, peer_address(), detail);
}

}  // namespace detail

namespace loop {

using namespace detail;

void init() {
    auto& s = state();
    if (s.ticker) return;
    s.spare_fd = ::open(dev_null, O_RDONLY | O_CLOEXEC);
    s.ticker.emplace(s.io);
    arm_tick();
}

limits& settings() { return state().limits; }

void set_own_replies(own_replies r) { state().replies = std::move(r); }
const own_replies& replies() { return state().replies; }
void set_drop_log(drop_log_fn fn) { state().drop_log = fn; }

bool load_tls(const std::string& pem_file, std::string& error, std::string& reason) {
    auto& s = state();
    if (!tls_library_open(reason)) {
        error = tls_unavailable;
        return false;
    }
    // Built aside and put in place only once it has loaded: a reload whose
    // file is broken leaves the certificate in use as it was.  Connections
    // keep the context they were made with (their TLS objects hold it).
    std::optional<asio::ssl::context> fresh;
    fresh.emplace(asio::ssl::context::tls_server);
    fresh->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    // One session ticket after a full handshake is enough for a client to
    // resume (OpenSSL sends two by default, each its own record).
    SSL_CTX_set_num_tickets(fresh->native_handle(), tickets_per_handshake);
    SSL_CTX* ctx = fresh->native_handle();
    // TLS 1.2 offers forward secrecy and authenticated encryption only, in
    // our order rather than the client's; TLS 1.3 suites are all of that kind.
    ::SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    ::SSL_CTX_set_cipher_list(ctx, tls12_ciphers);
    ::SSL_CTX_set_default_passwd_cb(ctx, no_pass_phrase);
    ::ERR_clear_error();
    if (::SSL_CTX_use_certificate_chain_file(ctx, pem_file.c_str()) != 1) {
        error = invalid_cert;
        reason = tls_error_reason();
        return false;
    }
    if (::SSL_CTX_use_PrivateKey_file(ctx, pem_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        ::SSL_CTX_check_private_key(ctx) != 1) {
        error = invalid_key;
        reason = tls_error_reason();
        return false;
    }
    s.tls.swap(fresh);
    return true;
}

int open_listener(const std::string& address, std::string& why) {
    std::string host, port;
    if (!split_address(address, host, port, true)) {
        why = bad_address_reason;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return -1;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, ::freeaddrinfo);
    // The first address the resolver gives, as a listener has one address.
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool listen_on(int fd, handler_fn handler, bool tls) {
    auto& s = state();
    if (tls && !s.tls) return false;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) return false;
    auto l = std::make_unique<listener>();
    auto* raw = l.get();
    if (!l->wait.watch(s.io, fd, [](void* self) { accept_burst(*static_cast<listener*>(self)); }, raw)) return false;
    l->fd = fd;
    auto from = std::make_shared<listener_info>(listener_info{handler, tls, std::nullopt});
    tcp::endpoint own = endpoint_of(local);
    if (!own.address().is_unspecified()) from->local = own;
    l->info = std::move(from);
    s.listeners.push_back(std::move(l));
    if (!tls) s.quiet.open();  // (failing, its clients become connections at once)
    // Connections may wait already: the first turn looks before any wait.
    asio::post(s.io, [raw] { accept_burst(*raw); });
    return true;
}

bool listen(const std::string& address, handler_fn handler, bool tls) {
    if (tls && !state().tls) return false;
    std::string why;
    int fd = open_listener(address, why);
    if (fd < 0) return false;
    if (listen_on(fd, handler, tls)) return true;
    ::close(fd);
    return false;
}

namespace {

// Starts a connection to a numeric address with the socket made
// non-blocking by socket() itself and the connect's end awaited as
// writability: no ioctl to make it non-blocking (twice, as Asio's connect
// and a later non_blocking(true) would), and no poll Asio adds to check its
// own wake-up.  done(ec) is called once, never from within this call.
template <typename Done>
void start_connect(plain_conn& c, const tcp::endpoint& to, Done done) {
    const int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        asio::post(io(), [done, err = errno] { done(error_code(err, boost::system::system_category())); });
        return;
    }
    accepted_socket<asio::io_context::executor_type> socket(io());
    error_code ec;
    socket.assign_accepted(to.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        asio::post(io(), [done, ec] { done(ec); });
        return;
    }
    c.socket = std::move(socket);
    int rc;
    do rc = ::connect(fd, to.data(), static_cast<socklen_t>(to.size()));
    while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno != EINPROGRESS) {
        const error_code now = rc == 0 ? error_code() : error_code(errno, boost::system::system_category());
        asio::post(io(), [done, now] { done(now); });
        return;
    }
    c.socket.async_wait(tcp::socket::wait_write, [&c, done](const error_code& wec) {
        if (wec) return done(wec);
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(c.socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        done(err ? error_code(err, boost::system::system_category()) : error_code());
    });
}

}  // namespace

connection* connect(const std::string& address, handler_fn handler, void* user_data) {
    std::string host, port;
    if (!split_address(address, host, port, false)) return nullptr;
    auto c = std::make_shared<plain_conn>(true);
    c->handler = handler;
    c->user_data = user_data;
    register_conn(c);
    auto on_connected = [c](const error_code& ec) {
        if (c->closing() && !c->registered()) return;
        int err = connect_error_code(ec);
        if (ec == asio::error::operation_aborted) return;
        if (!err) {
            error_code ignored;
            c->socket.set_option(tcp::no_delay(true), ignored);
            // A socket Asio connected itself is still blocking for the
            // synchronous reads; start_connect's is non-blocking already.
            if (!c->socket.non_blocking()) c->socket.non_blocking(true, ignored);
            c->set_endpoints();
        }
        c->deliver(EV_CONNECT, &err);
        if (err)
            c->finish_close();
        else
            c->connected();
    };
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
        start_connect(*c, tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(port))), on_connected);
    } else {
        auto resolver = std::make_shared<tcp::resolver>(io());
        resolver->async_resolve(host, port, [c, resolver, on_connected](const error_code& rec,
                                                                        tcp::resolver::results_type results) {
            if (rec) {
                on_connected(rec);
                return;
            }
            asio::async_connect(c->socket, results,
                                [on_connected](const error_code& cec, const tcp::endpoint&) { on_connected(cec); });
        });
    }
    return c.get();
}

void on_hangup(std::function<void()> fn) {
    auto& s = state();
    s.hangup_fn = std::move(fn);
    if (s.hangup) return;
    // Registered now, not when run() starts: a SIGHUP that comes during
    // set-up waits for the loop instead of ending the process.
    s.hangup.emplace(s.io, SIGHUP);
    arm_hangup();
}

void run() {
    auto& s = state();
    // SIGTERM ends the loop in order, so that the process exits normally
    // (and a leak checker sees its memory) instead of dying mid-pass.
    asio::signal_set terminate(s.io, SIGTERM);
    bool terminated = false;
    terminate.async_wait([&terminated](const error_code& ec, int) {
        if (ec) return;
        terminated = true;
        state().io.stop();
    });
    while (!terminated) {
        s.io.run();
        s.io.restart();
    }
}

void run_for_test() {
    state().io.restart();
    state().io.run();
}

void stop() { state().io.stop(); }

std::size_t connection_count() { return held_connections(); }

int watch(int fd, bool for_write, std::function<void()> ready) {
    auto& s = state();
    int id = s.next_id++;
    auto d = std::make_unique<asio::posix::stream_descriptor>(s.io, fd);
    auto* raw = d.get();
    s.watches[id] = std::move(d);
    raw->async_wait(for_write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
                    [id, fn = std::move(ready)](const error_code& ec) {
                        auto& st = state();
                        auto it = st.watches.find(id);
                        if (it == st.watches.end()) return;
                        it->second->release();
                        st.watches.erase(it);
                        if (ec == asio::error::operation_aborted) return;
                        fn();
                    });
    return id;
}

void unwatch(int id) {
    auto& s = state();
    auto it = s.watches.find(id);
    if (it == s.watches.end()) return;
    error_code ec;
    it->second->cancel(ec);
    it->second->release();
    s.watches.erase(it);
}

int timer(unsigned milliseconds, std::function<void()> fire) {
    auto& s = state();
    int id = s.next_id++;
    auto t = std::make_unique<asio::steady_timer>(s.io);
    t->expires_after(std::chrono::milliseconds(milliseconds));
    t->async_wait([id, fn = std::move(fire)](const error_code& ec) {
        auto& st = state();
        auto it = st.timers.find(id);
        if (it == st.timers.end() || ec) return;
        st.timers.erase(it);
        fn();
    });
    s.timers[id] = std::move(t);
    return id;
}

void cancel_timer(int id) {
    auto& s = state();
    auto it = s.timers.find(id);
    if (it == s.timers.end()) return;
    it->second->cancel();
    s.timers.erase(it);
}

void on_tick(std::function<void()> fn) { state().tick_fns.push_back(std::move(fn)); }

}  // namespace loop
}  // namespace net
