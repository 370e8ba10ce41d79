#include "webkvd/http/status.hpp"

namespace http {

namespace {
constexpr std::string_view empty_close_tail = "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string empty_close_reply(const status& s) {
    std::string r(s.line);
    r.append(empty_close_tail);
    return r;
}

net::loop::own_replies own_replies() {
    return {empty_close_reply(status_400), empty_close_reply(status_413), empty_close_reply(status_431),
            empty_close_reply(status_500_failed), empty_close_reply(status_503)};
}

}  // namespace http

void send_error_reply(exchange_part& x, const http::status& s) {
    if (!x.conn) return;
    if (!x.head_sent) {
        x.conn->send(http::empty_close_reply(s));
        x.head_sent = true;
    }
    x.conn->close_after_send();
}
