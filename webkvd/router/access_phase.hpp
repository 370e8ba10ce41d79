// The access phase: the steps the router runs on every request before the
// chosen route's handler sees it, in this order:
//  1. the route's policy (access.hpp): allowed host, host-only, cross-site
//     writes; a refusal is the reply and the connection closes;
//  2. the access check (auth_gate.hpp): a protected request waits for the
//     login backend's answer, and goes to its route only once allowed.
// A CGI program that the file server found passes the same steps, with
// program_policy, before it starts.  Routes never call a step themselves.
#pragma once

#include "webkvd/cgi/script.hpp"
#include "webkvd/router/exchange.hpp"
#include "webkvd/router/route.hpp"
#include "webkvd/net/connection.hpp"

enum class access_verdict : unsigned char {
    admitted,  // the route's handler gets the request now
    refused,   // answered by a policy step: the request reaches no route
    held,      // taken by a step (waiting for it, or answered by it) after
               // the policy admitted it: the request belongs to its route
};

// At a request head for the route at route_index of d.table.
access_verdict access_phase_head(exchange& x, net::connection& c, const net::http_message& m, const route_dispatch& d,
                                 int route_index);

// Before program s starts for request m: true when a step refused it (the
// refusal is the reply) or holds it (it starts once allowed).
bool access_phase_program(net::connection& c, const net::http_message& m, cgi::script& s, bool is_https);

// Events of a client connection whose request a step holds; true when taken.
bool access_phase_event(exchange& x, net::connection& c, int ev, void* ev_data);

// True while a step holds the request of x: the connection must stay open.
bool access_phase_waiting(const exchange& x);
