/*
 * Both tests gate the single resend after a stale link: the request must be a bodiless GET, HEAD
 * or OPTIONS, and the backend must have closed without answering.
 */
#include "webkvd/proxy/retry.hpp"

#include <array>
#include <string_view>

namespace {
constexpr std::array<std::string_view, 3> repeatable_methods = {"GET", "HEAD", "OPTIONS"};
}  // namespace

bool request_repeatable(const net::http_message& m) {
    bool safe = false;
    for (std::string_view method : repeatable_methods)
        if (m.method == method) safe = true;
    return safe && !m.chunked && m.content_length <= 0;
}

bool ended_unanswered(const net::connection& c) {
    return c.ended_by_peer() && !c.has_unread_input();
}
