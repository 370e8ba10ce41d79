// Plain TCP transport: reads sized to the traffic, gathered writes of the
// queued texts, file segments sent from a small buffer, and a half close.
#include "webkvd/net/plain_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace net::detail {

namespace {
constexpr std::size_t file_piece_bytes = 64 * 1024;
constexpr std::size_t file_turn_bytes = 16 * 1024 * 1024;
// Texts of a final write sent in one held-back call; more go the usual way.
constexpr std::size_t max_final_pieces = 16;
constexpr std::uint8_t max_direct_reads = 8;

// Large transfers get larger reads (a read that filled its room, or took
// more than a small one holds: a stream that outran us for a moment is
// still one); a quiet connection keeps a small buffer.
std::uint32_t next_read_size(std::size_t n, std::size_t want) {
    return n == want || n > plain_read_min ? read_max : plain_read_min;
}
}  // namespace

void plain_conn::do_read() {
    read_in_flight_ = true;
    // A new connection's first read goes into the loop's scratch room: one
    // that never sends anything (or is refused before it does) then never
    // holds an input buffer.  Only the first: a later read done here and
    // not by the loop could nest without bound under a pipelining client.
    if (!first_read_done_) {
        first_read_done_ = true;
        if (read_into_scratch()) return;
        drained_scope dry(drained_, true);  // it would have blocked just now
        return wait_then_read();
    }
    // Bytes are expected but none are there now: waiting first saves the
    // read that would find nothing.
    if (!quiet()) return drained_ ? wait_ready() : read_now();
    // Nothing buffered and nothing expected soon (an idle keep-alive
    // connection, a browser waiting for its script): wait without holding a
    // buffer, so that many such connections cost little memory.
    inbuf().shrink_to_fit();
    if (emptied_) return wait_ready();
    ask_for_rest_counts();
    wait_then_read();
}

// A client that stays for another request has its reads tell what they left
// unread, so that its later waits between requests need no epoll_ctl; the
// one system call is made only for such a client.
void plain_conn::ask_for_rest_counts() {
    if (is_outbound() || rest_counts_ != rest_counts::not_asked || session_.life_now() != life::open) return;
    int on = 1;
    rest_counts_ = ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0
                       ? rest_counts::on
                       : rest_counts::refused;
}

void plain_conn::wait_then_read() {
    if (drained_) return wait_ready();
    socket.async_wait(plain_socket::wait_read,
                      [self = shared_from_this(), this](const error_code& ec) { on_readable(ec); });
}

void plain_conn::wait_ready() {
    auto& reactor = asio::use_service<asio::detail::reactor>(io());
    auto* op = new ready_op(std::static_pointer_cast<plain_conn>(shared_from_this()));
    reactor.start_op(asio::detail::reactor::read_op, socket.native_handle(), socket.reactor_data(), op, false,
                     true);
    // The reactor owns the op now, but completes it only on the loop's one
    // thread, after this returns.
    op->starting = false;
}

asio::detail::reactor_op::status plain_conn::ready_op::perform_now(reactor_op* base) {
    // Asked as the wait starts: not ready (the socket is drained).  Asked
    // when the reactor reports the socket: ready.
    return static_cast<ready_op*>(base)->starting ? not_done : done;
}

void plain_conn::ready_op::complete_now(void* owner, asio::detail::operation* base, const error_code&,
                                        std::size_t) {
    std::unique_ptr<ready_op> op(static_cast<ready_op*>(base));
    const error_code ec = op->ec_;
    std::shared_ptr<plain_conn> c = std::move(op->held);
    op.reset();
    // No owner: the loop is being torn down, and the wait only lets go.
    if (owner != nullptr) c->on_readable(ec);
}

void plain_conn::on_readable(const error_code& ec) {
    if (is_closed()) return;
    if (ec) return on_read(ec, 0);
    const std::size_t want = read_size_;
    error_code rec;
    bool emptied = false;
    std::size_t n = read_telling_rest(inbuf().prepare(want), rec, emptied);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
        // Only a read that would block proves the socket drained: one short
        // of its room may have left the peer's close (or reset) unread, which
        // came with the bytes and will not be reported again.
        drained_scope dry(drained_, true);
        read_in_flight_ = false;
        return service();
    }
    read_size_ = n == want ? read_max : plain_read_min;
    drained_scope empty(emptied_, emptied);
    on_read(rec, n);
}

std::size_t plain_conn::read_telling_rest(asio::mutable_buffer room, error_code& ec, bool& emptied) {
    emptied = false;
    if (rest_counts_ != rest_counts::on) return socket.read_some(room, ec);
    iovec iov{room.data(), room.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket.native_handle(), &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        ec = error_code(errno, asio::error::get_system_category());
        return 0;
    }
    if (n == 0) {
        ec = asio::error::eof;
        return 0;
    }
    ec = {};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ) continue;
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        emptied = left == 0;  // a close still to be read counts as one byte
    }
    return static_cast<std::size_t>(n);
}

void plain_conn::connected_after_read(const error_code& ec, std::size_t n) {
    first_read_done_ = true;
    read_in_flight_ = true;  // the read is made: the start must not begin another
    connected();
    if (!ec && n > 0) std::memcpy(inbuf().prepare(n).data(), read_scratch().data(), n);
    on_read(ec, n);
}

bool plain_conn::read_into_scratch() {
    std::span<char> room = read_scratch();
    error_code ec;
    std::size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (!ec && n > 0) std::memcpy(inbuf().prepare(n).data(), room.data(), n);
    on_read(ec, n);
    return true;
}

void plain_conn::read_now() {
    std::size_t want = read_size_;
    // After a large read more is usually waiting: it is read at once, not
    // after a turn of the loop whose wait would only find it there.  A few
    // in a row at most, each inside the last one's handling: other
    // connections get their turn, and the stack stays shallow.
    if (want == read_max && direct_reads_ < max_direct_reads) {
        ++direct_reads_;
        error_code ec;
        const std::size_t n = socket.read_some(inbuf().prepare(want), ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            read_size_ = next_read_size(n, want);
            return on_read(ec, n);
        }
    }
    direct_reads_ = 0;
    socket.async_read_some(inbuf().prepare(want), [self = shared_from_this(), this, want](const error_code& ec,
                                                                                        std::size_t n) {
        read_size_ = next_read_size(n, want);
        on_read(ec, n);
    });
}

void plain_conn::do_write() {
    if (file_next()) {
        ensure_nodelay();
        return send_file_piece();
    }
    auto texts = begin_texts_write();
    // A reply written in one piece and followed by the close is never held
    // back for an acknowledgement (the close pushes it out), so such a
    // connection does without the extra system call.
    if (final_write()) {
        if (send_final(texts)) return;
    } else {
        ensure_nodelay();
    }
    asio::async_write(socket, texts,
                      [self = shared_from_this(), this](const error_code& ec, std::size_t n) { on_written(ec, n); });
}

// The last output before the close: sent held back (MSG_MORE) so that the
// close that follows at once sends its tail and the FIN in one segment, a
// packet fewer for the client to take.  Every path from the completion ends
// in close() or shutdown(), both of which push the held bytes out.  False
// when nothing was sent: the ordinary write then reports what happened.
bool plain_conn::send_final(std::span<const asio::const_buffer> texts) {
    std::array<iovec, max_final_pieces> iov{};
    if (texts.size() > iov.size()) return false;
    std::size_t total = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        iov[i] = iovec{const_cast<void*>(texts[i].data()), texts[i].size()};
        total += texts[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = texts.size();
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    const auto sent = static_cast<std::size_t>(n);
    if (sent == total) {
        // Completed as a write started now would be: from the loop, not
        // from inside the caller.
        asio::post(socket.get_executor(), [self = shared_from_this(), this, sent] { on_written({}, sent); });
        return true;
    }
    boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(texts);
    rest.consume(sent);
    asio::async_write(socket, rest, [self = shared_from_this(), this, sent](const error_code& ec, std::size_t m) {
        on_written(ec, sent + m);
    });
    return true;
}

void plain_conn::ensure_nodelay() {
    if (nodelay_) return;
    nodelay_ = true;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// Sends file bytes while the socket takes them (up to a turn's worth, so
// other connections get theirs), and waits for room only when it is full.
// Plain reads and sends: on loopback and on small devices they move file
// bytes faster than sendfile(2) does.
void plain_conn::send_file_piece() {
    auto& front = begin_file_write();
    off_t off = static_cast<off_t>(front.off);
    std::uint64_t left = front.left;
    std::size_t total = 0;
    std::string& piece = file_piece();
    if (piece.size() != file_piece_bytes) piece.resize(file_piece_bytes);
    while (left > 0 && total < file_turn_bytes) {
        std::size_t want = left < file_piece_bytes ? static_cast<std::size_t>(left) : file_piece_bytes;
        ssize_t got = ::pread(front.fd, piece.data(), want, off);
        if (got <= 0)  // read error, or the file shrank under us
            return on_file_written(asio::error::broken_pipe, 0);
        ssize_t n = ::send(socket.native_handle(), piece.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
        if (n > 0) {
            off += n;
            total += static_cast<std::size_t>(n);
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return on_file_written(asio::error::broken_pipe, 0);
    }
    if (total > 0) return on_file_written({}, total);
    socket.async_wait(plain_socket::wait_write, [self = shared_from_this(), this](const error_code& ec) {
        if (is_closed()) return;
        if (ec) return on_file_written(ec, 0);
        send_file_piece();
    });
}

bool plain_conn::nothing_unread() {
    if (session_.nothing_follows()) return true;  // nothing may follow its last request: the kernel is not asked
    if (inbuf().size() > 0 || !session_.complete_messages_only()) return false;
    error_code ec;
    return socket.available(ec) == 0 && !ec;
}

void plain_conn::do_shutdown() {
    error_code ec;
    socket.shutdown(plain_socket::shutdown_send, ec);
    service();
}

void plain_conn::close_socket(bool reset) {
    error_code ec;
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
}

}  // namespace net::detail
