// The event-loop driver as the server uses it, against the scripted fake
// daemon: the bytes set and list send, what a listing delivers (prefix, keys,
// values), how frames are read whatever pieces they come in, and the result
// codes when the daemon is absent, closes or sends bad frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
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
using store_test::open_conn;
using store_test::outcome;
using store_test::poll_reactor;
using store_test::run_op;
using store_test::set_on;

const std::string end_frame = frame("list __end__\n");

struct collected {
    std::vector<std::string> prefixes;
    std::vector<std::string> entries;   // "key=value"
    int stop_after = 0;                 // 0: take every entry
};

int collect(store_conn*, void* ctx, const char* prefix, const char* key, const char* value) {
    auto* c = static_cast<collected*>(ctx);
    c->prefixes.emplace_back(prefix);
    c->entries.push_back(std::string(key) + "=" + value);
    const bool stop = c->stop_after != 0 && static_cast<int>(c->entries.size()) >= c->stop_after;
    return stop ? store_entry_stop : store_entry_more;
}

outcome list_on(poll_reactor& loop, store_loop_conn& c, const char* prefix, collected& got) {
    return run_op(loop, [&](store_done_fn d) { return c.list(prefix, &got, collect, std::move(d)); });
}

fake_store::daemon::responder always(std::vector<step> steps) {
    return [steps](const std::string&) { return steps; };
}

std::vector<step> ack(const std::string&) { return {send(frame("ok\n"))}; }

TEST(StoreServer, NoDaemon) {
    store_set_socket_path("/tmp/no-such-dir-for-store-tests/s");
    poll_reactor loop;
    store_loop_conn c(loop);
    EXPECT_EQ(open_conn(loop, c).rc, store_err_io);
    EXPECT_EQ(c.fd(), -1);
    EXPECT_EQ(set_on(loop, c, "k", "v").rc, store_err_io);
    collected got;
    EXPECT_EQ(list_on(loop, c, "p", got).rc, store_err_io);
    EXPECT_TRUE(got.entries.empty());
    c.close();
    EXPECT_TRUE(loop.idle());
    store_set_socket_path(nullptr);
}

TEST(StoreServer, SetSendsFramesAndReadsAcknowledgements) {
    fake_store::daemon daemon(ack);
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    EXPECT_NE(fcntl(c.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(set_on(loop, c, "key", "v a l").rc, store_ok);
    EXPECT_EQ(set_on(loop, c, "a", "").rc, store_ok);
    EXPECT_EQ(set_on(loop, c, "a", "", "put").rc, store_ok);
    EXPECT_EQ(set_on(loop, c, "", "v").rc, store_err_io);
    std::string big(1 << 20, 'b');
    EXPECT_EQ(set_on(loop, c, "big", big).rc, store_ok);
    c.close();
    std::vector<std::string> want = {
        "magicv1 0000014 set key v a l\n",
        "magicv1 0000009 remove a\n",
        "magicv1 0000007 put a \n",
        frame("set big " + big + "\n"),
    };
    EXPECT_EQ(daemon.frames(), want);
}

TEST(StoreServer, ListDeliversEntries) {
    fake_store::daemon daemon(always({send(frame("list a 1\n") + frame("list b two words\n") + frame("list c") +
                                           frame("list d \n") + frame("list e no-newline") + end_frame)}));
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    collected got;
    EXPECT_EQ(list_on(loop, c, "pre", got).rc, store_ok);
    EXPECT_EQ(got.entries, (std::vector<std::string>{"a=1", "b=two words", "d=", "e=no-newline"}));
    EXPECT_EQ(got.prefixes, std::vector<std::string>(4, "pre"));
    // A second listing on the same connection works once the first was read to its end.
    collected again;
    EXPECT_EQ(list_on(loop, c, "", again).rc, store_ok);
    EXPECT_EQ(again.entries.size(), 4u);
    c.close();
    EXPECT_EQ(daemon.frames(), (std::vector<std::string>{"magicv1 0000009 list pre\n", "magicv1 0000006 list \n"}));
}

TEST(StoreServer, ListStops) {
    fake_store::daemon daemon(
        always({send(frame("list a 1\n") + frame("list b x__end__\n") + frame("list c 3\n") + end_frame)}));
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    collected first_only;
    first_only.stop_after = 1;
    EXPECT_EQ(list_on(loop, c, "p", first_only).rc, store_ok);
    EXPECT_EQ(first_only.entries.size(), 1u);
    c.close();
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    collected until_marker;
    EXPECT_EQ(list_on(loop, c, "p", until_marker).rc, store_ok);
    // A value holding the marker among other text is an entry; the end frame ends the stream.
    EXPECT_EQ(until_marker.entries, (std::vector<std::string>{"a=1", "b=x__end__", "c=3"}));
    c.close();
}

// Frame reading: the header's rules, whatever entry follows.
TEST(StoreServer, FrameResultCodes) {
    struct row {
        const char* bytes;
        int result;
        std::vector<std::string> entries;
    } rows[] = {
        {"magicv1 0000009 list a 1\n", store_ok, {"a=1"}},
        {"magicv1  000009 list a 1\n", store_ok, {"a=1"}},
        {"magicv1 0000000 ", store_ok, {}},                      // empty payload: not an entry
        {"magicv1 0000009Xlist a 1\n", store_ok, {"a=1"}},       // the separator is never examined
        {"magicv2 0000003 abc", store_err_magic, {}},
        {"MAGICV1 0000003 abc", store_err_magic, {}},
        {"magicv1 00x0005 abcde", store_err_length, {}},
        {"magicv1 0001 7 abcdefg", store_err_length, {}},
        {"magicv1 -000001 x", store_err_length, {}},
        {"magicv1         x", store_err_length, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bytes);
        fake_store::daemon daemon(always({send(std::string(r.bytes) + end_frame)}));
        poll_reactor loop;
        store_loop_conn c(loop);
        ASSERT_EQ(open_conn(loop, c).rc, store_ok);
        collected got;
        EXPECT_EQ(list_on(loop, c, "p", got).rc, r.result);
        EXPECT_EQ(got.entries, r.entries);
    }
}

TEST(StoreServer, ClosedBeforeOrDuringFrame) {
    fake_store::daemon daemon(always({send("magicv1 0000010 short"), hang_up()}));
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    collected got;
    EXPECT_EQ(list_on(loop, c, "p", got).rc, store_err_io);
    EXPECT_EQ(list_on(loop, c, "p", got).rc, store_err_io);
    EXPECT_TRUE(got.entries.empty());
}

TEST(StoreServer, PayloadLargerThanSocketBufferInPieces) {
    const std::string value(3 << 20, 'x');
    const std::string bytes = frame("list big " + value + "\n");
    // Header in two pieces, then the payload as fast as the reader takes it.
    fake_store::daemon daemon(always({send(bytes.substr(0, 5)), wait(20), send(bytes.substr(5) + end_frame)}));
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    collected got;
    EXPECT_EQ(list_on(loop, c, "p", got).rc, store_ok);
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0], "big=" + value);
}

TEST(StoreServer, WorksWithStandardInputClosed) {
    // Descriptor 0 marks a record that was never opened, so the socket must not get it.
    int saved = dup(0);
    std::size_t frames = 0;
    {
        fake_store::daemon daemon(ack);
        close(0);
        poll_reactor loop;
        store_loop_conn c(loop);
        ASSERT_EQ(open_conn(loop, c).rc, store_ok);
        EXPECT_GT(c.fd(), 0);
        EXPECT_EQ(set_on(loop, c, "k", "v").rc, store_ok);
        c.close();
        frames = daemon.frames().size();
    }   // the fake's own descriptors are closed here, before 0 is restored
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(frames, 1u);
}

TEST(StoreServer, SendToAPeerThatClosedIsAResultNotASignal) {
    fake_store::daemon daemon(ack, {.hang_up_at_accept = true});
    poll_reactor loop;
    store_loop_conn c(loop);
    ASSERT_EQ(open_conn(loop, c).rc, store_ok);
    // Once the daemon has gone, the request's send fails with EPIPE: the set
    // ends with -1, and the process gets no SIGPIPE.
    pollfd gone{c.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&gone, 1, store_test::test_limit_ms), 1);
    outcome o = set_on(loop, c, "k", "v");
    EXPECT_EQ(o.rc, store_err_io);
    EXPECT_TRUE(daemon.frames().empty());
}

}  // namespace
