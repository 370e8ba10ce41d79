// Replies the connection layer changes on their way out: the HSTS header on
// TLS, and chunked replies to HTTP/1.0 clients framed by the close instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webkvd/net/session.hpp"

namespace {

using net::detail::chunk_unwrapper;
using net::detail::reply_request;
using net::detail::shape_reply_head;

// A chunked, keep-alive JSON head, the form a streamed reply takes; the rows reuse it to see which
// of its coding and Connection lines are dropped, kept or moved.
constexpr const char* api_head =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n\r\n";
// This head already carries a Content-Length, so an HTTP/1.0 client can read it as it is; the row
// for that case expects it unchanged.
constexpr const char* file_head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n";

TEST(ReplyShape, Heads) {
    struct head_case {
        const char* name;
        const char* head;
        reply_request rq;
        bool unchunk;
        const char* want;  // null: unchanged
    };
    // The rows show the meaning of the positional fields: the first is the HSTS max-age, where -1
    // adds no header, 600 adds max-age=600 and 0 still adds max-age=0; the second marks an
    // HTTP/1.0 client; the third, set only in the HEAD row, marks a reply with no body to unwrap.
    const reply_request http10{-1, true, false};
    const reply_request hsts{600, false, false};
    // When unchunk is expected, the Transfer-Encoding line goes and Connection: close is appended
    // last, whatever the Connection line said. For HEAD and 304 only the coding line goes, so
    // unchunk stays false.
    const head_case cases[] = {
        {"HTTP/1.1, no HSTS: unchanged", api_head, {}, false, nullptr},
        {"HTTP/1.0 chunked: no coding, closed", api_head, http10, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0, coding spelled otherwise", "HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\nconnection: Keep-Alive\r\n\r\n",
         http10, true, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0, chunked after another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", http10,
         true, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0 with a length: unchanged", file_head, http10, false, nullptr},
        {"HTTP/1.0 HEAD: no body to unwrap, the connection stays", api_head, {-1, true, true}, false,
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n\r\n"},
        {"HTTP/1.0 304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", http10, false,
         "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"HSTS after the status line", file_head, hsts, false,
         "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=600\r\nContent-Length: 6\r\nConnection: close\r\n\r\n"},
        {"HSTS of max-age 0 (the policy withdrawn)", "HTTP/1.1 404 Not Found\r\n\r\n", {0, false, false}, false,
         "HTTP/1.1 404 Not Found\r\nStrict-Transport-Security: max-age=0\r\n\r\n"},
        {"HSTS the writer set is kept alone", "HTTP/1.1 200 OK\r\nstrict-transport-security: max-age=5\r\n\r\n", hsts,
         false, nullptr},
        {"HSTS and HTTP/1.0 together", api_head, {60, true, false}, true,
         "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=60\r\nContent-Type: application/json\r\n"
         "Connection: close\r\n\r\n"},
        {"interim reply: never changed", "HTTP/1.1 100 Continue\r\n\r\n", {60, true, false}, false, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto got = shape_reply_head(tc.head, tc.rq);
        // changed must be false exactly when want is null, so an unchanged head is checked by this
        // flag alone.
        EXPECT_EQ(got.changed, tc.want != nullptr);
        EXPECT_EQ(got.unchunk, tc.unchunk);
        // The text is compared only when a change is expected, because an unchanged result need
        // not carry the head.
        if (tc.want) {
            EXPECT_EQ(got.head, tc.want);
        }
    }
}

// feed appends the data of each chunk to out and returns true once the last chunk and its trailers
// are consumed; sizes are hex, so A is 10 bytes and 1F is 31.
TEST(ReplyShape, ChunksUnwrappedInPiecesOfAnySize) {
    struct unwrap_case {
        const char* name;
        std::string body;
        std::string want;
        bool ends;
    };
    // The unwrapper skips chunk extensions after a semicolon and trailer lines, and reads a CRLF
    // inside chunk data as data.
    const unwrap_case cases[] = {
        {"chunks and the last one", "5\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\n\r\n", "hello 0123456789", true},
        {"extensions and trailers", "3;x=1\r\nabc\r\n0;y\r\nX-T: 1\r\nX-U: 2\r\n\r\n", "abc", true},
        {"upper-case size", "1F\r\n" + std::string(31, 'z') + "\r\n0\r\n\r\n", std::string(31, 'z'), true},
        {"not ended yet", "4\r\nabcd\r\n", "abcd", false},
        {"bytes after the end are not taken", "0\r\n\r\nHTTP/1.1 200 OK\r\n", "", true},
        {"CRLF inside the data is data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Pieces of 1 split every size line and CRLF, so the unwrapper must keep its place across
        // calls; the last size feeds the whole body at once.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, tc.body.size()}) {
            // A fresh unwrapper for each piece size, so no state carries from one split to the
            // next.
            chunk_unwrapper u;
            std::string out;
            bool ended = false;
            // The loop stops once feed reports the end. In the whole-body pass the bytes after the
            // end arrive in the same call, so out staying empty there shows that feed takes
            // nothing past the end.
            for (std::size_t at = 0; at < tc.body.size() && !ended; at += piece)
                ended = u.feed(std::string_view(tc.body).substr(at, piece), out);
            EXPECT_EQ(out, tc.want) << "pieces of " << piece;
            EXPECT_EQ(ended, tc.ends) << "pieces of " << piece;
        }
    }
}

}  // namespace
