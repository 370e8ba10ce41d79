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

// The API's module object: its part of the configuration, given once at
// start-up (api_configure and the setters main calls), the module that
// follows its writes, and the clients' rate of script starts.
struct api_module {
    std::string scripts_dir;
    std::size_t max_scripts = default_max_scripts;
    std::size_t scripts_per_client = 0;  // 0: a share of max_scripts
    api_write_observer write_observer = nullptr;
    start_rate starts{default_script_rate};
};

api_module module;

}  // namespace

void api_configure(const std::string& scripts_dir, std::size_t max_scripts) {
    module.scripts_dir = scripts_dir;
    module.max_scripts = max_scripts;
    store_stats_on();
}
const std::string& scripts_dir() { return module.scripts_dir; }
std::size_t max_scripts() { return module.max_scripts; }

void api_set_scripts_per_client(std::size_t n) { module.scripts_per_client = n; }
std::size_t scripts_per_client() {
    const std::size_t n = module.scripts_per_client;
    return n != 0 ? n : per_client_share(max_scripts());
}

void api_set_script_rate(unsigned per_second) { module.starts.set(per_second); }
unsigned script_rate() { return module.starts.per_second(); }
void script_rate_give_back(const std::string& group) { module.starts.give_back(group, net::now_ms()); }
bool script_rate_take(const std::string& group) { return module.starts.try_take(group, net::now_ms()); }

void api_observe_writes(api_write_observer fn) { module.write_observer = fn; }
void api_write_acknowledged(std::string_view key, std::string_view value) {
    if (module.write_observer != nullptr) module.write_observer(key, value);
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
    if (net::iequals(m.method, "GET")) return api_list(x, *c, path);
    api_send_head(*c);
    return api_no_script;
}
