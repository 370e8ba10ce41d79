/*
 * Parses HTTP/1.x requests and replies by overriding the callbacks of Beast's basic_parser. The
 * start line and every header are copied into one arena string and kept as offset and length
 * spans, while body bytes go straight to the sink as the base parser hands them over, de-chunked.
 * fill() then turns the spans into string_views in an http_message. Spans hold offsets rather than
 * pointers, so later appends that grow the arena do not spoil them.
 */
#include "webkvd/net/http_parser.hpp"

namespace net {

namespace {
constexpr const char* proto_11 = "HTTP/1.1";
constexpr const char* proto_10 = "HTTP/1.0";
constexpr int version_11 = 11;
constexpr std::string_view chunked_coding = "chunked";
constexpr std::size_t typical_head_bytes = 512;
constexpr std::size_t typical_fields = 16;
}  // namespace

template <bool isRequest>
http_parser<isRequest>::http_parser(body_sink& sink) : sink_(sink) {
    // The base parser fails a head longer than max_head_bytes, and that cap keeps every arena
    // offset within 32 bits.
    this->header_limit(static_cast<std::uint32_t>(max_head_bytes));
    // The parser sets no body cap, so a streamed body of any size flows through to the sink.
    this->body_limit(boost::none);  // callers enforce their own limits
    arena_.reserve(typical_head_bytes);
    fields_.reserve(typical_fields);
}

template <bool isRequest>
typename http_parser<isRequest>::span http_parser<isRequest>::keep(bsv text) {
    // The offset is taken before the append, so it is where the text starts. With an arena of 10
    // bytes and "GET", the span is {10, 3}.
    span s{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(text.size())};
    arena_.append(text.data(), text.size());
    return s;
}

template <bool isRequest>
void http_parser<isRequest>::fill(http_message& msg) const {
    msg.is_request = isRequest;
    // Version 11 is shown as "HTTP/1.1", and any other version number is reported as "HTTP/1.0".
    msg.proto = version_ == version_11 ? proto_11 : proto_10;
    // The headers are cleared first, so a reused message does not keep the fields of an earlier
    // one.
    msg.headers.clear();
    msg.headers.reserve(fields_.size());
    for (const auto& [name, value] : fields_) msg.headers.push_back({view(name), view(value)});
    msg.content_length = content_length_;
    msg.chunked = chunked_;
    msg.body_until_close = until_close_;
    // The body is left empty here; only buffered events carry a whole body.
    msg.body = {};
    if constexpr (isRequest) {
        msg.method = view(method_);
        msg.target = view(target_);
        std::string_view t = msg.target;
        // The target is split at its first '?'. "/a?b=1?c" gives uri "/a" and query "b=1?c". "/a?"
        // sets has_query with an empty query, which "/a" does not.
        auto q = t.find('?');
        msg.has_query = q != std::string_view::npos;
        msg.uri = msg.has_query ? t.substr(0, q) : t;
        msg.query = msg.has_query ? t.substr(q + 1) : std::string_view{};
    } else {
        msg.resp_code = status_;
        msg.resp_status_msg = view(reason_);
    }
}

template <bool isRequest>
void http_parser<isRequest>::on_request_impl(boost::beast::http::verb, bsv method,
                                             bsv target, int version, error_code&) {
    // The verb enum is ignored, so the method is kept exactly as received.
    method_ = keep(method);
    target_ = keep(target);
    version_ = version;
}

template <bool isRequest>
void http_parser<isRequest>::on_response_impl(int code, bsv reason, int version,
                                              error_code&) {
    status_ = code;
    reason_ = keep(reason);
    version_ = version;
}

namespace {

// True when the header line that starts at name goes on over a folded line
// (obs-fold).  The base parser hands a field over only after it has looked
// at the byte that follows the line's CRLF, so that byte is in its buffer.
bool folded(std::string_view name) {
    // The scan walks from the end of the name to the line's LF and then reads the byte after it.
    // After "Transfer-Encoding: chunked\r\n" followed by " gzip", that byte is a space, so the
    // field counts as folded.
    const char* p = name.data() + name.size();
    while (*p != '\n') ++p;
    return p[1] == ' ' || p[1] == '\t';
}

// The only request transfer coding taken: exactly "chunked" on an HTTP/1.1
// request, on one line.  Anything else leaves the body's end to guesswork,
// and a server behind the proxy might guess otherwise.
bool transfer_coding_accepted(std::string_view name, std::string_view value, int version) {
    return version == version_11 && iequals(value, chunked_coding) && !folded(name);
}

}  // namespace

template <bool isRequest>
void http_parser<isRequest>::on_field_impl(boost::beast::http::field f, bsv name,
                                           bsv value, error_code& ec) {
    if constexpr (isRequest) {
        if (f == boost::beast::http::field::transfer_encoding) {
            // The flag is set before the check, so a rejected header also counts as seen.
            saw_transfer_encoding_ = true;
            if (!transfer_coding_accepted({name.data(), name.size()}, {value.data(), value.size()}, version_)) {
                ec = boost::beast::http::error::bad_value;  // answered with 400
                return;
            }
        }
    }
    // A rejected field returns early and is never stored; an accepted one has its name and value
    // appended to the arena together.
    span n = keep(name);
    span v = keep(value);
    fields_.emplace_back(n, v);
}

template <bool isRequest>
void http_parser<isRequest>::on_header_impl(error_code&) {
    // content_length_ stays at -1 when the head carries no Content-Length.
    chunked_ = this->chunked();
    if (auto len = this->content_length()) content_length_ = static_cast<std::int64_t>(*len);
    // A reply's body runs to the close only when the base parser needs EOF and there is neither
    // chunking nor a length.
    if constexpr (!isRequest) until_close_ = this->need_eof() && !chunked_ && content_length_ < 0;
}

template <bool isRequest>
void http_parser<isRequest>::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

template <bool isRequest>
std::size_t http_parser<isRequest>::on_body_impl(bsv body, error_code&) {
    sink_.on_body_piece(std::string_view(body.data(), body.size()));
    // The whole piece is reported as consumed, so the base parser moves past it.
    return body.size();
}

template <bool isRequest>
void http_parser<isRequest>::on_chunk_header_impl(std::uint64_t, bsv, error_code&) {}

template <bool isRequest>
std::size_t http_parser<isRequest>::on_chunk_body_impl(std::uint64_t, bsv body,
                                                       error_code&) {
    sink_.on_body_piece(std::string_view(body.data(), body.size()));
    return body.size();
}

template <bool isRequest>
void http_parser<isRequest>::on_finish_impl(error_code&) {}

// These are the only instantiations; the header's extern declarations keep other units from
// compiling their own.
template class http_parser<true>;
template class http_parser<false>;

}  // namespace net
