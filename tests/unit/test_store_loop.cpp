// The store's event-loop driver, run by a small poll(2) loop
// against a scripted fake daemon: the result codes and budgets of a
// connection that is refused, silent, slow, cut off or sends bad frames; the
// frames it sends; that the loop keeps running while the daemon stalls; and a
// big listing read only while its consumer wants more.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/conn_loop.hpp"
#include "support/fake_store_daemon.hpp"
#include "support/poll_reactor.hpp"

namespace {

using fake_store::frame;
using fake_store::hang_up;
using fake_store::send;
using fake_store::step;
using fake_store::wait;
using store_test::no_result;
using store_test::open_conn;
using store_test::outcome;
using store_test::poll_reactor;
using store_test::set_on;

// How late a budget may end on a machine busy with other builds.
constexpr long long slack_ms = 1500;

struct listing {
    std::vector<std::string> entries;   // "key=value"
    int pause_every = 0;                // pause after this many entries (0: never)
    int stop_after = 0;                 // stop after this many entries (0: never)
};

int collect(store_conn*, void* ctx, const char*, const char* key, const char* value) {
    auto* l = static_cast<listing*>(ctx);
    l->entries.push_back(std::string(key) + "=" + value);
    const int n = static_cast<int>(l->entries.size());
    if (l->stop_after != 0 && n >= l->stop_after) return store_entry_stop;
    if (l->pause_every != 0 && n % l->pause_every == 0) return store_entry_pause;
    return store_entry_more;
}

outcome list_on(poll_reactor& loop, store_loop_conn& c, const char* prefix, listing& l) {
    return run_op(loop, [&](store_done_fn d) { return c.list(prefix, &l, collect, std::move(d)); });
}
fake_store::daemon::responder always(std::vector<step> steps) {
    return [steps](const std::string&) { return steps; };
}

TEST(StoreLoop, ListResultsAndBudgets) {
    const std::string end = frame("list __end__\n");
    struct row {
        const char* name;
        std::vector<step> reply;
        int rc;
        std::size_t entries;
        long long min_ms;   // the budget that must have been waited out
    } rows[] = {
        {"two entries", {send(frame("list a 1\n") + frame("list b two words\n") + end)}, store_ok, 2, 0},
        {"entries holding the marker",
         {send(frame("list a x__end__\n") + frame("list k__end__ 1\n") + frame("list z __end__\n"))}, store_ok, 2, 0},
        {"not an entry", {send(frame("list c") + frame("list d 4\n") + end)}, store_ok, 1, 0},
        {"bad magic", {send(frame("list a 1\n") + "magicv2 0000003 abc")}, store_err_magic, 1, 0},
        {"bad length", {send("magicv1 00x0003 abc")}, store_err_length, 0, 0},
        {"negative length", {send("magicv1 -000003 abc")}, store_err_length, 0, 0},
        {"closes mid-header", {send(frame("list a 1\n") + "magicv1 00000"), hang_up()}, store_err_io, 1, 0},
        {"closes mid-payload", {send("magicv1 0000010 lis"), hang_up()}, store_err_io, 0, 0},
        {"never answers", {}, store_err_timeout, 0, store_recv_budget_ms},
        {"stalls after an entry", {send(frame("list a 1\n"))}, store_err_timeout, 1, store_recv_budget_ms},
        {"payload too late", {send("magicv1 0000009 "), wait(store_recv_budget_ms + 400), send("list a 1\n")},
         store_err_timeout, 0, store_recv_budget_ms},
        // Each exact receive has its own budget, so a slow daemon that keeps
        // every piece within it is read to the end.
        {"answers slowly",
         {wait(500), send("magicv1 0000009 "), wait(500), send("list a 1\n"), wait(500), send(end)}, store_ok, 1,
         1500},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fake_store::daemon d(always(r.reply));
        ASSERT_TRUE(d.ok());
        poll_reactor loop;
        store_loop_conn c(loop);
        ASSERT_EQ(open_conn(loop, c).rc, store_ok);
        listing l;
        outcome o = list_on(loop, c, "pre", l);
        EXPECT_EQ(o.rc, r.rc);
        EXPECT_EQ(l.entries.size(), r.entries);
        EXPECT_GE(o.ms, r.min_ms);
        EXPECT_LT(o.ms, r.min_ms + slack_ms);
        c.close();
        EXPECT_TRUE(loop.idle());
        EXPECT_EQ(d.frames(), std::vector<std::string>{frame("list pre\n")});
    }
}

TEST(StoreLoop, OpenFailures) {
    poll_reactor loop;
    {
        SCOPED_TRACE("no socket");
        store_set_socket_path("/tmp/no-such-dir-for-store-tests/s");
        store_loop_conn c(loop);
        outcome o = open_conn(loop, c);
        EXPECT_EQ(o.rc, store_err_io);
        EXPECT_EQ(c.fd(), -1);
        // Every operation on it ends with -1, from the loop.
        listing l;
        EXPECT_EQ(list_on(loop, c, "p", l).rc, store_err_io);
        EXPECT_EQ(set_on(loop, c, "k", "v").rc, store_err_io);
        store_set_socket_path(nullptr);
    }
    {
        SCOPED_TRACE("nobody listening");
        char tmpl[] = "/tmp/storeXXXXXX";
        std::string path = std::string(mkdtemp(tmpl)) + "/s";
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);   // the socket file stays, refusing connections
        store_set_socket_path(path.c_str());
        store_loop_conn c(loop);
        outcome o = open_conn(loop, c);
        EXPECT_EQ(o.rc, store_err_io);
        EXPECT_LT(o.ms, slack_ms);
        store_set_socket_path(nullptr);
        unlink(path.c_str());
        rmdir(path.substr(0, path.size() - 2).c_str());
    }
    {
        SCOPED_TRACE("backlog full");
        fake_store::daemon d(always({}), {.accept = false, .read = true, .backlog = 0});
        ASSERT_TRUE(d.ok());
        // Connections the daemon never accepts fill its backlog.
        std::vector<int> fillers;
        for (int i = 0; i < 4; ++i) {
            int fd = store_unix_socket(true);
            if (store_connect_path(fd) != 0) {
                close(fd);
                break;
            }
            fillers.push_back(fd);
        }
        ASSERT_FALSE(fillers.empty());
        store_loop_conn c(loop);
        outcome o = open_conn(loop, c);
        EXPECT_EQ(o.rc, store_err_io);
        EXPECT_GE(o.ms, store_connect_budget_ms);
        EXPECT_LT(o.ms, store_connect_budget_ms + slack_ms);
        for (int fd : fillers) close(fd);
    }
    EXPECT_TRUE(loop.idle());
}

TEST(StoreLoop, SetSendsTheFramesOfTheServerProfile) {
    fake_store::daemon d(always({send(frame("ok\n"))}));
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    EXPECT_EQ(set_on(loop, c, "key", "v a l").rc, store_ok);
    EXPECT_EQ(set_on(loop, c, "a", "").rc, store_ok);
    EXPECT_EQ(set_on(loop, c, "a", "", "put").rc, store_ok);
    EXPECT_EQ(set_on(loop, c, "", "v").rc, store_err_io);
    const std::string big(1 << 20, 'b');
    EXPECT_EQ(set_on(loop, c, "big", big).rc, store_ok);
    c.close();
    std::vector<std::string> want = {
        "magicv1 0000014 set key v a l\n",
        "magicv1 0000009 remove a\n",
        "magicv1 0000007 put a \n",
        frame("set big " + big + "\n"),
    };
    EXPECT_EQ(d.frames(), want);
}

TEST(StoreLoop, SetResultsAndBudgets) {
    struct row {
        const char* name;
        std::vector<step> reply;
        fake_store::options opt;
        int rc;
        long long min_ms;
        std::size_t value_size;
    } rows[] = {
        // A change counts as kept only once the daemon has acknowledged it.
        {"acknowledged", {send(frame("ok\n"))}, {}, store_ok, 0, 1},
        {"acknowledged with any text", {send(frame("stored k\n"))}, {}, store_ok, 0, 1},
        {"refused", {send(frame("err not saved\n"))}, {}, store_err_refused, 0, 1},
        {"silent", {}, {}, store_err_timeout, store_recv_budget_ms, 1},
        {"acknowledgement too late", {wait(store_recv_budget_ms + 400), send(frame("ok\n"))}, {}, store_err_timeout,
         store_recv_budget_ms, 1},
        {"bad acknowledgement", {send("magicv2 0000002 ok")}, {}, store_err_magic, 0, 1},
        {"bad length", {send("magicv1 00x0002 ok")}, {}, store_err_length, 0, 1},
        {"closes", {hang_up()}, {}, store_err_io, 0, 1},
        {"closes mid-acknowledgement", {send("magicv1 0000003 o"), hang_up()}, {}, store_err_io, 0, 1},
        {"never reads", {}, {.accept = true, .read = false, .backlog = 8}, store_err_io, store_set_send_budget_ms,
         8u << 20},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fake_store::daemon d(always(r.reply), r.opt);
        poll_reactor loop;
        store_loop_conn c(loop);
        ASSERT_EQ(open_conn(loop, c).rc, store_ok);
        outcome o = set_on(loop, c, "k", std::string(r.value_size, 'v'));
        EXPECT_EQ(o.rc, r.rc);
        EXPECT_GE(o.ms, r.min_ms);
        EXPECT_LT(o.ms, r.min_ms + slack_ms);
    }
}

TEST(StoreLoop, SetsAfterAMissingAcknowledgement) {
    // The first set's answer comes late: it would be read as the second's.
    int sets = 0;
    fake_store::daemon late([&sets](const std::string&) {
        return ++sets == 1 ? std::vector<step>{wait(store_recv_budget_ms + 300), send(frame("err not saved\n"))}
                           : std::vector<step>{send(frame("ok\n"))};
    });
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    EXPECT_TRUE(c.in_step());
    EXPECT_EQ(set_on(loop, c, "a", "1").rc, store_err_timeout);
    EXPECT_FALSE(c.in_step());
    EXPECT_EQ(set_on(loop, c, "b", "2").rc, store_err_io);
    c.close();
    EXPECT_EQ(late.frames_after(2, 300), std::vector<std::string>{frame("set a 1\n")});

    // A refusal is an answer: the connection stays in step for the next set.
    fake_store::daemon refusing([](const std::string& payload) {
        return std::vector<step>{send(frame(payload.rfind("set a", 0) == 0 ? "err not saved\n" : "ok\n"))};
    });
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    EXPECT_EQ(set_on(loop, c, "a", "1").rc, store_err_refused);
    EXPECT_TRUE(c.in_step());
    EXPECT_EQ(set_on(loop, c, "b", "2").rc, store_ok);
}

TEST(StoreLoop, LoopRunsWhileTheDaemonStalls) {
    fake_store::daemon d(always({}));
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    constexpr int tick_ms = 50;
    std::vector<long long> ticks;
    long long t0 = store_now_ms();
    std::function<void()> tick = [&] {
        ticks.push_back(store_now_ms() - t0);
        if (ticks.size() < 10) loop.timer(tick_ms, tick);
    };
    loop.timer(tick_ms, tick);
    listing l;
    int rc = no_result;
    ASSERT_EQ(c.list("p", &l, collect, [&](int r) { rc = r; }), store_ok);
    EXPECT_EQ(rc, no_result);   // never from inside the call
    ASSERT_TRUE(loop.run_until([&] { return rc != no_result; }));
    EXPECT_EQ(rc, store_err_timeout);
    // The other work of the loop went on at its pace meanwhile.
    ASSERT_GE(ticks.size(), 5u);
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_LT(ticks[i] - ticks[i - 1], tick_ms + 250);
}

// The loop is busy past the receive budget while the daemon's reply arrives
// in time; the budget's timer then comes up before the readiness.  The reply
// is there, so the listing is whole, not a time-out.
TEST(StoreLoop, BudgetTimerOfABusyLoopTakesAReplyThatCameInTime) {
    constexpr int reply_after_ms = 50;
    constexpr int busy_at_ms = 20;
    fake_store::daemon d(always({wait(reply_after_ms), send(frame("list k1 v\n") + frame("list __end__\n"))}));
    poll_reactor loop;
    loop.timers_first = true;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    listing l;
    int rc = no_result;
    ASSERT_EQ(c.list("k", &l, collect, [&](int r) { rc = r; }), store_ok);
    loop.timer(busy_at_ms, [] { std::this_thread::sleep_for(std::chrono::milliseconds(store_recv_budget_ms + 200)); });
    ASSERT_TRUE(loop.run_until([&] { return rc != no_result; }));
    EXPECT_EQ(rc, store_ok);
    EXPECT_EQ(l.entries, std::vector<std::string>{"k1=v"});
}

TEST(StoreLoop, ManyListingsProceedAtOnce) {
    constexpr int listings = 4;
    constexpr int entries = 5;
    constexpr int gap_ms = 100;
    std::vector<step> slow;
    for (int i = 0; i < entries; ++i) {
        slow.push_back(wait(gap_ms));
        slow.push_back(send(frame("list k" + std::to_string(i) + " v\n")));
    }
    slow.push_back(send(frame("list __end__\n")));
    fake_store::daemon d(always(slow));
    poll_reactor loop;
    std::vector<std::unique_ptr<store_loop_conn>> conns;
    std::vector<listing> got(listings);
    std::vector<int> rcs(listings, no_result);
    int opened = 0;
    long long t0 = store_now_ms();
    for (int i = 0; i < listings; ++i) {
        conns.push_back(std::make_unique<store_loop_conn>(loop));
        store_loop_conn* c = conns.back().get();
        // Chained as a request would: open, then list from the open's done.
        c->open([&, c, i](int rc) {
            ++opened;
            if (rc == store_ok) c->list("p", &got[i], collect, [&, i](int r) { rcs[i] = r; });
        });
    }
    ASSERT_TRUE(loop.run_until([&] { return std::count(rcs.begin(), rcs.end(), no_result) == 0; }));
    long long took = store_now_ms() - t0;
    EXPECT_EQ(opened, listings);
    for (int i = 0; i < listings; ++i) {
        EXPECT_EQ(rcs[i], store_ok);
        EXPECT_EQ(got[i].entries.size(), static_cast<std::size_t>(entries));
    }
    // One after another they would take listings * entries * gap_ms.
    EXPECT_LT(took, static_cast<long long>(listings - 1) * entries * gap_ms);
}

TEST(StoreLoop, BigListingIsReadOnlyWhileTheConsumerWantsMore) {
    constexpr int count = 3000;
    const std::string value(1000, 'v');
    std::string stream;
    for (int i = 0; i < count; ++i) stream += frame("list k" + std::to_string(i) + " " + value + "\n");
    stream += frame("list __end__\n");
    fake_store::daemon d(always({send(stream)}));
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);

    // Paused before the first frame from outside, then after every 1000
    // entries by the callback; each pause outlasts the receive budget.
    constexpr int pause_ms = store_recv_budget_ms + 400;
    listing l;
    l.pause_every = 1000;
    int rc = no_result;
    c.pause();
    ASSERT_EQ(c.list("p", &l, collect, [&](int r) { rc = r; }), store_ok);
    for (int round = 0; round <= count / l.pause_every; ++round) {
        SCOPED_TRACE(round);
        loop.run_for(pause_ms / 2);
        const long long sent = d.bytes_sent();
        const std::size_t seen = l.entries.size();
        loop.run_for(pause_ms / 2);
        EXPECT_EQ(rc, no_result);
        EXPECT_TRUE(c.paused());
        EXPECT_EQ(l.entries.size(), seen);
        EXPECT_EQ(seen, static_cast<std::size_t>(round * l.pause_every));
        // The daemon is held back by the full socket, not read ahead of the consumer.
        EXPECT_EQ(d.bytes_sent(), sent);
        if (round < count / l.pause_every - 1) {
            EXPECT_LT(sent, static_cast<long long>(stream.size()));
        }
        c.resume();
        ASSERT_TRUE(loop.run_until([&] { return c.paused() || rc != no_result; }));
    }
    EXPECT_EQ(rc, store_ok);
    ASSERT_EQ(l.entries.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; i += 499) EXPECT_EQ(l.entries[i], "k" + std::to_string(i) + "=" + value);
}

TEST(StoreLoop, DoneChainsTheNextOperationAndMayDestroyTheConnection) {
    fake_store::daemon d(always({send(frame("list a 1\n") + frame("list __end__\n"))}));
    poll_reactor loop;
    auto c = std::make_unique<store_loop_conn>(loop);
    listing l;
    int rc = no_result;
    ASSERT_EQ(c->open([&](int opened) {
        EXPECT_EQ(opened, store_ok);
        c->list("p", &l, collect, [&](int listed) {
            rc = listed;
            c.reset();
        });
    }), store_ok);
    // One operation at a time: a second one is refused and changes nothing.
    EXPECT_EQ(c->list("q", &l, collect, [](int) { ADD_FAILURE(); }), store_err_io);
    ASSERT_TRUE(loop.run_until([&] { return rc != no_result; }));
    EXPECT_EQ(rc, store_ok);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(l.entries, std::vector<std::string>{"a=1"});
    EXPECT_TRUE(loop.idle());
    EXPECT_EQ(d.frames(), std::vector<std::string>{frame("list p\n")});
}

TEST(StoreLoop, ListingAfterABrokenOneIsRefused) {
    // Late frames of a listing that ran out of budget, or the rest of one
    // its consumer stopped, must not become entries of the next listing.
    const std::string end = frame("list __end__\n");
    struct row {
        const char* name;
        std::vector<step> reply;
        int stop_after;
        int first_rc;
    } rows[] = {
        {"budget used up", {send(frame("list a 1\n")), wait(store_recv_budget_ms + 300), send(frame("list b 2\n") + end)},
         0, store_err_timeout},
        {"stopped by the consumer", {send(frame("list a 1\n") + frame("list b 2\n") + end)}, 1, store_ok},
        {"bad frame", {send(frame("list a 1\n") + "magicv2 0000003 abc" + end)}, 0, store_err_magic},
        // The daemon's data holds the marker: its stream goes on after it.
        {"key is the marker", {send(frame("list a 1\n") + frame("list __end__ 9\n") + frame("list b 2\n") + end)}, 0,
         store_ok},
        {"value is the marker",
         {send(frame("list a 1\n") + frame("list z __end__\n") + frame("list b 2\n") + end)}, 0, store_ok},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fake_store::daemon d(always(r.reply));
        poll_reactor loop;
        store_loop_conn c(loop);
        ASSERT_EQ(open_conn(loop, c).rc, store_ok);
        listing first;
        first.stop_after = r.stop_after;
        EXPECT_EQ(list_on(loop, c, "p", first).rc, r.first_rc);
        EXPECT_EQ(first.entries, std::vector<std::string>{"a=1"});
        listing second;
        EXPECT_EQ(list_on(loop, c, "q", second).rc, store_err_io);
        EXPECT_TRUE(second.entries.empty());
        // Nor do writes go out: a frame left of the listing would be taken
        // for their acknowledgement.
        EXPECT_EQ(set_on(loop, c, "k", "v").rc, store_err_io);
        c.close();
        EXPECT_EQ(d.frames_after(2, 300), (std::vector<std::string>{frame("list p\n")}));
        // A new open starts in step.
        ASSERT_EQ(open_conn(loop, c).rc, store_ok);
        listing again;
        EXPECT_EQ(list_on(loop, c, "p", again).rc, r.first_rc);
    }
}

TEST(StoreLoop, ListingsFollowOneAnotherOnOneConnection) {
    fake_store::daemon d(always({send(frame("list a 1\n") + frame("list __end__\n"))}));
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    for (const char* prefix : {"p", "q", "r"}) {
        listing l;
        EXPECT_EQ(list_on(loop, c, prefix, l).rc, store_ok);
        EXPECT_EQ(l.entries, std::vector<std::string>{"a=1"});
    }
    EXPECT_EQ(d.frames(), (std::vector<std::string>{frame("list p\n"), frame("list q\n"), frame("list r\n")}));
}

// The request leaves from inside list() (done still comes from the loop),
// and a reply read in one go is taken whole in one turn: one budget timer
// for the wait, no zero-time timers before the send or between frames.
TEST(StoreLoop, RequestGoesOutAtOnceAndAReadReplyIsTakenInOneTurn) {
    constexpr int entry_count = 3 * store_frames_per_turn;
    std::string reply;
    for (int i = 0; i < entry_count; ++i) reply += frame("list k" + std::to_string(i) + " v\n");
    reply += frame("list __end__\n");
    ASSERT_LT(reply.size(), static_cast<std::size_t>(store_read_ahead_size));
    fake_store::daemon d(always({send(reply)}));
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    const int timers_before = loop.timers_set;
    listing l;
    int rc = no_result;
    ASSERT_EQ(c.list("k", &l, collect, [&rc](int r) { rc = r; }), store_ok);
    EXPECT_EQ(rc, no_result);
    EXPECT_EQ(d.frames_after(1), std::vector<std::string>{frame("list k\n")});
    ASSERT_TRUE(loop.run_until([&] { return rc != no_result; }));
    EXPECT_EQ(rc, store_ok);
    EXPECT_EQ(l.entries.size(), static_cast<std::size_t>(entry_count));
    EXPECT_EQ(loop.timers_set - timers_before, 1);
}

TEST(StoreLoop, PauseFromOutsideHoldsTheListing) {
    const std::string end = frame("list __end__\n");
    constexpr int pause_at_ms = 100;
    constexpr int held_ms = store_recv_budget_ms + 400;
    struct row {
        const char* name;
        std::vector<step> reply;
    } rows[] = {
        // Paused while nothing of the next frame has come: no budget runs
        // while paused, though the daemon is silent for longer than one.
        {"before a frame", {wait(held_ms - 200), send(frame("list a 1\n") + end)}},
        // Paused while a frame is under way: it is read whole and held.
        {"inside a frame", {send("magicv1 0000009 "), wait(2 * pause_at_ms), send("list a 1\n" + end)}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fake_store::daemon d(always(r.reply));
        poll_reactor loop;
        store_loop_conn c(loop);
        ASSERT_EQ(open_conn(loop, c).rc, store_ok);
        listing l;
        int rc = no_result;
        ASSERT_EQ(c.list("p", &l, collect, [&](int done) { rc = done; }), store_ok);
        loop.run_for(pause_at_ms);
        c.pause();
        loop.run_for(held_ms);
        EXPECT_EQ(rc, no_result);
        EXPECT_TRUE(l.entries.empty());
        c.resume();
        ASSERT_TRUE(loop.run_until([&] { return rc != no_result; }));
        EXPECT_EQ(rc, store_ok);
        EXPECT_EQ(l.entries, std::vector<std::string>{"a=1"});
    }
}

// A socket handed over by release() and adopted again may have been closed
// by the daemon meanwhile.  The first request on it then goes out once more
// on a new connection; a time-out or a bad frame is no stale socket.
TEST(StoreLoop, AdoptedSocketFoundStale) {
    // closed: before the request; unread: after it came, without reading it;
    // hung up: after reading it, without a word; silent: never answers.
    enum class peer { closed, unread, hung_up, silent };
    enum class daemon_kind { answers, absent, hangs_up };
    struct row {
        const char* name;
        peer stale;
        daemon_kind daemon;
        bool listing;
        int rc;
        int accepted;   // new connections the daemon saw
    } rows[] = {
        {"closed: the set goes out again", peer::closed, daemon_kind::answers, false, store_ok, 1},
        {"closed unread: the listing goes out again", peer::unread, daemon_kind::answers, true, store_ok, 1},
        {"no daemon for the new connection", peer::closed, daemon_kind::absent, true, store_err_reopen, 0},
        // The new connection is no adopted one: its failure is final.
        {"the new connection fails too: once only", peer::closed, daemon_kind::hangs_up, false, store_err_io, 1},
        // The daemon had the request: its failure, not a stale socket.
        {"hung up after reading", peer::hung_up, daemon_kind::answers, false, store_err_io, 0},
        {"silent: a time-out, not stale", peer::silent, daemon_kind::answers, false, store_err_timeout, 0},
    };
    auto respond = [](const std::string& payload) {
        if (payload.rfind("list", 0) == 0) return std::vector<step>{send(frame("list a 1\n") + frame("list __end__\n"))};
        return std::vector<step>{send(frame("ok\n"))};
    };
    for (const bool keeps : {false, true})
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        SCOPED_TRACE(keeps ? "kept watches" : "a watch per wait");
        std::unique_ptr<fake_store::daemon> d;
        if (r.daemon == daemon_kind::absent)
            store_set_socket_path("/tmp/no-such-dir-for-store-tests/s");
        else
            d = std::make_unique<fake_store::daemon>(
                respond, fake_store::options{.hang_up_at_accept = r.daemon == daemon_kind::hangs_up});
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        if (r.stale == peer::closed) close(sv[1]);
        poll_reactor loop(keeps);
        // The peer acts once the request has come.
        constexpr unsigned peer_act_ms = 50;
        bool peer_open = r.stale != peer::closed;
        if (r.stale == peer::unread || r.stale == peer::hung_up)
            loop.timer(peer_act_ms, [&] {
                if (r.stale == peer::hung_up) {
                    char in[fake_store::header_size * 4];
                    (void)::recv(sv[1], in, sizeof in, MSG_DONTWAIT);
                }
                close(sv[1]);
                peer_open = false;
            });
        store_loop_conn c(loop);
        c.adopt(sv[0]);
        EXPECT_TRUE(c.reused());
        listing l;
        const outcome o = r.listing ? list_on(loop, c, "a", l) : set_on(loop, c, "k", "v");
        // A connection the daemon drops at once fails in its send or its read.
        if (r.daemon == daemon_kind::hangs_up && o.rc == store_err_recv)
            EXPECT_EQ(r.rc, store_err_io);
        else
            EXPECT_EQ(o.rc, r.rc);
        if (r.rc == store_ok) {
            EXPECT_FALSE(c.reused());
            EXPECT_EQ(d->frames().size(), 1U);
            if (r.listing) {
                EXPECT_EQ(l.entries, std::vector<std::string>{"a=1"});
            }
            // In step after its answer: it can be handed over again.
            const int fd = c.release();
            EXPECT_GT(fd, 0);
            if (fd > 0) close(fd);
        }
        if (d) {
            EXPECT_EQ(d->accepted(), r.accepted);
        }
        c.close();
        EXPECT_EQ(loop.kept_alive(), 0U);   // every kept watch went before its socket
        if (peer_open) close(sv[1]);
        store_set_socket_path(nullptr);
    }
}

// Replies cut at every offset, the two pieces sent apart so that each comes
// in a read of its own, on one link handed over (release, adopt) between
// requests: every listing gets exactly its own entries, every set its own
// acknowledgement, and the link is in step after each, with no byte read
// ahead.  Every third set's link is closed by the daemon after its answer:
// the request after it goes out once more on a new connection and is read
// by the daemon once.  With kept watches, the watch goes along with the
// link: one per socket, however many waits and hand-overs it sees.
TEST(StoreLoop, RepliesCutAnywhereOnAHandedOverLink) {
    const std::string listing_reply = frame("list p1 one\n") + frame("list p2 two two\n") + frame("list __end__\n");
    const std::string ack = frame("ok\n");
    const std::vector<std::string> listed{"p1=one", "p2=two two"};
    constexpr int piece_gap_ms = 2;
    constexpr std::size_t close_every = 3;
    const std::string closing_key = "bye";
    for (const bool keeps : {false, true}) {
        SCOPED_TRACE(keeps ? "kept watches" : "a watch per wait");
        std::atomic<std::size_t> cut{1};
        fake_store::daemon d([&](const std::string& payload) {
            const std::string& reply = payload.rfind("list", 0) == 0 ? listing_reply : ack;
            const std::size_t at = std::min(cut.load(), reply.size() - 1);
            std::vector<step> steps{send(reply.substr(0, at)), wait(piece_gap_ms), send(reply.substr(at))};
            if (payload.find(" " + closing_key + " ") != std::string::npos) steps.push_back(hang_up());
            return steps;
        });
        poll_reactor loop(keeps);
        int fd = -1;
        int kept = store_reactor::no_kept_watch;
        {
            store_loop_conn first(loop);
            ASSERT_EQ(open_conn(loop, first).rc, store_ok);
            fd = first.release(kept);
        }
        std::size_t requests = 0;
        for (std::size_t at = 1; at < listing_reply.size(); ++at) {
            SCOPED_TRACE("cut at " + std::to_string(at));
            cut = at;
            store_loop_conn c(loop);
            ASSERT_GT(fd, 0);
            c.adopt(fd, kept);
            listing l;
            ASSERT_EQ(list_on(loop, c, "p", l).rc, store_ok);
            EXPECT_EQ(l.entries, listed);
            const std::string key = at % close_every == 0 ? closing_key : "k" + std::to_string(at);
            ASSERT_EQ(set_on(loop, c, key, "v").rc, store_ok);
            requests += 2;
            fd = c.release(kept);
        }
        if (kept != store_reactor::no_kept_watch) loop.drop(kept);
        if (fd > 0) close(fd);
        // Each request read once: none lost with a closed link, none sent twice.
        EXPECT_EQ(d.frames_after(requests).size(), requests);
        EXPECT_EQ(d.accepted(), 1 + static_cast<int>((listing_reply.size() - 1) / close_every));
        EXPECT_EQ(loop.keeps_made, keeps ? d.accepted() : 0);
        EXPECT_TRUE(loop.idle());
    }
}

// Only a connection that is open, idle and in step is handed over.
TEST(StoreLoop, ReleaseOnlyInStep) {
    fake_store::daemon d([](const std::string& payload) {
        if (payload.rfind("list", 0) == 0) return std::vector<step>{send("magicv2 0000003 abc")};
        if (payload.rfind("set twice", 0) == 0) return std::vector<step>{send(frame("ok\n") + frame("ok\n"))};
        return std::vector<step>{send(frame("ok\n"))};
    });
    poll_reactor loop;
    store_loop_conn c(loop);
    EXPECT_EQ(c.release(), -1);   // never opened
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    listing l;
    EXPECT_EQ(list_on(loop, c, "p", l).rc, store_err_magic);
    EXPECT_EQ(c.release(), -1);   // its stream broke
    EXPECT_GT(c.fd(), 0);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    EXPECT_EQ(set_on(loop, c, "twice", "v").rc, store_ok);
    // The second acknowledgement came in the same read: it answers nothing
    // asked, and the next set takes it as its own, as it would from the socket.
    EXPECT_EQ(c.release(), -1);
    EXPECT_EQ(set_on(loop, c, "k", "v").rc, store_ok);
    EXPECT_EQ(d.frames_after(3).size(), 3U);
    c.close();
    EXPECT_TRUE(loop.idle());
}

}  // namespace
