#include "webkvd/api/api.hpp"

namespace {

constexpr const char* api_head =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
    "Content-Type: application/json\r\n\r\n";

std::string& stored_scripts_dir() {
    static std::string dir;
    return dir;
}

}  // namespace

void api_configure(const std::string& scripts_dir) { stored_scripts_dir() = scripts_dir; }
const std::string& scripts_dir() { return stored_scripts_dir(); }

int api_request(client_state& cs, const net::http_message& m, std::string_view path) {
    net::connection* c = cs.client.conn;
    if (c == nullptr) return api_done;  // nobody left to answer
    c->printf("%s", api_head);
    if (net::iequals(m.method, "POST")) return api_call(cs, *c, m);
    if (net::iequals(m.method, "GET")) return api_list(cs, *c, path);
    return api_no_script;
}
