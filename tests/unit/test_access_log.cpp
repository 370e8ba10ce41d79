// Access-log lines: the escaping that keeps one request to one line of seven
// fields, and the status, byte count and duration taken from what the
// connection reports.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "webkvd/http/access_log.hpp"

namespace {

using namespace std::chrono_literals;

TEST(AccessLog, EscapingKeepsEveryFieldOneWordOfPrintableText) {
    const struct {
        std::string in;
        bool cut;
        std::string out;
    } cases[] = {
        {"/_root/index.html?a=1&b=%20", false, "/_root/index.html?a=1&b=%20"},
        {"", false, "-"},
        {"/a b", false, "/a\\x20b"},
        {std::string("/a\nb\r\0c", 7), false, "/a\\x0ab\\x0d\\x00c"},
        {"/\"q\"\\", false, "/\\x22q\\x22\\x5c"},
        {"/\x7f\x80\xff", false, "/\\x7f\\x80\\xff"},
        {"/long", true, "/long\\..."},
        // A target cannot fake the cut mark: its backslash is escaped.
        {"/x\\...", false, "/x\\x5c..."},
    };
    for (const auto& tc : cases) EXPECT_EQ(access_log_escape(tc.in, tc.cut), tc.out) << tc.in;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

TEST(AccessLog, LineTakesTheExchangesShareOfTheConnectionsOutput) {
    exchange_record x;
    x.arrived = std::chrono::system_clock::time_point{} + 86400s + 1500ms;  // 1970-01-02 00:00:01.500
    x.started = std::chrono::steady_clock::time_point{} + 100s;
    x.client = "10.0.0.7";
    x.method = "GET";
    x.target = "/a b";
    x.out_before = 1000;  // what earlier exchanges on the connection sent
    x.replies_before = 2;

    const struct {
        const char* name;
        net::output_stats out;
        std::chrono::steady_clock::duration took;
        std::vector<std::string> want;  // status, bytes, duration
    } cases[] = {
        {"reply sent", {1200, 34, {}, 3, 404}, 12345us, {"404", "234", "12.345"}},
        {"no reply head", {1000, 0, {}, 2, 200}, 2s, {"-", "0", "2000.000"}},
        // Queued bytes of an earlier exchange dropped at the close.
        {"dropped earlier output", {900, 0, {}, 2, 200}, 0us, {"-", "0", "0.000"}},
    };
    for (const auto& tc : cases) {
        std::string line = access_log_line(x, tc.out, x.started + tc.took);
        ASSERT_EQ(line.back(), '\n') << tc.name;
        auto w = words(line);
        ASSERT_EQ(w.size(), 7u) << tc.name << ": " << line;
        EXPECT_EQ(w[0], "1970-01-02T00:00:01.500Z") << tc.name;
        EXPECT_EQ(w[1], "10.0.0.7") << tc.name;
        EXPECT_EQ(w[2], "GET") << tc.name;
        EXPECT_EQ(w[3], "/a\\x20b") << tc.name;
        EXPECT_EQ(std::vector<std::string>(w.begin() + 4, w.end()), tc.want) << tc.name;
    }
}

}  // namespace
