/*
 * Recognizes WebSocket upgrades by scanning the comma lists in the Connection and Upgrade fields.
 * A request tunnels only when it has no body, and a reply confirms with status 101.
 */
#include "webkvd/proxy/upgrade.hpp"

#include "webkvd/http/text.hpp"

namespace {
constexpr std::string_view connection_name = "Connection";
constexpr std::string_view upgrade_name = "Upgrade";
constexpr std::string_view upgrade_token = "upgrade";
constexpr std::string_view websocket_token = "websocket";
constexpr std::string_view http_1_1 = "HTTP/1.1";
constexpr char list_separator = ',';
constexpr int switching_protocols = 101;
}  // namespace

bool lists_token(const net::http_message& m, std::string_view name, std::string_view token) {
    for (const net::http_header& h : m.headers) {
        // Every field with that name is searched, so the token may sit in a later, repeated field.
        if (!net::iequals(h.name, name)) continue;
        std::string_view rest = h.value;
        for (;;) {
            std::size_t comma = rest.find(list_separator);
            // substr with npos takes the last element whole; for example, "keep-alive, Upgrade"
            // matches "upgrade" at its second element.
            if (net::iequals(http::trim(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool asks_websocket(const net::http_message& m) {
    return m.is_request && net::iequals(m.proto, http_1_1) && lists_token(m, connection_name, upgrade_token) &&
           lists_token(m, upgrade_name, websocket_token);
}

bool tunnel_request(const net::http_message& m) {
    return asks_websocket(m) && !m.chunked && m.content_length <= 0;
}

bool accepts_websocket(const net::http_message& reply) {
    // Only the reply's Upgrade field is read; its Connection field is not consulted.
    return !reply.is_request && reply.resp_code == switching_protocols &&
           lists_token(reply, upgrade_name, websocket_token);
}
