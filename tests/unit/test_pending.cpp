// Pending script calls: the id table, expiry, delivery and the two routes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/fake_exchange.hpp"
#include "webkvd/calls/call_id.hpp"
#include "webkvd/calls/pending.hpp"
#include "webkvd/calls/pending_table.hpp"
#include "webkvd/net/clock.hpp"

namespace {

// The routes' prefixes, which the router cuts before it calls the handlers.
constexpr std::string_view resp_route = "/_resp/";
constexpr std::string_view result_route = "/_result/";

// The calls' context of a browser's exchange, which it then waits in.
call_waiter* waiting(fake_exchange& b) { return call_waiter_of(b.x.context, b); }

// Puts the loop's clock at whole second t.
void set_now(long t) { net::freeze_clock(net::time_point(std::chrono::seconds(t))); }

// What a connection receives for one chunk followed by the last chunk.
std::string chunk(const std::string& text) {
    char head[16];
    std::snprintf(head, sizeof head, "%zx\r\n", text.size());
    return head + text + "\r\n";
}
const std::string last_chunk = "0\r\n\r\n";
const std::string timed_out = chunk("{ \"result\": -6 }") + last_chunk;
const std::string rendezvous_head =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n";

net::http_message request(std::string_view uri, std::string_view body = {}) {
    net::http_message m;
    m.method = "POST";
    m.target = uri;
    m.uri = uri;
    m.body = body;
    return m;
}

class Pending : public ::testing::Test {
protected:
    void SetUp() override {
        set_now(1000);
        pending_init();
    }
    void TearDown() override {
        pending_init();
        net::release_clock();
    }

    // Posts body to uri as a script would; returns what the poster got.
    std::string post(std::string_view uri, std::string_view body) {
        fake_exchange poster;
        net::http_message m = request(uri, body);
        resp_request(poster.x, m, m.uri.substr(resp_route.size()));
        EXPECT_TRUE(poster.after_send);
        EXPECT_EQ(poster.x.conn, nullptr);
        return poster.out;
    }
    std::string fetch(std::string_view uri, bool* closed = nullptr) {
        fake_exchange fetcher;
        result_request(fetcher.x, uri.substr(result_route.size()));
        if (closed) *closed = fetcher.after_send;
        return fetcher.out;
    }
    static std::string resp_reply(int code) {
        return rendezvous_head + chunk("{\"result\":" + std::to_string(code) + "}\n") + last_chunk;
    }
};

TEST(PendingTable, AgreesWithAReferenceMapUnderChurn) {
    // Few distinct keys and many operations: long probe runs, wrap-around and
    // backward shifts on erase all happen.
    pending_table table;
    std::unordered_map<std::uint64_t, pending_call*> ref;
    std::mt19937_64 rng(7);
    std::vector<pending_call> calls(4);
    for (int step = 0; step < 200000; ++step) {
        const std::uint64_t key = rng() % 300;
        const int op = static_cast<int>(rng() % 3);
        if (op == 0) {
            pending_call* v = &calls[rng() % calls.size()];
            ASSERT_TRUE(table.put(key, v));
            ref[key] = v;
        } else if (op == 1) {
            table.erase(key);
            ref.erase(key);
        } else {
            auto it = ref.find(key);
            ASSERT_EQ(table.find(key), it == ref.end() ? nullptr : it->second) << "step " << step;
        }
        ASSERT_EQ(table.size(), ref.size());
    }
    for (const auto& [k, v] : ref) ASSERT_EQ(table.find(k), v);
}

TEST(CallId, ReadsLikeStrtol) {
    struct {
        const char* text;
        std::int32_t id;
    } cases[] = {
        {"42", 42}, {"", 0}, {"abc", 0}, {"12.5", 12}, {"1e3", 1}, {"-7", -7},
        {"+9", 9}, {" 8", 8}, {"12345678", 12345678}, {"00000017", 17}, {"7x", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_call_id(c.text), c.id) << c.text;
}

TEST_F(Pending, SweepAnswersExpiredCallsOnlyAndAtMostEveryThreeSeconds) {
    fake_exchange a, b, c;
    pending_add(waiting(a), 1);  // due 1025
    pending_sweep();     // the first sweep runs; nothing is due
    set_now(1002);
    pending_add(waiting(b), 2);  // due 1027
    set_now(1004);
    pending_add(waiting(c), 3);  // due 1029

    set_now(1025);  // a's deadline reached but not passed
    pending_sweep();
    EXPECT_EQ(a.out, "");
    EXPECT_NE(pending_find(1), nullptr);

    set_now(1027);  // a is overdue, but the last sweep was 2 seconds ago
    pending_sweep();
    EXPECT_EQ(a.out, "");
    EXPECT_NE(pending_find(1), nullptr);

    set_now(1028);
    pending_sweep();
    EXPECT_EQ(a.out, timed_out);
    EXPECT_TRUE(a.after_send);
    EXPECT_EQ(b.out, timed_out);
    EXPECT_EQ(pending_find(1), nullptr);
    EXPECT_EQ(pending_find(2), nullptr);
    EXPECT_EQ(c.out, "");  // stops at the first call not yet due
    EXPECT_NE(pending_find(3), nullptr);

    set_now(1031);
    pending_sweep();
    EXPECT_EQ(c.out, timed_out);
}

TEST_F(Pending, SweepRemovesManyCallsInOneGo) {
    std::vector<fake_exchange> waiters(10000);
    for (std::size_t i = 0; i < waiters.size(); ++i) pending_add(waiting(waiters[i]), static_cast<std::int32_t>(i + 1));
    fake_exchange late;
    set_now(1010);
    pending_add(waiting(late), 99999);
    set_now(1026);
    pending_sweep();
    for (const auto& w : waiters) ASSERT_EQ(w.out, timed_out);
    EXPECT_EQ(pending_find(1), nullptr);
    EXPECT_NE(pending_find(99999), nullptr);
    EXPECT_EQ(late.out, "");
}

TEST_F(Pending, PostedResultAnswersTheWaiterOnceAndStaysFetchable) {
    fake_exchange browser;
    pending_add(waiting(browser), 77);

    bool closed = false;
    EXPECT_EQ(fetch("/_result/77", &closed), rendezvous_head + chunk("-1") + last_chunk);  // no result yet
    EXPECT_TRUE(closed);
    EXPECT_EQ(browser.out, "");  // a fetch does not answer the waiter

    EXPECT_EQ(post("/_resp/77", "done 1"), resp_reply(0));
    EXPECT_EQ(browser.out, chunk("{\"result\": \"done 1\"}") + last_chunk);
    EXPECT_TRUE(browser.after_send);

    // A second post only replaces the stored text.
    EXPECT_EQ(post("/_resp/77", "done 2"), resp_reply(0));
    EXPECT_EQ(browser.out, chunk("{\"result\": \"done 1\"}") + last_chunk);
    EXPECT_EQ(fetch("/_result/77"), rendezvous_head + chunk("{\"result\": \"done 2\"}") + last_chunk);
    EXPECT_NE(pending_find(77), nullptr);
}

TEST_F(Pending, RespUriRules) {
    fake_exchange w1, w0;
    pending_add(waiting(w1), 12345678);
    pending_add(waiting(w0), 0);
    struct {
        const char* uri;
        int code;
    } cases[] = {
        {"/_resp/12345678", 0},    // 8 id characters: accepted
        {"/_resp/123456789", -5},  // 9: refused before any lookup
        {"/_resp/4", -1},          // no such call
        {"/_resp/", 0},            // reads id 0, which exists
        {"/_resp/abc", 0},         // also id 0
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.uri, "r"), resp_reply(c.code)) << c.uri;
    EXPECT_EQ(w1.out, chunk("{\"result\": \"r\"}") + last_chunk);
    EXPECT_EQ(w0.out, chunk("{\"result\": \"r\"}") + last_chunk);  // id 0 is a call like any other
    EXPECT_EQ(fetch("/_result/0"), rendezvous_head + chunk("{\"result\": \"r\"}") + last_chunk);
}

TEST_F(Pending, ResultUriRules) {
    pending_add(nullptr, 12345678);
    post("/_resp/12345678", "x");
    EXPECT_EQ(fetch("/_result/12345678"), rendezvous_head + chunk("{\"result\": \"x\"}") + last_chunk);
    bool closed = false;
    EXPECT_EQ(fetch("/_result/123456789", &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(fetch("/_result/5"), rendezvous_head + chunk("-1") + last_chunk);
}

TEST_F(Pending, ResultsUpTo4095CharactersStayInTheRecord) {
    pending_call* call = pending_add(nullptr, 5);
    post("/_resp/5", std::string(4095, 'a'));
    EXPECT_EQ(call->result, call->inline_result);
    EXPECT_EQ(call->result_len, 4095);

    post("/_resp/5", std::string(4096, 'b'));
    EXPECT_NE(call->result, call->inline_result);
    EXPECT_EQ(call->result_cap, 4096);
    EXPECT_EQ(std::string(call->result), std::string(4096, 'b'));

    post("/_resp/5", "short");  // fits the heap block: kept
    EXPECT_EQ(call->result_cap, 4096);
    EXPECT_EQ(fetch("/_result/5"), rendezvous_head + chunk("{\"result\": \"short\"}") + last_chunk);

    post("/_resp/5", "");  // an empty post stores the empty text
    EXPECT_EQ(fetch("/_result/5"), rendezvous_head + chunk("{\"result\": \"\"}") + last_chunk);
}

TEST_F(Pending, ResultTextIsSentWholeAsAJsonString) {
    // Zero bytes included; a text that is no JSON string body is escaped.
    fake_exchange browser;
    pending_add(waiting(browser), 3);
    post("/_resp/3", std::string("a\"b\0c", 5));
    const std::string sent = chunk(R"({"result": "a\"b\u0000c"})");
    EXPECT_EQ(browser.out, sent + last_chunk);
    EXPECT_EQ(fetch("/_result/3"), rendezvous_head + sent + last_chunk);
}

TEST_F(Pending, AClosedWaiterIsNeverWrittenTo) {
    // Id 0 and several calls on one connection: every call of the closing
    // connection lets it go.
    fake_exchange closing, other;
    pending_add(waiting(closing), 0);
    pending_add(waiting(other), 8);
    pending_add(waiting(closing), 9);
    pending_add(waiting(closing), 10);
    closing.x.context.reset();  // its exchange closes

    EXPECT_EQ(post("/_resp/0", "late"), resp_reply(0));  // stored, nobody to answer
    post("/_resp/9", "late");
    EXPECT_EQ(fetch("/_result/9"), rendezvous_head + chunk("{\"result\": \"late\"}") + last_chunk);
    set_now(1026);
    pending_sweep();
    EXPECT_EQ(closing.out, "");
    EXPECT_EQ(other.out, timed_out);
}

TEST_F(Pending, ExpiryOfAnEarlierCallKeepsTheLaterCallWithItsId) {
    fake_exchange first, second;
    pending_add(waiting(first), 4);
    post("/_resp/4", "for the first");
    set_now(1010);
    pending_add(waiting(second), 4);
    set_now(1026);
    pending_sweep();
    EXPECT_EQ(second.out, "");
    // The later call still owns id 4: its result reaches its browser.
    EXPECT_EQ(post("/_resp/4", "ok"), resp_reply(0));
    EXPECT_EQ(second.out, chunk("{\"result\": \"ok\"}") + last_chunk);
}

TEST_F(Pending, AnIdIsTakenOverOnlyOnceItsBrowserNoLongerWaits) {
    // Id 0 among them: it is a call id like any other.
    for (const std::int32_t id : {0, 7, -3}) {
        fake_exchange first, second, third, closing, fourth;
        ASSERT_NE(pending_add(waiting(first), id), nullptr) << id;
        EXPECT_EQ(pending_add(waiting(second), id), nullptr) << id;  // first still waits
        EXPECT_EQ(pending_add(nullptr, id), nullptr) << id;
        EXPECT_EQ(post("/_resp/" + std::to_string(id), "one"), resp_reply(0));
        EXPECT_EQ(first.out, chunk("{\"result\": \"one\"}") + last_chunk) << id;
        EXPECT_EQ(second.out, "") << id;

        ASSERT_NE(pending_add(waiting(third), id), nullptr) << id;  // first was answered
        third.x.context.reset();
        ASSERT_NE(pending_add(waiting(closing), id), nullptr) << id;  // third has gone
        closing.now = true;  // its close is not handled yet
        ASSERT_NE(pending_add(waiting(fourth), id), nullptr) << id;
        post("/_resp/" + std::to_string(id), "four");
        EXPECT_EQ(fourth.out, chunk("{\"result\": \"four\"}") + last_chunk) << id;
        EXPECT_EQ(third.out + closing.out, "") << id;
        closing.x.context.reset();  // its exchange closes
    }
}

}  // namespace
