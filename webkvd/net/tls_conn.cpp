// TLS transport: the server handshake, reads of one record's size, file
// segments encrypted piece by piece, and the close_notify exchange.
#include "webkvd/net/tls_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

namespace net::detail {

namespace {
constexpr std::size_t read_bytes = 16 * 1024;
// The room records are read into from the socket: a full record with its
// header and tag.
constexpr std::size_t stage_bytes = 16 * 1024 + 512;
constexpr std::size_t file_piece_bytes = 64 * 1024;
constexpr std::size_t record_bytes = 16 * 1024;  // the most plaintext one TLS record carries
// A send buffer grown past this (by a file segment) is given back once sent;
// below it, it is kept for the connection's next reply.
constexpr std::size_t send_keep_bytes = 4 * 1024;
constexpr const char* bio_name = "webkvd socket";

tls_conn* owner(BIO* b) { return static_cast<tls_conn*>(::BIO_get_data(b)); }

int bio_read(BIO* b, char* to, int len) { return owner(b)->bio_read(to, len); }
int bio_write(BIO* b, const char* from, int len) { return owner(b)->bio_write(from, len); }

long bio_ctrl(BIO*, int cmd, long, void*) {
    // Writes are collected and sent by the connection: a flush has nothing to do.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// The method of the connections' BIOs, made once (the library is open by
// the time a TLS connection exists).
const BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, bio_name);
        if (m == nullptr) return m;
        ::BIO_meth_set_read(m, net::detail::bio_read);
        ::BIO_meth_set_write(m, net::detail::bio_write);
        ::BIO_meth_set_ctrl(m, bio_ctrl);
        return m;
    }();
    return method;
}

}  // namespace

tls_conn::tls_conn() : conn_base(false), socket(io()) {
    session_.mark_tls();
    ssl_ = ::SSL_new(tls_context()->native_handle());
    const BIO_METHOD* method = socket_method();
    BIO* bio = ssl_ != nullptr && method != nullptr ? ::BIO_new(method) : nullptr;
    if (bio == nullptr) return;  // the handshake fails at once
    ::BIO_set_data(bio, this);
    ::BIO_set_init(bio, 1);
    ::SSL_set_bio(ssl_, bio, bio);
    ::SSL_set_accept_state(ssl_);
    // A read takes what the socket has (up to a record's room), not one
    // record header and then its body in two system calls.
    ::SSL_set_read_ahead(ssl_, 1);
}

tls_conn::~tls_conn() {
    if (ssl_ != nullptr) ::SSL_free(ssl_);
}

int tls_conn::bio_read(char* to, int len) {
    BIO* b = ::SSL_get_rbio(ssl_);
    ::BIO_clear_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    const std::size_t staged = in_end_ - in_begin_;
    if (staged == 0) {
        if (in_error_ == asio::error::eof) return 0;
        if (!in_error_) ::BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        return -1;
    }
    const std::size_t n = staged < static_cast<std::size_t>(len) ? staged : static_cast<std::size_t>(len);
    std::memcpy(to, in_.get() + in_begin_, n);
    in_begin_ += n;
    return static_cast<int>(n);
}

int tls_conn::bio_write(const char* from, int len) {
    out_.append(from, static_cast<std::size_t>(len));
    return len;
}

error_code tls_conn::failure(int ret) {
    const int kind = ::SSL_get_error(ssl_, ret);
    if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (kind == SSL_ERROR_SYSCALL && in_error_ && in_error_ != asio::error::eof) return in_error_;
    const unsigned long err = ::ERR_get_error();
    // The peer's end of the stream without its close_notify.
    if (err == 0 || ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
    return error_code(static_cast<int>(err), asio::error::get_ssl_category());
}

// ---- the handshake ----

template <class Step>
void tls_conn::fill(Step step) {
    if (!in_) in_ = std::make_unique_for_overwrite<char[]>(stage_bytes);
    in_begin_ = in_end_ = 0;
    socket.async_read_some(asio::buffer(in_.get(), stage_bytes),
                           [self = shared_from_this(), this, step](const error_code& ec, std::size_t n) {
                               if (is_closed()) return;
                               in_end_ = n;
                               if (ec) in_error_ = ec;
                               (this->*step)();
                           });
}

void tls_conn::handshake() {
    if (ssl_ == nullptr || ::SSL_get_rbio(ssl_) == nullptr) {
        ++totals().tls_failed;
        if (drop_log_on()) log_drop(loop::drop::tls_handshake, error_code(asio::error::no_memory).message());
        return finish_close();
    }
    handshake_step();
}

void tls_conn::handshake_step() {
    if (is_closed()) return;
    ::ERR_clear_error();
    const int r = ::SSL_do_handshake(ssl_);
    if (r == 1) {
        ++totals().tls_handshakes;
        if (::SSL_session_reused(ssl_) == 1) ++totals().tls_resumed;
        // Earlier versions end with our flight, which the client waits for;
        // TLS 1.3 ends with the client's, and our ticket can wait.
        hold_ticket_ = ::SSL_version(ssl_) >= TLS1_3_VERSION;
        if (!hold_ticket_ && !out_.empty()) send_out(owed::none, 0);
        return connected();
    }
    const int kind = ::SSL_get_error(ssl_, r);
    if (kind == SSL_ERROR_WANT_READ) {
        // Our flight goes out, and the client's answer is read when it comes.
        if (!out_.empty()) send_out(owed::none, 0);
        return fill(&tls_conn::handshake_step);
    }
    ++totals().tls_failed;
    if (drop_log_on()) log_drop(loop::drop::tls_handshake, failure(r).message());
    finish_close();
}

// ---- reading ----

void tls_conn::do_read() {
    read_in_flight_ = true;
    if (notify_sent_) {  // the lingering close: raw bytes, dropped unread
        socket.async_read_some(inbuf().prepare(read_bytes),
                               [self = shared_from_this(), this](const error_code& ec, std::size_t n) { on_read(ec, n); });
        return;
    }
    // Records already read are decrypted in a turn of their own: a read that
    // completed here would reach the session from inside its own call (and
    // nest under a pipelining client).
    if (in_begin_ == in_end_ && ::SSL_has_pending(ssl_) == 0) return fill(&tls_conn::read_step);
    asio::post(io(), [self = shared_from_this(), this] {
        if (!is_closed()) read_step();
    });
}

void tls_conn::read_step() {
    auto room = inbuf().prepare(read_bytes);
    ::ERR_clear_error();
    const int r = ::SSL_read(ssl_, room.data(), static_cast<int>(room.size()));
    if (r > 0) return on_read({}, static_cast<std::size_t>(r));
    const int kind = ::SSL_get_error(ssl_, r);
    if (kind != SSL_ERROR_WANT_READ) return on_read(failure(r), 0);
    // What the library answered meanwhile (a key update, an alert) goes out
    // before the wait, unless it is the ticket that waits for the reply.
    if (!hold_ticket_ && !out_.empty()) send_out(owed::none, 0);
    fill(&tls_conn::read_step);
}

// ---- writing ----

std::span<const asio::const_buffer> tls_conn::join_texts(std::span<const asio::const_buffer> texts) {
    std::size_t fit = 0, bytes = 0;
    while (fit < texts.size() && bytes + texts[fit].size() <= record_bytes) bytes += texts[fit++].size();
    if (fit < 2) return texts;
    std::string& joined = file_piece();
    joined.clear();
    joined.reserve(bytes);
    for (std::size_t i = 0; i < fit; ++i) joined.append(static_cast<const char*>(texts[i].data()), texts[i].size());
    joined_ = asio::buffer(joined);
    return {&joined_, 1};
}

// Encrypts the texts (the library writes every record into out_ at once:
// its writes never wait); returns the plaintext bytes taken.
std::size_t tls_conn::encrypt(std::span<const asio::const_buffer> texts) {
    std::size_t total = 0;
    for (const auto& t : texts) {
        const char* p = static_cast<const char*>(t.data());
        std::size_t left = t.size();
        while (left > 0) {
            const int want = left < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(left) : INT_MAX;
            ::ERR_clear_error();
            const int r = ::SSL_write(ssl_, p, want);
            if (r <= 0) return total;
            p += r;
            left -= static_cast<std::size_t>(r);
            total += static_cast<std::size_t>(r);
        }
    }
    return total;
}

// Our close_notify after the final reply, in the same send: the shutdown
// that follows then has nothing left to write.  (Marking the peer's as
// received makes the library's shutdown complete without waiting for it.)
void tls_conn::queue_notify() {
    ::SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
    ::ERR_clear_error();
    ::SSL_shutdown(ssl_);
    notify_queued_ = true;
}

// Each flight of the handshake, and a reply written in one piece with the
// close_notify behind it, is one send that finds nothing unacknowledged
// before it; a connection that writes more than that is never held back
// waiting for an acknowledgement.
void tls_conn::ensure_nodelay() {
    if (nodelay_) return;
    nodelay_ = true;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

void tls_conn::do_write() {
    if (!file_next()) {
        auto texts = join_texts(begin_texts_write());
        std::size_t want = 0;
        for (const auto& t : texts) want += t.size();
        const std::size_t n = encrypt(texts);
        drop_file_piece();  // an idle connection keeps no buffer
        if (n < want) {
            const error_code ec = failure(-1);
            return asio::post(io(), [self = shared_from_this(), this, ec] { on_written(ec, 0); });
        }
        if (final_write()) queue_notify();
        else ensure_nodelay();
        return send_out(owed::texts, n);
    }
    ensure_nodelay();
    auto& front = begin_file_write();
    std::size_t want = front.left < file_piece_bytes ? static_cast<std::size_t>(front.left) : file_piece_bytes;
    std::string& piece = file_piece();
    piece.resize(want);
    ssize_t got = ::pread(front.fd, piece.data(), want, static_cast<off_t>(front.off));
    if (got <= 0) {
        return asio::post(io(), [self = shared_from_this(), this] { on_file_written(asio::error::broken_pipe, 0); });
    }
    const auto plain = static_cast<std::size_t>(got);
    const asio::const_buffer bytes = asio::buffer(piece.data(), plain);
    if (encrypt({&bytes, 1}) < plain) {
        return asio::post(io(), [self = shared_from_this(), this] { on_file_written(asio::error::broken_pipe, 0); });
    }
    send_out(owed::file, plain);
}

// Records are sent in one write of all that is collected; a send still in
// flight takes the new ones (and the completion owed) when it ends.
void tls_conn::send_out(owed what, std::size_t plain_bytes) {
    hold_ticket_ = false;
    if (what != owed::none) {
        owed_ = what;
        owed_bytes_ = plain_bytes;
    }
    if (!send_in_flight_) start_send();
}

void tls_conn::start_send() {
    if (out_.empty() && owed_ == owed::none) return;
    sending_.swap(out_);
    out_.clear();
    sending_owes_ = std::exchange(owed_, owed::none);
    sending_bytes_ = std::exchange(owed_bytes_, 0);
    send_in_flight_ = true;
    if (sending_.empty()) {  // everything already went out (the close_notify with the reply)
        asio::post(io(), [self = shared_from_this(), this] { sent({}); });
        return;
    }
    asio::async_write(socket, asio::buffer(sending_),
                      [self = shared_from_this(), this](const error_code& ec, std::size_t) { sent(ec); });
}

void tls_conn::sent(const error_code& ec) {
    send_in_flight_ = false;
    sending_.clear();
    if (sending_.capacity() > send_keep_bytes) std::string().swap(sending_);
    const owed what = std::exchange(sending_owes_, owed::none);
    const std::size_t n = sending_bytes_;
    switch (what) {
    case owed::texts: on_written(ec, ec ? 0 : n); break;
    case owed::file: on_file_written(ec, ec ? 0 : n); break;
    case owed::notify: after_notify(ec); break;
    case owed::none: break;
    }
    // (After a failure the next send fails too, and delivers what it owes.)
    if (!is_closed() && !send_in_flight_ && (!out_.empty() || owed_ != owed::none)) start_send();
}

// ---- the close ----

// Sends our close_notify without waiting for the peer's (it usually left
// with the final reply).  A request that announced the close is followed by
// nothing, so the socket closes at once; otherwise the close lingers as on
// a plain connection.
void tls_conn::do_shutdown() {
    if (!notify_queued_) queue_notify();
    send_out(owed::notify, 0);
}

void tls_conn::after_notify(const error_code& ec) {
    if (is_closed()) return;
    if (ec || session_.nothing_follows()) return finish_close();
    error_code ignored;
    socket.shutdown(plain_socket::shutdown_send, ignored);
    notify_sent_ = true;
    service();
}

void tls_conn::close_socket(bool reset) {
    error_code ec;
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

}  // namespace net::detail
