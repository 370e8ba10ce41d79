/*
 * Every head goes out through the two send_head overloads, which check in debug builds that the
 * bytes begin with the status line before the connection queues them under the code. The empty
 * close replies are built from the status table.
 */
#include "webkvd/http/status.hpp"

#include <cassert>

namespace http {

namespace {
constexpr std::string_view empty_close_tail = "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

void send_head(net::connection& c, const status& s, std::string&& bytes) {
    // A relayed status has an empty line, so any bytes pass.
    assert(s.line.empty() || std::string_view(bytes).starts_with(s.line));
    c.send_head(s.code, std::move(bytes));
}

void send_head(net::connection& c, const status& s, std::string_view bytes) {
    assert(s.line.empty() || bytes.starts_with(s.line));
    c.send_head(s.code, bytes);
}

void send_empty_close(net::connection& c, const status& s) { send_head(c, s, empty_close_reply(s)); }

std::string empty_close_reply(const status& s) {
    std::string r(s.line);
    r.append(empty_close_tail);
    return r;
}

net::loop::own_replies own_replies() {
    const auto own = [](const status& s) { return net::loop::own_reply{s.code, empty_close_reply(s)}; };
    return {own(status_400), own(status_413), own(status_431), own(status_500_failed), own(status_503)};
}

}  // namespace http

void send_error_reply(exchange_part& x, const http::status& s) {
    if (!x.conn) return;
    // Once a head has gone out, no second reply may follow it. The connection still closes after
    // what is queued is sent.
    if (!x.head_sent) {
        http::send_empty_close(*x.conn, s);
        x.head_sent = true;
    }
    x.conn->close_after_send();
}
