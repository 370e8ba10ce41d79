// The shared text helpers, whose exact edges several modules rely on.
#include <gtest/gtest.h>

#include "webkvd/http/status.hpp"
#include "webkvd/http/text.hpp"

namespace {

// Each row pairs a path with the directory http::directory_of must give; a trailing slash is
// dropped, so "/www/dir/" gives "/www/dir" itself.
TEST(HttpText, DirectoryOfEveryShapeOfPath) {
    const struct {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/www/cgi/prog.cgi", "/www/cgi"},
        {"/prog.cgi", "/"},   // a program at the file-system root runs there
        {"prog.cgi", "."},    // a bare name is relative to the current directory
        {"/www/dir/", "/www/dir"},
    };
    for (const auto& tc : cases) EXPECT_EQ(http::directory_of(tc.path), tc.dir) << tc.path;
}

TEST(HttpText, TrimTakesOnlyItsCharacters) {
    EXPECT_EQ(http::trim(" \tvalue \t"), "value");
    EXPECT_EQ(http::trim(" \r\n"), "\r\n");            // field white space is spaces and tabs only
    // The second argument replaces the default set, so carriage returns and newlines are removed
    // only when named there.
    EXPECT_EQ(http::trim("\r\n x \r\n", " \t\r\n"), "x");
    // trim_end keeps leading characters: " x \r" keeps its leading space.
    EXPECT_EQ(http::trim_end(" x \r", " \t\r"), " x");
    EXPECT_EQ(http::trim(""), "");
    EXPECT_EQ(http::trim(" \t "), "");
}

TEST(HttpText, PrefixIsExactSuffixIsAnyCase) {
    EXPECT_TRUE(http::begins_with("/_api/x", "/_api/"));
    EXPECT_FALSE(http::begins_with("/_API/x", "/_api/"));
    // A prefix longer than the text never matches: "/_api" lacks the final slash.
    EXPECT_FALSE(http::begins_with("/_api", "/_api/"));
    EXPECT_TRUE(http::has_suffix("INDEX.SHTML", ".shtml"));
    // The case is ignored, but the whole suffix must still be there; "shtml" is one character
    // short of ".shtml".
    EXPECT_FALSE(http::has_suffix("shtml", ".shtml"));
}

// Each reply must be its status line followed by the same tail: an empty body and a closed
// connection.
TEST(HttpStatus, OwnRepliesOfTheConnectionLayerComeFromTheTable) {
    const net::loop::own_replies r = http::own_replies();
    const std::string tail = "Content-Length: 0\r\nConnection: close\r\n\r\n";
    struct row {
        // got refers into r, which outlives rows.
        const net::loop::own_reply& got;
        int status;
        std::string line;
    };
    const row rows[] = {
        {r.bad_request, 400, "HTTP/1.1 400 Bad Request\r\n"},
        {r.payload_too_large, 413, "HTTP/1.1 413 Payload Too Large\r\n"},
        {r.header_too_large, 431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {r.framing_failed, 500, "HTTP/1.1 500 Failed\r\n"},
        {r.service_unavailable, 503, "HTTP/1.1 503 Service Unavailable\r\n"},
    };
    for (const row& w : rows) {
        // Any failure below is labelled with the expected status line.
        SCOPED_TRACE(w.line);
        EXPECT_EQ(w.got.status, w.status);
        EXPECT_EQ(w.got.bytes, w.line + tail);
    }
}

}  // namespace
