// Construction, endpoints and the service step of a connection.
#include "webkvd/net/conn.hpp"

namespace net::detail {

conn_base::conn_base(bool outbound) : session_(*this, outbound), inbuf_(session_.input()), outbound_(outbound) {}

conn_base::~conn_base() { queue_.drop(); }

void conn_base::set_endpoints(const tcp::socket& s, std::optional<tcp::endpoint> peer,
                              std::optional<tcp::endpoint> local) {
    socket_ = &s;
    peer_ = std::move(peer);
    local_ = std::move(local);
}

const std::optional<tcp::endpoint>& conn_base::peer_end() const {
    if (!peer_ && socket_) {
        error_code ec;
        auto remote = socket_->remote_endpoint(ec);
        if (!ec) peer_ = remote;
    }
    return peer_;
}

const std::optional<tcp::endpoint>& conn_base::local_end() const {
    if (!local_ && socket_) {
        error_code ec;
        auto local = socket_->local_endpoint(ec);
        if (!ec) local_ = local;
    }
    return local_;
}

std::string conn_base::peer_address() const {
    const auto& e = peer_end();
    return e ? e->address().to_string() : std::string();
}

unsigned conn_base::peer_port() const {
    const auto& e = peer_end();
    return e ? e->port() : 0;
}

unsigned conn_base::local_port() const {
    const auto& e = local_end();
    return e ? e->port() : 0;
}

std::string conn_base::local_address() const {
    const auto& e = local_end();
    return e ? e->address().to_string() : std::string();
}

// Moves everything along that can move: parses buffered input, starts the
// next write, begins the close once the queue is written, and reads.
void conn_base::service() {
    if (life_ == life::closed) return;
    if (close_pending()) return finish_close();
    if (life_ == life::connecting || life_ == life::connecting_to_close) return;
    if (inbuf_.size() > 0) session_.run();
    if (life_ == life::closed) return;
    if (close_pending()) return finish_close();
    if (write_ == write_state::idle && !queue_.empty()) do_write();
    if (write_ == write_state::idle && queue_.empty()) {
        if (life_ == life::closing_after_send) {
            begin_graceful_close();
        } else if (life_ == life::open && peer_eof_) {
            finish_close();
            return;
        }
    }
    if (life_ == life::closed || read_in_flight_ || peer_eof_) return;
    if (life_ == life::shut_down && shutdown_reads()) return;
    // While a closing reply drains nothing is read: what the peer sends meanwhile
    // waits in the kernel and is discarded by the lingering close.
    bool want = life_ == life::shut_down || (life_ == life::open && session_.wants_read());
    if (want) do_read();
}

}  // namespace net::detail
