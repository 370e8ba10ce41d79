#include "webkvd/api/api.hpp"

#include "webkvd/calls/pending.hpp"

namespace {

constexpr const char* api_head =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
    "Content-Type: application/json\r\n\r\n";

std::string& stored_scripts_dir() {
    static std::string dir;
    return dir;
}

std::size_t& stored_max_scripts() {
    static std::size_t n = default_max_scripts;
    return n;
}

}  // namespace

void api_configure(const std::string& scripts_dir, std::size_t max_scripts) {
    stored_scripts_dir() = scripts_dir;
    stored_max_scripts() = max_scripts;
}
const std::string& scripts_dir() { return stored_scripts_dir(); }
std::size_t max_scripts() { return stored_max_scripts(); }

void api_reply_code(client_state& cs, net::connection& c, int code) {
    c.printf_chunk(call_code_chunk, code);
    c.send_last_chunk();
    c.close_after_send();
    cs.client.conn = nullptr;
}

void api_send_head(net::connection& c) { c.printf("%s", api_head); }

int api_request(client_state& cs, const net::http_message& m, std::string_view path) {
    net::connection* c = cs.client.conn;
    if (c == nullptr) return api_done;  // nobody left to answer
    // A call sends the head itself: after its fields are stored.
    if (net::iequals(m.method, "POST")) return api_call(cs, *c, m);
    api_send_head(*c);
    if (net::iequals(m.method, "GET")) return api_list(cs, *c, path);
    return api_no_script;
}
