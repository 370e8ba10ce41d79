/*
 * Registers the status page's built-in sections, each a function that reads one module's counters
 * at the moment the page is built and writes them as plain values, labelled families, a list of
 * records or a histogram. add_builtin_sections hands every function to add_section under its
 * section name. The sections share only the page they write to and the labels and limits declared
 * at the top.
 */
#include "webkvd/status/builtin.hpp"

#include <string>
#include <vector>

#include "webkvd/api/api.hpp"
#include "webkvd/api/store_stats.hpp"
#include "webkvd/auth/check.hpp"
#include "webkvd/calls/jobs.hpp"
#include "webkvd/events/events.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/cgi/cgi.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/net/stats.hpp"
#include "webkvd/process/process.hpp"
#include "webkvd/proxy/pool.hpp"
#include "webkvd/status/sections.hpp"
#include "webkvd/upload/space.hpp"

namespace status {

namespace {

// Addresses shown by the slots they hold.
constexpr std::size_t top_addresses = 5;
// Label names and values for the families below: each family has a single label, and these strings
// name it or fill it.
constexpr std::string_view state_label = "state";
constexpr std::string_view address_label = "address";
constexpr std::string_view kind_label = "kind";
constexpr std::string_view code_label = "code";
constexpr std::string_view script_kind = "script";
constexpr std::string_view cgi_kind = "cgi";
constexpr std::string_view other_code = "other";
// Ranks handed to percentile_bound for the store's p50 and p99 latency values.
constexpr unsigned median = 500;
// The detail list shows the oldest calls up to this many: the page stays
// small however many calls wait.
constexpr std::size_t max_listed_calls = 1000;
constexpr unsigned ninety_ninth = 990;

// Builds one row per connection state from a single census, and sums those rows into open, so open
// always equals the total of the by_state family. Outbound links are counted apart and are not
// part of open.
void connections_section(page& p) {
    const net::stats::census c = net::stats::connection_census();
    std::size_t open = 0;
    // Index i pairs conn_state_names[i] with by_state[i]; the array is sized by conn_state_count,
    // so a new state needs both tables extended together.
    sample states[net::stats::conn_state_count];
    for (std::size_t i = 0; i < net::stats::conn_state_count; ++i) {
        states[i] = {{net::stats::conn_state_names[i], {}}, c.by_state[i]};
        open += c.by_state[i];
    }
    p.value("open", "Client connections open now", kind::gauge, open);
    const std::string_view state_names[] = {state_label};
    p.family("by_state", "Client connections open now, by state", kind::gauge, state_names, states);
    p.value("outbound", "Connections to the backend and the access check open now", kind::gauge, c.outbound);
    p.value("cap", "Client connections the server keeps open at most", kind::gauge,
            net::loop::settings().max_connections);
    p.value("per_address_cap", "Client connections one address may hold", kind::gauge,
            net::stats::per_address_cap());
    // The help text below says five; it matches top_addresses only as long as the two are kept in
    // step.
    const std::vector<net::stats::address_load> top = net::stats::busiest_addresses(top_addresses);
    std::vector<sample> rows;
    rows.reserve(top.size());
    for (const auto& a : top) rows.push_back({{a.address, {}}, a.slots});
    const std::string_view address_names[] = {address_label};
    p.family("top_addresses", "Connection slots held by the five addresses holding most", kind::gauge,
             address_names, rows);
    p.value("accepted_total", "Client connections accepted since start", kind::counter,
            net::stats::counted().accepted);
}

// The two summary values are always written; the list of waiting calls only on a detail page.
void calls_section(page& p) {
    const pending_census c = pending_count();
    p.value("pending", "Script calls waiting for their result", kind::gauge, c.awaiting);
    p.value("oldest_age_seconds", "Age of the oldest call waiting for its result", kind::gauge,
            static_cast<std::uint64_t>(c.oldest_age_s));
    if (!p.detail()) return;
    p.list_begin("waiting");
    std::size_t listed = 0;
    // The callback still runs for every waiting call and only stops recording past the limit: with
    // 1500 calls waiting, 1000 records are written and the other 500 calls return at once.
    pending_each_awaiting([&p, &listed](const pending_call& call, std::time_t age) {
        if (listed++ >= max_listed_calls) return;
        const field fields[] = {
            {"id", static_cast<std::uint64_t>(static_cast<std::uint32_t>(call.id)), {}, false},
            {"method", 0, call.method, true},
            {"age_seconds", static_cast<std::uint64_t>(age), {}, false},
        };
        p.record(fields);
    });
    p.list_end();
}

// Both families use the same kind label, so each kind's running row lines up with its cap row.
void scripts_section(page& p) {
    const std::string_view kind_names[] = {kind_label};
    const sample running[] = {
        {{script_kind, {}}, process::running(process::kind::script)},
        {{cgi_kind, {}}, process::running(process::kind::cgi)},
    };
    const sample caps[] = {
        {{script_kind, {}}, max_scripts()},
        {{cgi_kind, {}}, cgi::max_running_programs},
    };
    p.family("running", "Programs running now, by kind", kind::gauge, kind_names, running);
    p.family("cap", "Programs that may run at once, by kind", kind::gauge, kind_names, caps);
}

// Jobs of the methods file: kept answers and the calls each concurrency
// rule holds.  Shown whether or not a methods file is in use (all zero
// without one), so that a reader finds the same members on every device.
void jobs_section(page& p) {
    // The running counts are indexed by the concurrency rule cast to an index; a new rule gets no
    // row until one is added here.
    const jobs::counters c = jobs::snapshot();
    p.value("kept", "Call answers kept as files now", kind::gauge, c.kept);
    p.value("kept_bytes", "Bytes of the kept answers' files", kind::gauge, c.kept_bytes);
    p.value("evictions_total", "Kept answers removed early to stay within the bounds", kind::counter, c.evictions);
    const std::string_view mode_names[] = {"concurrency"};
    const sample running[] = {
        {{"any", {}}, c.running[static_cast<std::size_t>(jobs::concurrency::any)]},
        {{"reject", {}}, c.running[static_cast<std::size_t>(jobs::concurrency::reject)]},
        {{"merge", {}}, c.running[static_cast<std::size_t>(jobs::concurrency::merge)]},
        {{"serial", {}}, c.running[static_cast<std::size_t>(jobs::concurrency::serial)]},
    };
    p.family("running", "Jobs admitted or running, by concurrency rule", kind::gauge, mode_names, running);
    p.value("queued", "Serial calls waiting for their turn", kind::gauge, c.queued);
    p.value("waiting_fetches", "Result fetches held by ?wait", kind::gauge, c.waiting_fetches);
}

// The change feed: its streams and the prefixes polled for them.
void events_section(page& p) {
    // Reads the events module's counters through a reference, so the values are those at the
    // moment the page is built.
    const events_counters& c = events_counters_now();
    p.value("streams", "Change-feed streams open now", kind::gauge, c.streams_open);
    p.value("prefixes_polled", "Distinct prefixes listed each interval for the streams", kind::gauge,
            c.prefixes_polled);
    p.value("events_sent_total", "Snapshots, changes and removals queued to readers", kind::counter, c.events_sent);
    p.value("streams_closed_backlog_total", "Streams closed for falling too far behind", kind::counter,
            c.streams_closed_backlog);
}

void budgets_section(page& p) {
    p.value("body_bytes", "Bytes of request bodies buffered now", kind::gauge, net::loop::buffered_body_bytes());
    p.value("body_limit_bytes", "Bytes all buffered request bodies may take together", kind::gauge,
            net::loop::settings().body_budget);
    // A file system that cannot be read reports 0 free bytes, as the help text says, rather than a
    // stale value.
    const upload_space_view v = upload_space_now();
    p.value("upload_free_bytes", "Bytes free on the upload directory's file system (0: unreadable)", kind::gauge,
            v.readable ? v.free_bytes : 0);
    p.value("upload_reserve_bytes", "Bytes uploads leave free on that file system", kind::gauge, v.reserve);
}

void backend_section(page& p) {
    const pool_counters c = pool_stats();
    p.value("idle", "Backend links parked for reuse now", kind::gauge, c.idle);
    p.value("busy", "Backend links serving a client now", kind::gauge, c.busy);
    p.value("opened_total", "Connections opened to the backend", kind::counter, c.opened);
    p.value("reused_total", "Parked links handed out again", kind::counter, c.reused);
    p.value("closed_by_backend_total", "Parked links the backend closed", kind::counter, c.closed_by_backend);
    p.value("retried_total", "Requests sent again on a new connection after a parked link failed", kind::counter,
            c.retried);
    p.value("failed_total", "Exchanges answered with the failure reply for their backend link", kind::counter,
            c.failed);
}

// Hits plus misses give the number of access checks the cache was asked about.
void auth_section(page& p) {
    const auth::cache_counters& c = auth::cache_counts();
    p.value("cache_hits_total", "Access checks answered from the cache", kind::counter, c.hits);
    p.value("cache_misses_total", "Access checks the cache could not answer", kind::counter, c.misses);
}

// Failure counters are indexed so that index i stands for result code -(i+1): index 0 shows as
// "-1", index 2 as "-3". Indices at or past store_failure_codes are labelled "other". Codes that
// never failed are left out.
void store_section(page& p) {
    const store_counters& c = store_counts();
    p.value("connects_total", "Connections to the store daemon started", kind::counter, c.connects);
    p.value("round_trips_total", "Sets and listings sent to the store daemon", kind::counter, c.round_trips);
    // Holds the label strings so that the views in rows stay valid until p.family has read them.
    std::string codes[store_failure_codes];
    std::vector<sample> rows;
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
        if (c.failures[i] == 0) continue;
        std::string_view code = other_code;
        if (i < static_cast<std::size_t>(store_failure_codes)) {
            codes[i] = std::to_string(-static_cast<int>(i) - 1);
            code = codes[i];
        }
        rows.push_back({{code, {}}, c.failures[i]});
    }
    const std::string_view code_names[] = {code_label};
    p.family("failures_total", "Store operations that failed, by result code", kind::counter, code_names, rows);
    // Both percentiles come from the same latency buckets the histogram below writes, so each is a
    // bucket's upper bound, not an exact round trip.
    p.value("latency_p50_us", "Median round trip, as its bucket's upper bound", kind::gauge,
            percentile_bound(store_latency_bounds_us, c.latency, median));
    p.value("latency_p99_us", "99th percentile round trip, as its bucket's upper bound", kind::gauge,
            percentile_bound(store_latency_bounds_us, c.latency, ninety_ninth));
    p.histogram("latency", "Round trips to the store daemon", store_latency_bounds_us, c.latency, c.latency_sum_us);
}

void tls_section(page& p) {
    const net::stats::totals& t = net::stats::counted();
    p.value("handshakes_total", "TLS handshakes completed", kind::counter, t.tls_handshakes);
    // Resumed sessions are also counted in handshakes_total.
    p.value("resumptions_total", "Of those, resumed sessions", kind::counter, t.tls_resumed);
    p.value("failures_total", "TLS handshakes that failed", kind::counter, t.tls_failed);
}

}  // namespace

// Each section is registered under its name by add_section, in the order written here.
void add_builtin_sections() {
    add_section("connections", connections_section);
    add_section("calls", calls_section);
    add_section("scripts", scripts_section);
    add_section("jobs", jobs_section);
    add_section("events", events_section);
    add_section("budgets", budgets_section);
    add_section("backend", backend_section);
    add_section("auth", auth_section);
    add_section("store", store_section);
    add_section("tls", tls_section);
}

}  // namespace status
