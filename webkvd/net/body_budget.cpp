#include "webkvd/net/body_budget.hpp"

#include "webkvd/net/connection.hpp"

namespace net::detail {

namespace {
std::size_t in_use = 0;
}  // namespace

bool body_reservation::grow_to(std::size_t total) {
    if (total <= bytes_) return true;
    std::size_t more = total - bytes_;
    std::size_t budget = loop::settings().body_budget;
    if (in_use > budget || more > budget - in_use) return false;
    in_use += more;
    bytes_ = total;
    return true;
}

void body_reservation::release() {
    in_use -= bytes_;
    bytes_ = 0;
}

}  // namespace net::detail

std::size_t net::loop::buffered_body_bytes() { return detail::in_use; }
