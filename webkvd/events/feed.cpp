// The feed's streams and its poller.  Streams live in their exchange's
// context (closing the connection ends the stream); the feed keeps a list
// of them to hand out changes, and the count of streams per prefix that
// decides what the poller lists.  One store connection lists the wanted
// prefixes one after another, once per interval.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/conn_loop.hpp"
#include "webkvd/api/api.hpp"
#include "webkvd/api/client_share.hpp"
#include "webkvd/api/store_loop.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/events/backlog.hpp"
#include "webkvd/events/events.hpp"
#include "webkvd/events/feed_state.hpp"
#include "webkvd/events/wire.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/http/reply_head.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/net/clock.hpp"

namespace {

constexpr std::string_view get_method = "GET";
constexpr std::string_view head_method = "HEAD";
constexpr std::string_view refusal_headers = "Content-Type: application/json\r\nCache-Control: no-store\r\n";
constexpr std::string_view allow_header = "Allow: GET, HEAD\r\n";
constexpr std::string_view content_length_field = "Content-Length: ";
constexpr std::string_view close_field = "Connection: close\r\n";
constexpr std::string_view crlf = "\r\n";
// A reader whose events wait is looked at again after this long.
constexpr unsigned flush_retry_ms = 50;
constexpr int backlog_notice_level = 1;
constexpr const char* backlog_notice_format = "client %s: events stream %zu bytes behind, closed\n";

struct stream;

struct feed {
    events_settings cfg;
    events_counters counters;
    std::unique_ptr<feed_state> state;
    std::vector<stream*> streams;
    share_counter streams_by_group;             // streams per client address group
    std::map<std::string, std::size_t> wanted;  // prefix -> streams that want it

    // The poller.
    std::unique_ptr<store_loop_conn> sc;
    bool open = false;
    std::deque<std::string> queue;  // prefixes still to list in this round
    bool listing = false;           // an open or a listing is in flight
    std::string current;            // the prefix being listed
    std::vector<listed_entry> entries;
    std::size_t entry_bytes = 0;
    bool cut = false;
    bool timer_armed = false;
    int timer_id = 0;
};

feed& the_feed() {
    static feed f;
    return f;
}

feed_state& state() {
    feed& f = the_feed();
    if (!f.state) f.state = std::make_unique<feed_state>(f.cfg.first_id, f.cfg.backlog_bytes, events_state_budget);
    return *f.state;
}

std::size_t write_mark() { return std::min<std::size_t>(net::drain_mark, the_feed().cfg.backlog_bytes / 2); }

void unwant(const std::string& prefix);

struct stream final : exchange_context {
    stream(exchange_part& x_, net::connection& c_, std::vector<std::string> prefixes_, std::string group_)
        : x(x_), c(c_), prefixes(std::move(prefixes_)), group(std::move(group_)) {}
    ~stream() override {
        feed& f = the_feed();
        if (retry_armed) net::loop::cancel_timer(retry_timer);
        std::erase(f.streams, this);
        f.streams_by_group.give(group);
        f.counters.streams_open = f.streams.size();
        for (const std::string& p : prefixes) unwant(p);
    }

    bool wants(std::string_view key) const {
        for (const std::string& p : prefixes)
            if (prefix_matches(p, key)) return true;
        return false;
    }

    exchange_part& x;
    net::connection& c;
    std::vector<std::string> prefixes;
    std::string group;  // the client's, for its share of the streams
    std::optional<std::uint64_t> resume_after;
    bool started = false;  // head and snapshot (or the missed changes) queued
    bool ended = false;    // closed, or refused before it started
    stream_backlog pending;
    std::uint64_t queued_total = 0;  // bytes queued on c
    std::uint64_t events_from = 0;   // queued_total where the events begin
    net::time_point last_write{};
    bool retry_armed = false;
    int retry_timer = 0;
};

// ---- replies ----------------------------------------------------------

void refuse(exchange_part& x, net::connection& c, const http::status& s, int code, bool head_only,
            bool with_allow = false) {
    char body[sizeof "{ \"result\": -2147483648 }"];
    const int n = std::snprintf(body, sizeof body, call_code_chunk, code);
    std::string headers(refusal_headers);
    if (with_allow) headers.append(allow_header);
    headers.append(content_length_field).append(std::to_string(n)).append(crlf).append(close_field);
    std::string reply = http::reply_head(s, headers);
    if (!head_only) reply.append(body, static_cast<std::size_t>(n));
    http::send_head(c, s, std::move(reply));
    x.head_sent = true;
    c.close_after_send();
    x.conn = nullptr;
}

void queue_text(stream& s, std::string&& text, const http::status* head = nullptr) {
    s.queued_total += text.size();
    s.last_write = net::now();
    if (head != nullptr)
        http::send_head(s.c, *head, std::move(text));
    else
        s.c.send(std::move(text));
}

// Bytes of events the reader has not taken: those still in the output
// queue (the snapshot before them does not count) and those waiting here.
std::size_t behind(const stream& s) {
    const std::uint64_t events_queued = s.queued_total - s.events_from;
    return static_cast<std::size_t>(std::min<std::uint64_t>(s.c.queued(), events_queued)) + s.pending.bytes();
}

void flush(stream& s) {
    if (s.ended || s.pending.empty() || s.c.queued() >= write_mark()) return;
    the_feed().counters.events_sent += s.pending.size();
    queue_text(s, s.pending.take_all());
}

void arm_retry(stream& s) {
    if (s.retry_armed) return;
    s.retry_armed = true;
    s.retry_timer = net::loop::timer(flush_retry_ms, [&s] {
        s.retry_armed = false;
        flush(s);
        if (!s.pending.empty() && !s.ended) arm_retry(s);
    });
}

void end_for_backlog(stream& s) {
    feed& f = the_feed();
    ++f.counters.streams_closed_backlog;
    notice(backlog_notice_level, backlog_notice_format, s.c.peer_address().c_str(), behind(s));
    s.ended = true;
    s.pending.take_all();
    s.c.close_now();
}

void deliver(stream& s, const logged_change& c, const std::string& text) {
    flush(s);
    if (s.pending.empty() && s.c.queued() < write_mark()) {
        ++the_feed().counters.events_sent;
        queue_text(s, std::string(text));
        return;
    }
    s.pending.put(c.key, c.id, text);
    if (behind(s) > the_feed().cfg.backlog_bytes) {
        end_for_backlog(s);
        return;
    }
    arm_retry(s);
}

void dispatch(const std::vector<logged_change>& changes) {
    feed& f = the_feed();
    for (const logged_change& c : changes) {
        std::string text;
        // A stream may end (and leave the list) only later, on its close.
        for (stream* s : f.streams) {
            if (!s->started || s->ended || !s->wants(c.key)) continue;
            if (text.empty()) text = change_event(c);
            deliver(*s, c, text);
        }
    }
}

// ---- starting a stream ------------------------------------------------

bool all_tracked(const stream& s) {
    for (const std::string& p : s.prefixes)
        if (!state().tracked(p)) return false;
    return true;
}

// A reader that comes back with the id of the last event it got is given
// the changes since, when the log still holds them and its prefixes have
// been followed since then.
bool can_resume(const stream& s) {
    if (!s.resume_after) return false;
    const std::uint64_t after = *s.resume_after;
    if (!state().log().holds_since(after)) return false;
    for (const std::string& p : s.prefixes)
        if (state().tracked_since(p) > after) return false;
    return true;
}

void start(stream& s) {
    if (s.started || s.ended || !all_tracked(s)) return;
    s.started = true;
    feed& f = the_feed();
    queue_text(s, http::reply_head(http::status_200, stream_headers), &http::status_200);
    s.x.head_sent = true;
    if (can_resume(s)) {
        s.events_from = s.queued_total;
        std::vector<logged_change> missed;
        state().log().for_each_since(*s.resume_after, [&](const logged_change& c) {
            if (s.wants(c.key)) missed.push_back(c);
        });
        for (const logged_change& c : missed) deliver(s, c, change_event(c));
        return;
    }
    std::string snapshot;
    bool first = true;
    begin_snapshot(snapshot);
    state().for_each_under(s.prefixes, [&](const std::string& key, const std::string& value) {
        add_snapshot_entry(snapshot, key, value, first);
        first = false;
    });
    end_snapshot(snapshot, state().log().last_id());
    ++f.counters.events_sent;
    queue_text(s, std::move(snapshot));
    s.events_from = s.queued_total;
}

// The first listing of prefix failed: streams that wait for it cannot have
// their snapshot, and are told the store is not there.
void refuse_waiting(const std::string& prefix) {
    for (stream* s : std::vector<stream*>(the_feed().streams)) {
        if (s->started || s->ended) continue;
        if (std::find(s->prefixes.begin(), s->prefixes.end(), prefix) == s->prefixes.end()) continue;
        s->ended = true;
        refuse(s->x, s->c, http::status_503, api_too_long, false);
    }
}

// ---- the poller ---------------------------------------------------------

void run_queue();

int take_entry(store_conn*, void* ctx, const char*, const char* key, const char* value) {
    feed& f = *static_cast<feed*>(ctx);
    const std::size_t klen = std::strlen(key), vlen = std::strlen(value);
    if (f.entry_bytes + klen + vlen > events_state_budget) {
        f.cut = true;
        return store_entry_stop;
    }
    f.entry_bytes += klen + vlen;
    f.entries.emplace_back(std::string(key, klen), std::string(value, vlen));
    return store_entry_more;
}

void close_store(feed& f) {
    if (f.sc) f.sc->close();
    f.open = false;
}

void listing_done(int rc) {
    feed& f = the_feed();
    f.listing = false;
    const std::string prefix = std::move(f.current);
    const bool in_step = f.sc->in_step();
    if (rc != store_ok) {
        state().listing_failed();
        close_store(f);
        if (!state().tracked(prefix)) refuse_waiting(prefix);
    } else if (f.wanted.count(prefix) == 0) {
        state().listing_failed();  // nobody wants it any more
    } else {
        std::vector<logged_change> changes;
        state().listing_done(prefix, f.entries, !f.cut && in_step, changes);
        dispatch(changes);
        for (stream* s : std::vector<stream*>(f.streams)) start(*s);
    }
    f.entries.clear();
    f.entries.shrink_to_fit();
    // What a cut listing left unread must not be read as the next one's.
    if (!in_step) close_store(f);
    run_queue();
}

void list_current() {
    feed& f = the_feed();
    f.entries.clear();
    f.entry_bytes = 0;
    f.cut = false;
    state().listing_started();
    if (f.sc->list(f.current.c_str(), &f, take_entry, listing_done) != 0) {
        // Not started: done will not follow.
        net::loop::timer(0, [] { listing_done(store_err_io); });
    }
}

void opened(int rc) {
    feed& f = the_feed();
    if (rc != store_ok) {
        notice_if_no_socket("store socket", store_socket_path());
        f.listing = false;
        close_store(f);
        const std::string prefix = std::move(f.current);
        if (!state().tracked(prefix)) refuse_waiting(prefix);
        run_queue();
        return;
    }
    f.open = true;
    list_current();
}

void arm_timer();

// Lists the next queued prefix that is still wanted; at the end of the round
// the connection is let go and the next round is timed.
void run_queue() {
    feed& f = the_feed();
    if (f.listing) return;
    while (!f.queue.empty()) {
        std::string p = std::move(f.queue.front());
        f.queue.pop_front();
        if (f.wanted.count(p) == 0) continue;
        f.listing = true;
        f.current = std::move(p);
        if (!f.sc) f.sc = std::make_unique<store_loop_conn>(api_reactor());
        if (f.open && f.sc->in_step()) {
            list_current();
            return;
        }
        close_store(f);
        if (f.sc->open(opened) != 0) net::loop::timer(0, [] { opened(store_err_io); });
        return;
    }
    close_store(f);
    arm_timer();
}

void enqueue(const std::string& prefix) {
    feed& f = the_feed();
    if (std::find(f.queue.begin(), f.queue.end(), prefix) == f.queue.end()) f.queue.push_back(prefix);
}

void arm_timer() {
    feed& f = the_feed();
    if (f.timer_armed || f.wanted.empty()) return;
    f.timer_armed = true;
    f.timer_id = net::loop::timer(f.cfg.interval_ms, [] {
        feed& g = the_feed();
        g.timer_armed = false;
        for (const auto& [p, n] : g.wanted) enqueue(p);
        run_queue();
    });
}

void want(const std::string& prefix) {
    feed& f = the_feed();
    if (f.wanted[prefix]++ == 0) {
        f.counters.prefixes_polled = f.wanted.size();
        // Its first listing now: a stream waits for it.
        if (!state().tracked(prefix)) enqueue(prefix);
    }
}

void unwant(const std::string& prefix) {
    feed& f = the_feed();
    auto it = f.wanted.find(prefix);
    if (it == f.wanted.end() || --it->second != 0) return;
    f.wanted.erase(it);
    f.counters.prefixes_polled = f.wanted.size();
    state().untrack(prefix);
    if (f.wanted.empty() && f.timer_armed) {
        net::loop::cancel_timer(f.timer_id);
        f.timer_armed = false;
    }
}

stream* stream_of(exchange_part& x) { return context_as<stream>(x.context); }

}  // namespace

void events_configure(const events_settings& s) {
    feed& f = the_feed();
    f.cfg = s;
    f.state.reset();
    api_observe_writes(events_publish);
}

const events_settings& events_config() { return the_feed().cfg; }

const events_counters& events_counters_now() { return the_feed().counters; }

void events_request(exchange_part& x, net::connection& c, const net::http_message& m, std::string_view path) {
    const bool head_only = m.method == head_method;
    if (m.method != get_method && !head_only) {
        refuse(x, c, http::status_405, api_no_script, false, true);
        return;
    }
    std::vector<std::string> prefixes;
    if (parse_prefix_list(path, prefixes) != prefix_list_error::none) {
        refuse(x, c, http::status_400, api_bad_uri, head_only);
        return;
    }
    feed& f = the_feed();
    std::size_t new_prefixes = 0;
    for (const std::string& p : prefixes) new_prefixes += f.wanted.count(p) == 0 ? 1 : 0;
    // One client address (an IPv6 /64) holds at most a quarter of the
    // streams, so that it cannot shut every other page out.
    std::string group = client_group(c.peer_address());
    if (f.streams.size() >= f.cfg.max_streams || f.streams_by_group.held(group) >= per_client_share(f.cfg.max_streams) ||
        f.wanted.size() + new_prefixes > events_max_prefixes) {
        refuse(x, c, http::status_503, api_too_long, head_only);
        return;
    }
    if (head_only) {
        http::send_reply_head(c, http::status_200, stream_headers);
        x.head_sent = true;
        c.close_after_send();
        x.conn = nullptr;
        return;
    }
    f.streams_by_group.take(group);
    auto s = std::make_unique<stream>(x, c, std::move(prefixes), std::move(group));
    if (const net::http_header* h = m.header(last_event_id_header)) s->resume_after = parse_event_id(h->value);
    stream& raw = *s;
    x.context = std::move(s);
    f.streams.push_back(&raw);
    f.counters.streams_open = f.streams.size();
    c.hold(true);  // no next request and no idle close while the stream runs
    for (const std::string& p : raw.prefixes) want(p);
    start(raw);
    run_queue();
}

void events_drained(exchange_part& x) {
    if (stream* s = stream_of(x)) flush(*s);
}

void events_tick(exchange_part& x) {
    stream* s = stream_of(x);
    if (s == nullptr || !s->started || s->ended) return;
    flush(*s);
    if (!s->pending.empty() || s->c.queued() >= write_mark()) return;
    if (net::now() - s->last_write < std::chrono::seconds(events_heartbeat_s)) return;
    queue_text(*s, std::string(heartbeat_text));
}

void events_publish(std::string_view key, std::string_view value) {
    std::vector<logged_change> changes;
    state().write(key, value, changes);
    dispatch(changes);
}
