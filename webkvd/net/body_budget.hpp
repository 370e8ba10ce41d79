// The memory budget that every request body buffered for a locally served
// request draws on.  Each such body holds one reservation: taken from
// Content-Length when the head is complete, or grown as a chunked body grows,
// and given back once the body has been handled or the connection ends.
#pragma once

#include <cstddef>

namespace net::detail {

class body_reservation {
public:
    body_reservation() = default;
    ~body_reservation() { release(); }
    body_reservation(const body_reservation&) = delete;
    body_reservation& operator=(const body_reservation&) = delete;

    // Grows the reservation to total bytes.  False, and nothing changes, when
    // that would take the bodies together past loop::settings().body_budget.
    bool grow_to(std::size_t total);
    void release();

private:
    std::size_t bytes_ = 0;
};

}  // namespace net::detail
