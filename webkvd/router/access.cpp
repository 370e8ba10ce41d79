/*
 * Turns the operator's trusted-origin and allowed-host texts into access_rules at start-up and
 * reports bad entries as notices. It then admits or refuses each request head by checking the
 * host, host-only and cross-site rules in that order. A refusal writes an empty closing reply and
 * returns false, so callers can return its result directly.
 */
#include "webkvd/router/access.hpp"

#include <algorithm>
#include <vector>

#include "webkvd/http/log.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/http/text.hpp"
#include "webkvd/proxy/upgrade.hpp"
#include "webkvd/router/allowed_hosts.hpp"
#include "webkvd/router/cross_site.hpp"
#include "webkvd/router/host_only.hpp"
#include "webkvd/router/origin.hpp"

namespace {

constexpr const char* trusted_origins_name = "WEBKVD_TRUSTED_ORIGINS";
constexpr const char* allowed_hosts_name = "WEBKVD_ALLOWED_HOSTS";
constexpr const char* ignored_entry_format = "%s: ignored entry \"%s\"\n";
// Shown at the level of the start-up lines.
constexpr int ignored_entry_notice_level = 3;
constexpr char list_separator = ',';

// A trusted origin as an operator may write it: with or without one final "/".
std::vector<route_access::origin> parse_trusted(std::string_view text, std::vector<std::string>& bad) {
    std::vector<route_access::origin> list;
    while (!text.empty()) {
        // min turns a missing comma into the text's end, so the prefix removal below never
        // overruns. For "a,b" the first pass takes "a" and drops two characters, and the second
        // takes "b" and empties the text.
        const std::size_t comma = std::min(text.find(list_separator), text.size());
        std::string_view entry = http::trim(text.substr(0, comma));
        text.remove_prefix(std::min(comma + 1, text.size()));
        if (entry.empty()) continue;
        std::string_view bare = entry;
        // Only one final slash is dropped, and a failed parse reports the entry as written, slash
        // included.
        if (bare.back() == '/') bare.remove_suffix(1);
        route_access::origin o;
        if (route_access::parse_origin(bare, o))
            list.push_back(std::move(o));
        else
            bad.emplace_back(entry);
    }
    return list;
}

void report(const char* variable, const std::vector<std::string>& bad) {
    for (const std::string& entry : bad) notice(ignored_entry_notice_level, ignored_entry_format, variable, entry.c_str());
}

bool refuse(net::connection& c, const http::status& s) {
    http::send_empty_close(c, s);
    c.close_after_send();
    return false;
}

}  // namespace

access_rules access_parse(const access_settings& s) {
    access_rules r;
    std::vector<std::string> bad;
    r.trusted = parse_trusted(s.trusted_origins, bad);
    report(trusted_origins_name, bad);
    if (!s.allowed_hosts.empty()) {
        // Cleared so that trusted-origin entries are not reported again under the allowed-hosts
        // name.
        bad.clear();
        r.hosts = route_access::parse_allowed_hosts(s.allowed_hosts, bad);
        report(allowed_hosts_name, bad);
    }
    return r;
}

bool access_admit(net::connection& c, const net::http_message& m, const route_policy& policy, bool is_https,
                  const access_rules& r) {
    if (!route_access::host_allowed(m, r.hosts)) return refuse(c, http::status_421);
    if (policy.host_only && !route_access::peer_is_host(c)) return refuse(c, http::status_403);
    // A WebSocket request counts as state-changing only on a route that tunnels.
    const bool changes_state = (policy.state_changing & method_bit_of(m.method)) != 0 ||
                               (policy.tunnels && asks_websocket(m));
    if (changes_state && route_access::from_other_site(m, is_https, r.trusted)) return refuse(c, http::status_403);
    return true;
}
