// Asking the backend whether a request may be served: a GET of the
// configured path on the backend, with the request's credentials.  2xx
// allows, 401 / 403 refuse (that answer goes to the browser), anything else
// fails.
//
// The check never shares a connection with client traffic: it has its own
// pool of links to the backend, which carry nothing but bodiless check
// requests.  A client's bytes that a backend kept unread (a body it ignored)
// therefore can never become part of a check or of its answer, and an
// answer counts only when it is one complete, well-framed reply with
// nothing after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webkvd/net/connection.hpp"
#include "webkvd/proxy/head.hpp"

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
// The check uses cfg from now on, by reference: main's record, which
// outlives the server.  Until then: no check.
void configure(const config& cfg);
const config& settings();
// True when requests are to be checked.
bool enabled();

// allowed / refused: the backend's answer.  failed: an answer that is
// neither (another status, an over-long refusal).  unavailable: no usable
// answer at all (no connection, no answer in time, a close before the
// answer ended, an answer that cannot be read or has bytes after it); a
// notice line names the check URL, the backend and the cause.
enum class verdict : unsigned char { allowed, refused, failed, unavailable };

// The end of a check.  status: the answer's status (0 when none came);
// reply: for refused, the whole reply to pass to the browser (status,
// WWW-Authenticate, Content-Type, body); empty otherwise.
using done_fn = void (*)(void* owner, verdict v, int status, std::string_view reply);

struct check;

// True when the cache holds an allowing answer for m's credentials, method
// and path.
bool allowed_by_cache(const net::http_message& m);

// Lookups of allowed_by_cache while the cache is on, since start.
struct cache_counters {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};
cache_counters& cache_counts();

// Starts the check of request m, sent by `from`.  done is called once,
// later, from the event loop (never from within start), unless cancel()
// comes first.  Null when no check could be started (no backend route, no
// memory): the request counts as failed, and done is not called.
check* start(const net::http_message& m, const request_origin& from, done_fn done, void* owner);

// The owner no longer waits: done is not called, the backend link is closed.
void cancel(check* k);

// Closes the parked links of the check's pool (tests; the server keeps them).
void close_idle_links();

// A refusal's body is passed on up to this size; a longer one fails the check.
inline constexpr std::size_t max_refusal_body = 64 * 1024;

// Headers of the request to the backend.
inline constexpr std::string_view original_method_header = "X-Original-Method";
inline constexpr std::string_view original_uri_header = "X-Original-URI";

// The body of the reply a request gets when the check has no usable answer.
inline constexpr std::string_view unavailable_text = "the login service is not answering\n";

// The notice line of a check without a usable answer: check URL, backend
// address, cause.
inline constexpr const char* unavailable_format = "access check %s on backend %s: %s\n";
// Shown at the default log level: a dead login keeps every protected route shut.
inline constexpr int unavailable_notice_level = 3;

}  // namespace auth
