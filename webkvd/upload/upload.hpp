// The upload endpoint: each part of a multipart post to "/_upload..." is
// stored as a file named after its form field in the upload directory,
// streamed to disk as it arrives, and answered with its path and length.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "webkvd/http/exchange_context.hpp"
#include "webkvd/http/reply_head.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/upload/part_file.hpp"
#include "webkvd/upload/space.hpp"

// Every event of a connection whose request went to the upload endpoint
// (URI beginning with "/_upload" in any letter case, or any later request of
// a connection that once went there). Called by the router with:
//   EV_HTTP_HEAD (ev_data http_message*): decide streaming here: if the URI begins with "/_upload"
//     (byte comparison) and Content-Type is >= 9 chars and begins with "multipart" (case-sensitive),
//     take the boundary (none or >= 100 chars: c.close_now(), no reply) and call c.stream_body();
//     otherwise reply 400 with Content-Length 0 and c.close_after_send().
//   EV_HTTP_BODY (std::string_view*), EV_HTTP_END (http_message*), EV_HTTP_REQUEST (a whole,
//     non-streamed request: ignore, the 400 was already sent).
// The request's multipart stream and the part being stored live in slot, the
// exchange's context; destroying it (the connection's close) drops a part in
// progress with its temporary file.
void upload_event(context_slot& slot, net::connection& c, int ev, void* ev_data);

// The route prefix of the endpoint.  A request is streamed only when its
// path begins with it byte for byte.
inline constexpr std::string_view upload_prefix = "/_upload";
// Paths of stored parts are at most this long; a longer one is refused
// rather than cut to some other name.
inline constexpr std::size_t max_upload_path = 510;
// The longest upload directory taken at start-up: half of that, so that
// names of any usual length still fit beside it.
inline constexpr std::size_t max_upload_dir = max_upload_path / 2;

// The directory parts are stored in (ends in "/") and the limits of the
// space they may take; set at start-up, which also removes the temporary
// files that a server killed mid-part left there (part_file::sweep), with
// a notice saying how many.
// The settings are used by reference from now on (main's record, which
// outlives the server; a test's own must outlive its uploads).
void upload_configure(const upload_settings& s);
const std::string& upload_dir();

// The file of the part being stored; held by the exchange's upload context.
struct upload_state {
    part_file file;
    std::string var_name;  // the part's form field name, for the reply
    std::uint64_t written = 0;  // bytes of the part so far, for the space limits
};

inline constexpr const char* upload_swept_format = "removed %d unfinished upload file(s) from %s\n";
inline constexpr int upload_swept_level = 3;

// Exact replies of the endpoint.
inline constexpr std::string_view upload_failed_headers = "Content-Length: 0\r\n";
inline const std::string upload_open_failed = http::reply_head(http::status_500_open_failed, upload_failed_headers);
inline const std::string upload_write_failed = http::reply_head(http::status_500_write_failed, upload_failed_headers);
inline constexpr std::string_view upload_stored_headers = "Content-Type: application/json\r\nConnection: close\r\n";
inline constexpr const char* upload_stored_body = "{\"filepath\":\"%s/%s\", \"filelength\":%ld}\n";
// A request the endpoint cannot take: not a multipart post, or a body that
// holds no part or breaks the multipart format before any part was answered.
inline const std::string upload_bad_request = http::empty_close_reply(http::status_400);
