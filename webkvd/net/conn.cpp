// Construction, endpoints and the service step of a connection.
#include "webkvd/net/conn.hpp"
#include "webkvd/net/address_text.hpp"

#include <sys/socket.h>


namespace net::detail {

conn_base::conn_base(bool outbound) : session_(*this, outbound), outbound_(outbound) {}

conn_base::~conn_base() {
    stop_count();
    if (out_) out_->queue.drop();
}

// The endpoints stay as they are while the socket is open: an accepted
// connection knows its peer from the accept (and its local end when the
// listener has a specific address); the rest is asked of the kernel once,
// when first wanted, and kept with its text (several layers ask for them
// on every request).
void conn_base::endpoint_memo::keep(const tcp::endpoint& e) {
    known = true;
    port = e.port();
    text = address_text(e.address());
}

void conn_base::set_endpoints(std::optional<tcp::endpoint> peer, std::optional<tcp::endpoint> local) {
    endpoints_askable_ = true;
    if (peer) peer_ep_.keep(*peer);
    if (local) {
        local_ep_ = std::make_unique<endpoint_memo>();
        local_ep_->keep(*local);
    }
}

const conn_base::endpoint_memo& conn_base::endpoint(bool peer) const {
    static const endpoint_memo unknown;
    endpoint_memo* m = peer ? &peer_ep_ : local_ep_.get();
    if ((m != nullptr && m->known) || !endpoints_askable_) return m != nullptr ? *m : unknown;
    const int fd = native_socket();
    if (fd < 0) return m != nullptr ? *m : unknown;
    tcp::endpoint e;
    auto len = static_cast<socklen_t>(e.capacity());
    const int rc = peer ? ::getpeername(fd, e.data(), &len) : ::getsockname(fd, e.data(), &len);
    if (rc != 0) return m != nullptr ? *m : unknown;  // not kept on failure: an address may be had later
    e.resize(len);
    if (m == nullptr) {
        local_ep_ = std::make_unique<endpoint_memo>();
        m = local_ep_.get();
    }
    m->keep(e);
    return *m;
}

std::string conn_base::peer_address() const { return endpoint(true).text; }
unsigned conn_base::peer_port() const { return endpoint(true).port; }
unsigned conn_base::local_port() const { return endpoint(false).port; }
std::string conn_base::local_address() const { return endpoint(false).text; }

void conn_base::service() {
    move_along();
    recount();  // parsing moves the message's phase
}

// Moves everything along that can move: parses buffered input, starts the
// next write, carries out what the session asks once the queue is written,
// and reads.
void conn_base::move_along() {
    if (is_closed()) return;
    if (close_pending()) return finish_close();
    if (session_.connecting()) return;
    if (inbuf().size() > 0) session_.run();
    if (is_closed()) return;
    if (close_pending()) return finish_close();
    if (write_ == write_state::idle && !queue_empty()) do_write();
    if (write_ == write_state::idle && queue_empty()) {
        switch (session_.when_drained(peer_eof_, [this] { return nothing_unread(); })) {
        case drained::stay: break;
        case drained::close: return finish_close();
        case drained::linger: begin_linger(); break;
        }
    }
    if (is_closed() || read_in_flight_ || peer_eof_) return;
    // While a closing reply drains nothing is read: what the peer sends meanwhile
    // waits in the kernel and is discarded by the lingering close.
    if (session_.wants_socket_read(shutdown_reads())) do_read();
}

}  // namespace net::detail
