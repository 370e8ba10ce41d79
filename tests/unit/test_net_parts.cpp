// Parts of the connection layer that stand alone: the output queue, the
// rule that tells whether a request is the last on its connection, and the
// text of an address.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "webkvd/net/address_text.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/net/out_queue.hpp"

using net::detail::out_item;
using net::detail::out_queue;

namespace {

std::vector<std::string> texts(out_queue& q) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < q.size(); ++i) out.push_back(q[i].data);
    return out;
}

out_item text(std::string s) { return out_item{std::move(s)}; }

}  // namespace

// Pushes and pops mixed so that items live inline, spill over, and come
// back inline once the spill is drained: the order is always first in,
// first out.
TEST(NetOutQueue, KeepsOrderAcrossInlineAndSpilledItems) {
    out_queue q;
    EXPECT_TRUE(q.empty());
    struct step {
        int push;  // items pushed, numbered on
        int pop;   // then popped from the front
        std::vector<std::string> want;
    };
    const std::vector<step> steps = {
        {1, 0, {"0"}},
        {1, 0, {"0", "1"}},
        {3, 0, {"0", "1", "2", "3", "4"}},
        {0, 1, {"1", "2", "3", "4"}},
        {1, 0, {"1", "2", "3", "4", "5"}},
        {0, 2, {"3", "4", "5"}},
        {1, 0, {"3", "4", "5", "6"}},
        {0, 4, {}},
        {3, 1, {"8", "9"}},
        {0, 2, {}},
    };
    int next = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (int k = 0; k < steps[i].push; ++k) q.push_back(text(std::to_string(next++)));
        for (int k = 0; k < steps[i].pop; ++k) q.pop_front();
        EXPECT_EQ(texts(q), steps[i].want) << "step " << i;
        EXPECT_EQ(q.empty(), steps[i].want.empty()) << "step " << i;
        if (!q.empty()) {
            EXPECT_EQ(q.front().data, steps[i].want.front()) << "step " << i;
            EXPECT_EQ(q.back().data, steps[i].want.back()) << "step " << i;
        }
    }
}

// A write in flight points into the queued texts, short ones included
// (their bytes live inside the item), while more output is queued.
TEST(NetOutQueue, QueuedItemsNeverMove) {
    out_queue q;
    std::vector<const char*> bytes;
    for (int i = 0; i < 6; ++i) {
        q.push_back(text("short " + std::to_string(i)));
        bytes.push_back(q.back().data.data());
    }
    q.pop_front();
    q.push_back(text("later"));
    for (std::size_t i = 0; i + 1 < q.size(); ++i) EXPECT_EQ(q[i].data.data(), bytes[i + 1]) << i;
}

TEST(NetOutQueue, DropClosesFileSegmentsAndEmpties) {
    for (int queued_texts : {0, 1, 4}) {
        out_queue q;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        for (int i = 0; i < queued_texts; ++i) q.push_back(text("t"));
        out_item file;
        file.fd = fds[0];
        file.left = 1;
        q.push_back(std::move(file));
        q.push_back(text("after"));
        q.drop();
        EXPECT_TRUE(q.empty()) << queued_texts;
        EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << queued_texts;  // closed by drop
        ::close(fds[1]);
        q.push_back(text("again"));
        EXPECT_EQ(texts(q), std::vector<std::string>{"again"}) << queued_texts;
    }
}

TEST(NetAnnouncesClose, ConnectionTokensAndVersion) {
    struct row {
        const char* proto;
        const char* connection;  // null: no Connection field
        bool closes;
    };
    const std::vector<row> rows = {
        {"HTTP/1.1", nullptr, false},
        {"HTTP/1.1", "close", true},
        {"HTTP/1.1", "Close", true},
        {"HTTP/1.1", "keep-alive", false},
        {"HTTP/1.1", "Upgrade, close", true},
        {"HTTP/1.1", " close ,TE", true},
        {"HTTP/1.1", "closed", false},
        {"HTTP/1.1", "TE", false},
        {"HTTP/1.0", nullptr, true},
        {"HTTP/1.0", "keep-alive", false},
        {"HTTP/1.0", "Keep-Alive, TE", false},
        {"HTTP/1.0", "TE", true},
        {"HTTP/1.0", "keep-alive, close", true},
    };
    for (const auto& r : rows) {
        net::http_message m;
        m.proto = r.proto;
        if (r.connection) m.headers.push_back({"Connection", r.connection});
        EXPECT_EQ(net::announces_close(m), r.closes) << r.proto << " " << (r.connection ? r.connection : "-");
    }
}

// The hand-written dotted quad must read as the library's own text for
// every digit count; IPv6 keeps the library's form.
TEST(NetAddressText, MatchesTheLibrarysText) {
    for (const char* text : {"0.0.0.0", "255.255.255.255", "10.0.100.9", "127.0.0.1", "192.168.1.50", "1.20.205.99",
                             "100.10.1.0", "::1", "fe80::1", "::ffff:127.0.0.1"}) {
        const boost::asio::ip::address a = boost::asio::ip::make_address(text);
        EXPECT_EQ(net::detail::address_text(a), a.to_string()) << text;
        EXPECT_EQ(net::detail::address_text(a), text);
    }
}

// Header names compare ignoring the case of letters only: bytes that differ
// by the case bit but are not letters stay different.
TEST(NetIequals, LettersOnlyIgnoreCase) {
    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-LENGTH", true}, {"", "", true},      {"TE", "te", true},
        {"Az", "aZ", true},                         {"@", "`", false},   {"[", "{", false},
        {"]", "}", false},                          {"^", "~", false},   {"\xc0", "\xe0", false},
        {"Host", "Hosts", false},                   {"Host", "Hoss", false}, {"x-a", "x-b", false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(net::iequals(k.a, k.b), k.equal) << k.a << " " << k.b;
        EXPECT_EQ(net::iequals(k.b, k.a), k.equal) << k.b << " " << k.a;
    }
}
