#include "webkvd/api/api.hpp"

#include <chrono>

#include "webkvd/api/client_share.hpp"
#include "webkvd/api/store_stats.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/http/reply_head.hpp"
#include "webkvd/net/clock.hpp"

namespace {

constexpr std::string_view api_headers =
    "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n";

std::string& stored_scripts_dir() {
    static std::string dir;
    return dir;
}

std::size_t& stored_max_scripts() {
    static std::size_t n = default_max_scripts;
    return n;
}

std::size_t& stored_scripts_per_client() {
    static std::size_t n = 0;
    return n;
}

api_write_observer& write_observer() {
    static api_write_observer fn = nullptr;
    return fn;
}

start_rate& starts() {
    static start_rate r(default_script_rate);
    return r;
}

}  // namespace

void api_configure(const std::string& scripts_dir, std::size_t max_scripts) {
    stored_scripts_dir() = scripts_dir;
    stored_max_scripts() = max_scripts;
    store_stats_on();
}
const std::string& scripts_dir() { return stored_scripts_dir(); }
std::size_t max_scripts() { return stored_max_scripts(); }

void api_set_scripts_per_client(std::size_t n) { stored_scripts_per_client() = n; }
std::size_t scripts_per_client() {
    const std::size_t n = stored_scripts_per_client();
    return n != 0 ? n : per_client_share(max_scripts());
}

void api_set_script_rate(unsigned per_second) { starts().set(per_second); }
unsigned script_rate() { return starts().per_second(); }
void script_rate_give_back(const std::string& group) { starts().give_back(group, net::now_ms()); }
bool script_rate_take(const std::string& group) { return starts().try_take(group, net::now_ms()); }

void api_observe_writes(api_write_observer fn) { write_observer() = fn; }
void api_write_acknowledged(std::string_view key, std::string_view value) {
    if (write_observer() != nullptr) write_observer()(key, value);
}

void api_reply_code(exchange_part& x, net::connection& c, int code) {
    c.printf_chunk(call_code_chunk, code);
    c.send_last_chunk();
    c.close_after_send();
    x.conn = nullptr;
}

void api_send_head(net::connection& c) { http::send_reply_head(c, http::status_200, api_headers); }

int api_request(exchange_part& x, const net::http_message& m, std::string_view path) {
    net::connection* c = x.conn;
    if (c == nullptr) return api_done;  // nobody left to answer
    // A call sends the head itself: after its fields are stored.
    if (net::iequals(m.method, "POST")) return api_call(x, *c, m);
    api_send_head(*c);
    if (net::iequals(m.method, "GET")) return api_list(x, *c, path);
    return api_no_script;
}
