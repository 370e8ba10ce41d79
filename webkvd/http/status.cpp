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
            empty_close_reply(status_500_failed)};
}

}  // namespace http

void send_error_reply(client_state& cs, const http::status& s) {
    if (!cs.client.conn) return;
    if (!(cs.client.flags & HEAD_SENT)) {
        cs.client.conn->send(http::empty_close_reply(s));
        cs.client.flags |= HEAD_SENT;
    }
    cs.client.conn->close_after_send();
}
