/*
 * Builds a head from the table's status line, the caller's header lines and the closing blank
 * line, then writes it through http::send_head, which records the code.
 */
#include "webkvd/http/reply_head.hpp"

namespace http {

namespace {
constexpr std::string_view head_end = "\r\n";
}  // namespace

std::string reply_head(const status& s, std::string_view header_lines) {
    std::string head;
    // One allocation, sized for all three parts.
    head.reserve(s.line.size() + header_lines.size() + head_end.size());
    head.append(s.line).append(header_lines).append(head_end);
    return head;
}

void send_reply_head(net::connection& c, const status& s, std::string_view header_lines) {
    send_head(c, s, reply_head(s, header_lines));
}

}  // namespace http
