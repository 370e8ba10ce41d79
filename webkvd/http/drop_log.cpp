/*
 * Turns each drop reason of the network loop into a notice line that names the peer. It also sets
 * log_drop as the loop's drop hook, or clears that hook, according to the configured level.
 */
#include "webkvd/http/drop_log.hpp"

#include "webkvd/http/log.hpp"

namespace {

using net::loop::drop;

constexpr const char* no_address = "-";
// A detail comes from a library; it is cut so that a line stays short.
constexpr int max_detail_chars = 200;

}  // namespace

// A value outside the listed cases falls through to the generic "dropped".
const char* drop_text(drop what) {
    switch (what) {
    case drop::tls_handshake: return "TLS handshake failed, closed";
    case drop::bad_request: return "malformed request refused";
    case drop::head_too_large: return "request head too large, refused";
    case drop::body_too_large: return "request body too large, refused";
    case drop::body_budget: return "body budget of all requests used up, refused";
    case drop::address_cap: return "connection limit of this address reached, closed";
    case drop::framing: return "ambiguous body framing refused";
    case drop::connection_cap: return "connection limit reached, closed";
    case drop::no_descriptors: return "out of descriptors, closed";
    case drop::idle_timeout: return "idle time-out, closed";
    case drop::request_timeout: return "request time-out, closed";
    case drop::output_stalled: return "stopped reading its reply, reset";
    case drop::body_too_slow: return "request body slower than the minimum rate, closed";
    case drop::idle_evicted: return "idle keep-alive connection closed to make room";
    case drop::read_failed: return "read failed, closed";
    case drop::write_failed: return "write failed, closed";
    }
    return "dropped";
}

void log_drop(drop what, const std::string& peer, std::string_view detail) {
    // An unknown peer is shown as "-".
    const char* who = peer.empty() ? no_address : peer.c_str();
    if (detail.empty()) {
        // Without a detail, the shorter format takes only the peer and the reason text.
        notice(drop_notice_level, drop_format, who, drop_text(what));
        return;
    }
    // Only the length is capped and passed along with detail.data(), so a 500-character detail
    // passes 200.
    int shown = detail.size() > static_cast<std::size_t>(max_detail_chars) ? max_detail_chars
                                                                            : static_cast<int>(detail.size());
    notice(drop_notice_level, drop_detail_format, who, drop_text(what), shown, detail.data());
}

// At a level above drop_notice_level the hook is set to null, so log_drop is not installed.
void drop_log_configure(int level) { net::loop::set_drop_log(level <= drop_notice_level ? log_drop : nullptr); }
