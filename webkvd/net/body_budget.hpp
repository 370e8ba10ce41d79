// The memory budget that every request body buffered for a locally served
// request draws on.  Each such body holds one reservation: taken from
// Content-Length once the request is admitted, or grown as a chunked body
// grows, and given back once the body has been handled or the connection ends.
//
// The budget is shared so that no client can take it from the others:
//   - the host itself (its scripts posting results) has a reserve that
//     requests from the network never take;
//   - one client (client_key()) holds at most its share, which is never less
//     than the largest body one request may buffer, so that it can still
//     send one.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <optional>

namespace net::detail {

// The part of budget that only the host's own requests may take.
std::size_t host_reserve(std::size_t budget);
// What one client other than the host may hold of budget.
std::size_t client_share(std::size_t budget);

class body_reservation {
public:
    body_reservation() = default;
    ~body_reservation() { release(); }
    body_reservation(const body_reservation&) = delete;
    body_reservation& operator=(const body_reservation&) = delete;

    // Whose bodies this reservation holds; before the first grow_to().  A
    // reservation bound to nobody counts as a client of its own.
    void bind(const std::optional<boost::asio::ip::address>& client, bool from_host);

    // Grows the reservation to total bytes.  False, and nothing changes, when
    // that would take the bodies together past loop::settings().body_budget,
    // a network client's bodies into the host's reserve, or this client past
    // its share.
    bool grow_to(std::size_t total);
    void release();

private:
    std::size_t bytes_ = 0;
    std::optional<boost::asio::ip::address> client_;
    bool from_host_ = false;
};

}  // namespace net::detail
