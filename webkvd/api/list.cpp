// GET "/_api/<prefix>,<prefix>,...": every key under each prefix, in one
// JSON document.  The store connection is driven by the event loop, one
// listing per prefix in turn; the entries go out as they arrive, and the
// listing waits while the client's output queue is full.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "store/conn_loop.hpp"
#include "store/reactor.hpp"
#include "webkvd/api/api.hpp"
#include "webkvd/api/store_loop.hpp"
#include "webkvd/api/store_pool.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/json/json_string.hpp"
#include "webkvd/net/clock.hpp"

namespace {

constexpr const char* list_open_chunk = "{\"result\":[";
constexpr const char* list_close_chunk = "]}";
constexpr const char* prefix_first_chunk = "{";
constexpr const char* prefix_next_chunk = ",{";
constexpr const char* prefix_end_chunk = "}\n";
// An entry: "key":"value" and a newline, after a comma unless it is the first.
constexpr std::string_view entry_comma = ",";
constexpr std::string_view entry_open = "\"";
constexpr std::string_view entry_between = "\":\"";
constexpr std::string_view entry_close = "\"\n";
// An entry goes out as one chunk of its own: its size in hex, then CRLF,
// the entry and CRLF (the framing net::connection::send_chunk writes).
constexpr std::string_view chunk_line_end = "\r\n";
constexpr int chunk_size_base = 16;
constexpr std::size_t chunk_size_room = 2 * sizeof(std::size_t);  // hex digits of any size
// Entries are gathered up to this many bytes and then queued together; what
// is gathered is queued before the driver waits or yields, so a client never
// waits for entries the server has.
constexpr std::size_t entry_batch_bytes = 4 * 1024;

// The prefix list is the URI after "/_api/"; with it the URI is at most 4096 bytes.
constexpr std::size_t max_list_text = 4090;

// How often a paused listing looks whether its reader took anything.
constexpr unsigned reader_check_ms = 1000;
constexpr long long ms_per_second = 1000;
constexpr int reader_gone_notice_level = 1;
constexpr const char* reader_gone_format = "client %s: took nothing of its listing for %u s, closed\n";

// One entry is built here before it is framed; reused, as the loop runs one
// callback at a time.
std::string entry_text;

// The store driver's reactor for one listing: the loop's, but before the
// driver waits for the daemon or lets the loop serve others (it asks for a
// watch or a timer), the entries gathered so far are queued.
class flushing_reactor final : public store_reactor {
public:
    explicit flushing_reactor(list_reply& reply) : reply_(reply) {}
    int watch(int fd, bool for_write, std::function<void()> ready) override {
        api_list_flush(reply_);
        return api_reactor().watch(fd, for_write, std::move(ready));
    }
    void unwatch(int id) override { api_reactor().unwatch(id); }
    // The loop's kept watches, so that a link handed over to or from the
    // pool keeps its watch whatever job holds it.
    int keep(int fd) override { return api_reactor().keep(fd); }
    void arm(int kept, std::function<void()> ready) override {
        api_list_flush(reply_);
        api_reactor().arm(kept, std::move(ready));
    }
    void disarm(int kept) override { api_reactor().disarm(kept); }
    void drop(int kept) override { api_reactor().drop(kept); }
    int timer(unsigned ms, std::function<void()> fire) override {
        api_list_flush(reply_);
        return api_reactor().timer(ms, std::move(fire));
    }
    void cancel_timer(int id) override { api_reactor().cancel_timer(id); }
    long long now_ms() override { return api_reactor().now_ms(); }
    long long now_us() override { return api_reactor().now_us(); }

private:
    list_reply& reply_;
};

class list_job final : public api_job {
public:
    list_job(exchange_part& x, net::connection& c, std::string_view prefixes)
        : x_(x), c_(c), prefixes_(prefixes), reply_{&c, 0, true, true, false, {}}, reactor_(reply_), sc_(reactor_) {}
    ~list_job() override {
        if (checking_reader_) net::loop::cancel_timer(reader_timer_);
    }
    list_job(const list_job&) = delete;
    list_job& operator=(const list_job&) = delete;

    void begin() override {
        if (store_pool_lend(sc_)) {
            opened(store_ok);
            return;
        }
        if (sc_.open([this](int rc) { opened(rc); }) != 0) opened(store_err_io);
    }

    void drained() override {
        if (sc_.paused()) sc_.resume();
    }

private:
    // The driver's entry callback: the entry is written, and a listing that
    // pauses for its reader starts the watch on that reader.
    static int entry(store_conn* sc, void* ctx, const char* prefix, const char* key, const char* value) {
        auto* job = static_cast<list_job*>(ctx);
        const int rc = api_list_entry(sc, &job->reply_, prefix, key, value);
        if (rc == store_entry_pause && !job->checking_reader_) {
            job->written_ = job->c_.output().written;
            job->taken_at_ = net::now_ms();
            job->check_reader_later();
        }
        return rc;
    }

    // A reader that takes nothing of its paused listing for the head
    // time-out holds a store turn for nothing: its connection is closed,
    // which ends the job and gives the turn to the next.  Only a paused
    // listing is watched: one that flows needs no timer.
    void check_reader_later() {
        checking_reader_ = true;
        reader_timer_ = net::loop::timer(reader_check_ms, [this] { check_reader(); });
    }

    void check_reader() {
        checking_reader_ = false;
        if (!sc_.paused()) return;  // watched again from its next pause
        const std::uint64_t written = c_.output().written;
        const long long now = net::now_ms();
        const unsigned limit_s = net::loop::settings().head_timeout_s;
        if (written != written_) {
            written_ = written;
            taken_at_ = now;
        } else if (now - taken_at_ >= static_cast<long long>(limit_s) * ms_per_second) {
            notice(reader_gone_notice_level, reader_gone_format, c_.peer_address().c_str(), limit_s);
            c_.close_now();
            return;
        }
        check_reader_later();
    }

    void opened(int rc) {
        if (rc != store_ok) {
            notice_if_no_socket("store socket", store_socket_path());
            api_list_send_head(reply_);
            api_reply_code(x_, c_, api_too_long);
            api_job_end(*this);
            return;
        }
        next_prefix();
    }

    // Pieces between commas; empty ones (leading, trailing, doubled commas)
    // are no prefix.
    void next_prefix() {
        while (pos_ < prefixes_.size()) {
            std::size_t comma = prefixes_.find(',', pos_);
            if (comma == std::string::npos) comma = prefixes_.size();
            const std::size_t begin = pos_;
            pos_ = comma + 1;
            if (comma == begin) continue;
            prefixes_[comma] = '\0';  // the string keeps its own terminator past the last piece
            reply_.entries = 0;
            if (reply_.open_held)
                reply_.prefix_held = true;
            else
                c_.send_chunk(listed_ == 0 ? prefix_first_chunk : prefix_next_chunk);
            // The last listing ended well but left the rest of the daemon's
            // stream unread (an entry holding the end marker): that rest
            // must not be read as this prefix's entries, so this one gets a
            // connection of its own.  After a broken stream the listings
            // that follow stay empty instead: the daemon is failing.
            if (last_rc_ == store_ok && !sc_.in_step()) {
                if (sc_.open([this, begin](int rc) {
                        if (rc == store_ok)
                            list_prefix(begin);
                        else
                            prefix_done(rc);
                    }) != 0)
                    prefix_done(store_err_io);
                return;
            }
            list_prefix(begin);
            return;
        }
        api_list_send_held(reply_);
        api_list_flush(reply_);
        c_.send_chunk(list_close_chunk);
        store_pool_return(sc_);
        c_.send_last_chunk();
        c_.close_after_send();
        x_.conn = nullptr;
        api_job_end(*this);
    }

    // A failed or empty listing still contributes its empty object.
    void list_prefix(std::size_t begin) {
        if (sc_.list(prefixes_.c_str() + begin, this, entry, [this](int rc) { prefix_done(rc); }) != 0)
            prefix_done(store_err_io);
    }

    void prefix_done(int rc) {
        // Only the first listing on a reused link can end so: the link was
        // stale and no new connection came; nothing of the document is out.
        if (rc == store_err_reopen) {
            opened(store_err_io);
            return;
        }
        api_list_send_held(reply_);
        api_list_flush(reply_);
        last_rc_ = rc;
        c_.send_chunk(prefix_end_chunk);
        ++listed_;
        next_prefix();
    }

    exchange_part& x_;
    net::connection& c_;
    std::string prefixes_;
    std::size_t pos_ = 0;
    int listed_ = 0;
    int last_rc_ = store_ok;  // of the last prefix's listing
    list_reply reply_;
    flushing_reactor reactor_;  // outlives sc_, which may cancel its waits on it
    store_loop_conn sc_;
    bool checking_reader_ = false;
    int reader_timer_ = 0;
    std::uint64_t written_ = 0;  // bytes the reader had taken at taken_at_
    long long taken_at_ = 0;
};

}  // namespace

void api_list_send_head(list_reply& reply) {
    if (reply.head_held) api_send_head(*reply.conn);
    reply.head_held = false;
}

void api_list_flush(list_reply& reply) {
    if (reply.pending.empty()) return;
    reply.conn->send(std::move(reply.pending));
    reply.pending.clear();  // a moved-from string is valid but unspecified
}

void api_list_send_held(list_reply& reply) {
    api_list_send_head(reply);
    if (reply.open_held) reply.conn->send_chunk(list_open_chunk);
    if (reply.prefix_held) reply.conn->send_chunk(prefix_first_chunk);
    reply.open_held = reply.prefix_held = false;
}

int api_list_entry(store_conn*, void* ctx, const char*, const char* key, const char* value) {
    auto* reply = static_cast<list_reply*>(ctx);
    api_list_send_held(*reply);
    entry_text.clear();
    if (reply->entries != 0) entry_text.append(entry_comma);
    entry_text.append(entry_open);
    json_string_body_append(key, entry_text);
    entry_text.append(entry_between);
    json_string_body_append(value, entry_text);
    entry_text.append(entry_close);
    // Framed here, as its own chunk, behind the entries gathered before it.
    std::string& out = reply->pending;
    char size[chunk_size_room];
    const auto end = std::to_chars(size, size + chunk_size_room, entry_text.size(), chunk_size_base).ptr;
    out.append(size, static_cast<std::size_t>(end - size)).append(chunk_line_end).append(entry_text).append(chunk_line_end);
    ++reply->entries;
    if (out.size() >= entry_batch_bytes) api_list_flush(*reply);
    if (reply->conn->queued() + out.size() <= net::high_mark) return store_entry_more;
    api_list_flush(*reply);
    return store_entry_pause;
}

int api_list(exchange_part& x, net::connection& c, std::string_view path) {
    const std::size_t plen = path.size();
    if (plen < 1 || plen > max_list_text) {
        api_send_head(c);
        return api_bad_uri;
    }
    c.hold(true);  // no idle close and no next request while the store answers
    api_job_start(x.context, c, std::make_unique<list_job>(x, c, path));
    return api_done;
}
