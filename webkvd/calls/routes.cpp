// "/_resp/<id>" and "/_result/<id>".
#include <cstring>
#include <string_view>

#include "webkvd/calls/call_id.hpp"
#include "webkvd/calls/jobs.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/http/log.hpp"
#include "webkvd/http/reply_head.hpp"

namespace {

constexpr std::string_view rendezvous_headers = "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n";
constexpr const char* resp_code_chunk = "{\"result\":%d}\n";
constexpr const char* result_missing_chunk = "%d";

// Ids are at most this many characters; longer URIs are refused.
constexpr std::size_t max_id_chars = 8;

constexpr int resp_stored = 0;
constexpr int resp_no_call = -1;
constexpr int resp_no_memory = -2;
constexpr int resp_bad_uri = -5;
constexpr int result_missing = -1;

// A kept answer that could not be written: a failure of the device.
constexpr int kept_notice_level = 3;
constexpr const char* kept_failed_format = "call %d: answer not kept: %s\n";

// An answer for id is there now: its result, its outcome, or a kept one.
bool answer_ready(std::int32_t id) {
    if (const pending_call* call = pending_find(id); call != nullptr && (call->result || !call->outcome.empty()))
        return true;
    return jobs::active() && jobs::kept().has(id);
}

// Something may still answer id: a call without an answer yet, or its job.
bool answer_may_come(std::int32_t id) { return pending_find(id) != nullptr || jobs::running_for(id); }

// The body of a fetch of id: the result, the outcome, a kept answer, that
// the call still runs (after a wait), or -1.
void send_fetched(net::connection& c, std::int32_t id, bool after_wait) {
    if (pending_deliver(id, &c) == 0) return;
    const pending_call* call = pending_find(id);
    if (call != nullptr && !call->outcome.empty()) {
        c.send_chunk(call->outcome);
        return;
    }
    if (jobs::active() && jobs::kept().send(id, c)) return;
    if (after_wait && jobs::running_for(id)) {
        c.send_chunk(jobs::running_chunk);
        return;
    }
    c.printf_chunk(result_missing_chunk, result_missing);
}

}  // namespace

void result_reply(net::connection& c, const std::string& chunk) {
    c.hold(false);
    http::send_reply_head(c, http::status_200, rendezvous_headers);
    c.send_chunk(chunk);
    c.send_last_chunk();
    c.close_after_send();
}

void result_fetch_answer(net::connection& c, std::int32_t id, bool after_wait) {
    c.hold(false);
    http::send_reply_head(c, http::status_200, rendezvous_headers);
    send_fetched(c, id, after_wait);
    c.send_last_chunk();
    c.close_after_send();
}

void kept_failure_notice(std::int32_t id, int err) {
    notice(kept_notice_level, kept_failed_format, static_cast<int>(id), std::strerror(err));
}

void resp_request(exchange_part& x, const net::http_message& m, std::string_view id_text) {
    net::connection* c = x.conn;
    if (c == nullptr) return;
    int code = resp_bad_uri;
    std::int32_t id = 0;
    bool recorded = false;
    if (id_text.size() <= max_id_chars) {
        id = parse_call_id(id_text);
        code = resp_no_call;
        if (pending_call* call = pending_find(id)) {
            recorded = true;
            code = call->store_result(m.body) ? resp_stored : resp_no_memory;
        } else if (jobs::post_without_record(id, m.body)) {
            code = resp_stored;  // kept as the answer of id
        }
    }
    http::send_reply_head(*c, http::status_200, rendezvous_headers);
    c->printf_chunk(resp_code_chunk, code);
    c->send_last_chunk();
    c->close_after_send();
    x.conn = nullptr;
    if (!recorded) return;
    if (code == resp_stored && jobs::active()) {
        jobs::result_posted(id, m.body, true);
        return;
    }
    pending_deliver(id, nullptr);
}

void result_request(exchange_part& x, std::string_view id_text, std::string_view query) {
    net::connection* c = x.conn;
    if (c == nullptr) return;
    if (id_text.size() <= max_id_chars && jobs::active()) {
        x.conn = nullptr;
        const std::int32_t id = parse_call_id(id_text);
        bool has_wait = false;
        unsigned wait_s = 0;
        if (!jobs::parse_wait(query, has_wait, wait_s)) {
            http::send_empty_close(*c, http::status_400);
            c->close_after_send();
            return;
        }
        // Held until the answer comes or the wait is over; the connection
        // counts against the connection caps all the while.
        if (has_wait && wait_s > 0 && !answer_ready(id) && answer_may_come(id)) {
            // Without memory for the wait, the answer as it stands now.
            if (call_waiter* w = call_waiter_of(x.context, *c)) {
                jobs::hold(*w, id, wait_s);
                return;
            }
        }
        result_fetch_answer(*c, id, has_wait);
        return;
    }
    if (id_text.size() <= max_id_chars) {
        const std::int32_t id = parse_call_id(id_text);
        http::send_reply_head(*c, http::status_200, rendezvous_headers);
        if (pending_deliver(id, c) != 0) c->printf_chunk(result_missing_chunk, result_missing);
        c->send_last_chunk();
    }
    // An over-long id gets no reply at all, only the close.
    c->close_after_send();
    x.conn = nullptr;
}
