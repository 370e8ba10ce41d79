// Asking the backend whether a request may be served: a GET of the
// configured path on the backend, sent over the backend pool with the
// request's credentials.  2xx allows, 401 / 403 refuse (that answer goes to
// the browser), anything else fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "webkvd/net/connection.hpp"

namespace auth {

struct config {
    std::string url;             // path on the backend that answers; empty: no check
    unsigned cache_seconds = 0;  // how long an allowing answer is remembered; 0: never
    // What is protected: the routes whose policy says so, or else the local
    // routes whose path begins with one of `prefixes` (any letter case).
    bool by_route_policy = true;
    std::vector<std::string> prefixes;
    bool programs = true;        // CGI programs, wherever they are
};
void configure(const config& cfg);
const config& settings();
// True when requests are to be checked.
bool enabled();

enum class verdict : unsigned char { allowed, refused, failed };

// The end of a check.  reply: for refused, the whole reply to pass to the
// browser (status, WWW-Authenticate, Content-Type, body); empty otherwise.
using done_fn = void (*)(void* owner, verdict v, std::string_view reply);

struct check;

// True when the cache holds an allowing answer for m's credentials.
bool allowed_by_cache(const net::http_message& m);

// Starts the check of request m.  done is called once, later, from the event
// loop (never from within start), unless cancel() comes first.  Null when no
// check could be started (no backend route, no memory, no connection): the
// request counts as failed, and done is not called.
check* start(const net::http_message& m, done_fn done, void* owner);

// The owner no longer waits: done is not called, the backend link is closed.
void cancel(check* k);

// A refusal's body is passed on up to this size; a longer one fails the check.
inline constexpr std::size_t max_refusal_body = 64 * 1024;

// Headers of the request to the backend.
inline constexpr std::string_view original_method_header = "X-Original-Method";
inline constexpr std::string_view original_uri_header = "X-Original-URI";

}  // namespace auth
