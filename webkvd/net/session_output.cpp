// The replies as they go out: the exchange's reply head recorded, and
// replies shaped for the client (HSTS on TLS, HTTP/1.0 chunked replies
// unwrapped and framed by the close).
#include "webkvd/net/session.hpp"

#include <charconv>

namespace net::detail {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view hsts_name = "Strict-Transport-Security";
constexpr std::string_view hsts_prefix = "Strict-Transport-Security: max-age=";
constexpr std::string_view transfer_encoding_name = "Transfer-Encoding";
constexpr std::string_view connection_name = "Connection";
constexpr std::string_view connection_close_line = "Connection: close\r\n";
constexpr std::string_view chunked_coding = "chunked";
// "HTTP/1.x NNN": the code follows the version and a space.
constexpr std::size_t code_at = 9;
constexpr std::size_t code_digits = 3;
constexpr int no_content = 204;
constexpr int not_modified = 304;
constexpr int hex_base = 16;

// Reads the three bytes at offset 9 as the code and returns 0 when the line is shorter than 12
// bytes or they are not all digits: "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 2x0" gives 0
// because from_chars stops after the 2.
int status_of(std::string_view status_line) {
    int code = 0;
    if (status_line.size() < code_at + code_digits) return 0;
    auto first = status_line.data() + code_at;
    auto [end, ec] = std::from_chars(first, first + code_digits, code);
    return ec == std::errc{} && end == first + code_digits ? code : 0;
}

// Strips only spaces and tabs, the whitespace found around header names and values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The name and value of one header line (without its CRLF).
bool split_field(std::string_view line, std::string_view& name, std::string_view& value) {
    // A line with no colon yields false; the callers then pass it by or copy it unchanged.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name = trim(line.substr(0, colon));
    value = trim(line.substr(colon + 1));
    return true;
}

// Only the last coding in the list counts: "gzip, chunked" is chunked, "chunked, gzip" is not.
bool ends_in_chunked(std::string_view value) {
    auto comma = value.rfind(',');
    std::string_view last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
    return iequals(last, chunked_coding);
}

}  // namespace

// ---- output ---------------------------------------------------------------------------

void session::send(std::string_view bytes) {
    // Closed output or empty bytes write nothing; while a reply is being unchunked, every piece
    // goes through the unwrapper instead of out as it is.
    if (!output_open() || bytes.empty()) return;
    if (unchunking_) return unwrap(bytes);
    if (outbound_) request_sent();
    host_.session_write(bytes);
}

// A whole text handed over: written as it is, without a copy.
void session::send(std::string&& bytes) {
    // The same path as the view overload, but unchanged bytes are moved to the host instead of
    // viewed.
    if (!output_open() || bytes.empty()) return;
    if (unchunking_) return unwrap(bytes);
    if (outbound_) request_sent();
    host_.session_write(std::move(bytes));
}

void session::send_head(int status, std::string_view bytes) {
    if (!output_open() || bytes.empty()) return;
    // shapes_head reads reply_due_, which note_head clears, so the choice to shape is made before
    // the head is recorded; in the other order the exchange's reply would never be shaped. While
    // unchunking, a head is fed to the unwrapper through send.
    const bool shape = !unchunking_ && shapes_head();
    note_head(status);
    // With no head end in the piece, or nothing to change, the bytes go out as given.
    if (shape && write_shaped(bytes)) return;
    send(bytes);
}

void session::send_head(int status, std::string&& bytes) {
    if (!output_open() || bytes.empty()) return;
    // Shaping builds a new string anyway, so these cases take the view overload; only a head that
    // cannot change is moved.
    if (unchunking_ || shapes_head()) return send_head(status, std::string_view(bytes));
    note_head(status);
    send(std::move(bytes));
}

// The first final head after a request head is the exchange's reply.
void session::note_head(int status) {
    // Inbound only, and only while a reply is due: for 100 then 200, the 100 leaves the reply due,
    // the 200 is recorded and replies_ grows by one.
    if (outbound_ || !reply_due_) return;
    if (interim_status(status)) return;
    reply_due_ = false;
    reply_status_ = status;
    ++replies_;
    host_.session_reply(status);
}

bool session::shapes_head() const {
    return !outbound_ && reply_due_ && (reply_for_.http_1_0 || (tls_ && reply_for_.hsts_max_age >= 0));
}

// The head must come whole in one piece, as the one head writer sends it.
bool session::write_shaped(std::string_view bytes) {
    // The piece may carry body bytes after the head. On a plain connection hsts_max_age is
    // cleared, so only the HTTP/1.0 rule can change the head. When the head is unchunked, a fresh
    // unwrapper takes the bytes after it; if the last chunk already arrived in this piece, the
    // connection closes after the queue is written, because for an HTTP/1.0 client the close is
    // what ends the body.
    auto end = bytes.find(head_end);
    if (end == std::string_view::npos) return false;
    reply_request rq = reply_for_;
    if (!tls_) rq.hsts_max_age = -1;
    shaped_head h = shape_reply_head(bytes.substr(0, end + head_end.size()), rq);
    if (!h.changed) return false;
    std::string out = std::move(h.head);
    std::string_view rest = bytes.substr(end + head_end.size());
    bool ended = false;
    if (h.unchunk) {
        unwrapper_ = chunk_unwrapper{};
        ended = unwrapper_.feed(rest, out);
        unchunking_ = !ended;
    } else {
        out.append(rest);
    }
    host_.session_write(std::move(out));
    if (ended) close_after_send();  // the close is the reply's end
    return true;
}

// An empty result is not written; once the last chunk and its trailers are seen, the close after
// send ends the reply.
void session::unwrap(std::string_view bytes) {
    std::string out;
    const bool ended = unwrapper_.feed(bytes, out);
    unchunking_ = !ended;
    if (!out.empty()) host_.session_write(std::move(out));
    if (ended) close_after_send();
}

// A refusal goes out as the exchange's reply head, so it is recorded and shaped like any other,
// and the connection then closes once its queue is written.
void session::own_reply(const loop::own_reply& r) {
    send_head(r.status, r.bytes);
    close_after_send();
}


shaped_head shape_reply_head(std::string_view head, const reply_request& rq) {
    shaped_head out;
    auto line_end = head.find(crlf);
    if (line_end == std::string_view::npos || !head.ends_with(head_end)) return out;
    const std::string_view status_line = head.substr(0, line_end);
    const int code = status_of(status_line);
    // An unreadable status line gives 0, which falls under this test, so such a head stays
    // unchanged, as does a 1xx head.
    if (code <= informational_max) return out;  // interim, or not a status line we know

    // The header lines, each without its CRLF.
    std::string_view fields = head.substr(line_end + crlf.size(), head.size() - line_end - crlf.size() - crlf.size());
    bool chunked = false;
    bool has_hsts = false;
    for (std::string_view rest = fields; !rest.empty();) {
        auto e = rest.find(crlf);
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + crlf.size());
        std::string_view name, value;
        if (!split_field(line, name, value)) continue;
        if (iequals(name, transfer_encoding_name) && ends_in_chunked(value)) chunked = true;
        if (iequals(name, hsts_name)) has_hsts = true;
    }
    // An HSTS header already present is kept and not doubled.
    const bool add_hsts = rq.hsts_max_age >= 0 && !has_hsts;
    const bool unwrap = rq.http_1_0 && chunked;
    if (!add_hsts && !unwrap) return out;

    // A reply without a body keeps its connection; one framed by the close says so.
    const bool bodyless = rq.head_method || code == no_content || code == not_modified;
    out.changed = true;
    out.unchunk = unwrap && !bodyless;
    // The 20 spare bytes leave room for the digits of max-age.
    out.head.reserve(head.size() + hsts_prefix.size() + connection_close_line.size() + crlf.size() * 2 + 20);
    out.head.append(status_line).append(crlf);
    if (add_hsts) out.head.append(hsts_prefix).append(std::to_string(rq.hsts_max_age)).append(crlf);
    for (std::string_view rest = fields; !rest.empty();) {
        auto e = rest.find(crlf);
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + crlf.size());
        std::string_view name, value;
        // Lines without a colon are copied as they are.
        if (unwrap && split_field(line, name, value)) {
            if (iequals(name, transfer_encoding_name)) continue;
            if (out.unchunk && iequals(name, connection_name)) continue;
        }
        out.head.append(line).append(crlf);
    }
    // Stands in for the Connection lines dropped above, just before the blank line.
    if (out.unchunk) out.head.append(connection_close_line);
    out.head.append(crlf);
    return out;
}

// The state carries over between calls, so a size line, a CRLF or a chunk may be split across
// pieces.
bool chunk_unwrapper::feed(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size() && state_ != state::done) {
        const char ch = in[i];
        switch (state_) {
        case state::size:
            // After a space, tab or ';', the rest of the size line up to its CR is skipped.
            if (ch == ';' || ch == ' ' || ch == '\t') {
                state_ = state::extension;
            } else if (ch == '\r') {
                state_ = state::size_lf;
            } else {
                int digit = ch >= '0' && ch <= '9'   ? ch - '0'
                            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                     : -1;
                // Any other byte ends the unwrapping: feed returns true and everything from here
                // on is ignored.
                if (digit < 0) {  // not chunked after all: nothing more is taken
                    state_ = state::done;
                    break;
                }
                // left_ is zero whenever this state begins, because data ends only once left_
                // reaches zero; "1a" gives 26.
                left_ = left_ * hex_base + static_cast<std::uint64_t>(digit);
            }
            ++i;
            break;
        case state::extension:
            if (ch == '\r') state_ = state::size_lf;
            ++i;
            break;
        case state::size_lf:
            // The byte after the CR is taken as the LF; a zero size leads into the trailers.
            ++i;
            if (left_ == 0) {
                state_ = state::trailer;
                line_empty_ = true;
            } else {
                state_ = state::data;
            }
            break;
        case state::data: {
            // Takes as much of the chunk as this piece holds: with 10 left and 4 bytes at hand, 4
            // go out and 6 wait for the next call.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - i));
            out.append(in.substr(i, take));
            i += take;
            left_ -= take;
            if (left_ == 0) state_ = state::data_cr;
            break;
        }
        // The CRLF after the data is passed over one byte per state, without being compared.
        case state::data_cr:
            state_ = state::data_lf;
            ++i;
            break;
        case state::data_lf:
            state_ = state::size;
            ++i;
            break;
        case state::trailer:
            // Trailer lines are dropped; line_empty_ records whether this line has any bytes
            // before its CR.
            if (ch == '\r')
                state_ = state::trailer_lf;
            else
                line_empty_ = false;
            ++i;
            break;
        case state::trailer_lf:
            ++i;
            // An empty line ends the body: "5\r\nhello\r\n0\r\n\r\n" yields "hello" and returns
            // true.
            if (line_empty_) {
                state_ = state::done;
            } else {
                state_ = state::trailer;
                line_empty_ = true;
            }
            break;
        case state::done:
            break;
        }
    }
    return state_ == state::done;
}

}  // namespace net::detail
