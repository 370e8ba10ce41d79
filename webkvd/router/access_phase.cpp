#include "webkvd/router/access_phase.hpp"

#include <span>

#include "webkvd/router/access.hpp"
#include "webkvd/router/auth_gate.hpp"
#include "webkvd/router/settings.hpp"

namespace {

// One step of the phase; every hook but head and program may be null.
struct access_step {
    access_verdict (*head)(exchange& x, net::connection& c, const net::http_message& m, const route_dispatch& d,
                           int route_index);
    bool (*program)(net::connection& c, const net::http_message& m, cgi::script& s, bool is_https);
    bool (*event)(exchange& x, net::connection& c, int ev, void* ev_data);
    bool (*waiting)(const exchange& x);
};

access_verdict policy_head(exchange& x, net::connection& c, const net::http_message& m, const route_dispatch& d,
                           int route_index) {
    route_policy policy = d.table[static_cast<std::size_t>(route_index)].policy;
    // A host-only route that the access check protects is open to whoever
    // the check allows.
    if (policy.host_only && policy.is_protected && auth_gate_protects(d.table, route_index, m.uri))
        policy.host_only = false;
    const bool admitted = access_admit(c, m, policy, x.is_https, router_state().access);
    return admitted ? access_verdict::admitted : access_verdict::refused;
}

bool policy_program(net::connection& c, const net::http_message& m, cgi::script&, bool is_https) {
    return !access_admit(c, m, program_policy, is_https, router_state().access);
}

access_verdict check_head(exchange& x, net::connection& c, const net::http_message& m, const route_dispatch& d,
                          int route_index) {
    if (!auth_gate_head(x, c, m, d, route_index)) return access_verdict::admitted;
    // The request is admitted once every check has passed: only then may
    // its body take part of the body budget or be asked for with 100
    // Continue.  While the check is out, the connection waits for its answer.
    if (auth_gate_waiting(x)) c.defer_admission();
    return access_verdict::held;
}

constexpr access_step steps[] = {
    {policy_head, policy_program, nullptr, nullptr},
    {check_head, auth_gate_program, auth_gate_event, auth_gate_waiting},
};

}  // namespace

access_verdict access_phase_head(exchange& x, net::connection& c, const net::http_message& m, const route_dispatch& d,
                                 int route_index) {
    for (const access_step& s : steps)
        if (access_verdict v = s.head(x, c, m, d, route_index); v != access_verdict::admitted) return v;
    return access_verdict::admitted;
}

bool access_phase_program(net::connection& c, const net::http_message& m, cgi::script& s, bool is_https) {
    for (const access_step& step : steps)
        if (step.program(c, m, s, is_https)) return true;
    return false;
}

bool access_phase_event(exchange& x, net::connection& c, int ev, void* ev_data) {
    for (const access_step& s : steps)
        if (s.event != nullptr && s.event(x, c, ev, ev_data)) return true;
    return false;
}

bool access_phase_waiting(const exchange& x) {
    for (const access_step& s : steps)
        if (s.waiting != nullptr && s.waiting(x)) return true;
    return false;
}
