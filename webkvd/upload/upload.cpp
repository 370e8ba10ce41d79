#include "webkvd/upload/upload.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "webkvd/http/log.hpp"
#include "webkvd/http/reply_head.hpp"
#include "webkvd/http/text.hpp"
#include "webkvd/json/json_string.hpp"
#include "webkvd/upload/multipart.hpp"

namespace {

const upload_settings unconfigured{};
// The record's part, set once by main; never a copy of it.
const upload_settings* bound = &unconfigured;

constexpr std::string_view content_type_header = "Content-Type";
constexpr std::string_view multipart_word = "multipart";
// Shorter Content-Type values are never streamed.
constexpr std::size_t min_streamed_content_type = 9;
constexpr char path_separator = '/';

// Names that would not name a new file inside the upload directory, or that
// name a part still arriving.
bool refused_name(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
           name.find('\0') != std::string_view::npos || http::begins_with(name, part_file::temp_prefix);
}

// The upload directory, a '/', and the name: the path the reply shows too.
bool stored_path(std::string_view name, std::string& path) {
    path = upload_dir();
    path += path_separator;
    path += name;
    return path.size() <= max_upload_path;
}

// The upload endpoint's context of one exchange: the multipart stream of
// its request and the part being stored.
struct upload_exchange final : exchange_context, multipart_sink {
    upload_exchange(net::connection& conn, std::string_view boundary) : c(conn), parser(boundary) {}

    void part_begin(const multipart_part& p) override;
    void part_data(std::string_view piece) override;
    void part_end(bool complete) override;

    net::connection& c;
    multipart_parser parser;
    std::unique_ptr<upload_state> part;  // a part not committed is removed with it
};

void upload_exchange::part_begin(const multipart_part& p) {
    if (part != nullptr) return;
    auto st = std::make_unique<upload_state>();
    std::string path;
    bool opened = false;
    if (!refused_name(p.var_name) && stored_path(p.var_name, path)) {
        st->var_name.assign(p.var_name);
        opened = st->file.open(upload_dir(), std::move(path));
    }
    if (!opened) {
        http::send_head(c, http::status_500_open_failed, upload_open_failed);
        c.close_after_send();
        return;
    }
    part = std::move(st);
}

// A part that stops leaves no file: its temporary file is removed with it.
void write_failed(upload_exchange& x) {
    http::send_head(x.c, http::status_500_write_failed, upload_write_failed);
    x.c.close_after_send();
    x.part.reset();
}

void upload_exchange::part_data(std::string_view data) {
    if (part == nullptr || data.empty()) return;
    // The reserve is checked before the bytes go out: a part that would
    // leave the file system too full stops, and its temporary file goes.
    if (!upload_space_take(part->written, data.size()) || !part->file.write(data)) return write_failed(*this);
    part->written += data.size();
}

// A complete part takes its name and is answered; one cut short is removed
// without a word (its connection is gone, or the body is refused).
void upload_exchange::part_end(bool complete) {
    if (part == nullptr) return;
    if (!complete) {
        part.reset();
        return;
    }
    if (!part->file.commit()) {
        write_failed(*this);
        return;
    }
    const long length = static_cast<long>(part->file.length());
    // Each piece a JSON string body, so the path joined of them is one too.
    const std::string dir = json_string_body(upload_dir()), name = json_string_body(part->var_name);
    http::send_reply_head(c, http::status_200, upload_stored_headers);
    c.printf(upload_stored_body, dir.c_str(), name.c_str(), length);
    c.close_after_send();
    part.reset();
}

bool is_streamed(const net::http_message& m) {
    if (!http::begins_with(m.uri, upload_prefix)) return false;
    const net::http_header* ct = m.header(content_type_header);
    return ct != nullptr && ct->value.size() >= min_streamed_content_type &&
           ct->value.substr(0, multipart_word.size()) == multipart_word;
}

void refuse(net::connection& c) {
    http::send_head(c, http::status_400, upload_bad_request);
    c.close_after_send();
}

void on_head(context_slot& slot, net::connection& c, const net::http_message& m) {
    slot.reset();  // a stream of an earlier request is over
    if (!is_streamed(m)) {
        refuse(c);
        return;
    }
    std::string boundary;
    if (!multipart_boundary(m.header(content_type_header)->value, boundary)) {
        c.close_now();
        return;
    }
    slot = std::make_unique<upload_exchange>(c, boundary);
    c.stream_body();
}

void on_body(context_slot& slot, net::connection& c, std::string_view piece) {
    upload_exchange* s = context_as<upload_exchange>(slot);
    if (s == nullptr) return;
    if (!s->parser.feed(piece, *s) && !c.closing()) refuse(c);
}

// The request is complete: a part cut short by the end of the body is
// dropped, and a body that was not answered to the end is refused.
void on_end(context_slot& slot, net::connection& c) {
    upload_exchange* s = context_as<upload_exchange>(slot);
    if (s == nullptr) return;
    s->parser.finish(*s);
    slot.reset();
    if (!c.closing()) refuse(c);
}

}  // namespace

void upload_configure(const upload_settings& s) {
    bound = &s;
    upload_space_configure(s);
    // A server killed mid-part (a restarted daemon child) left its
    // temporary files; nobody writes them any more.
    if (const int n = part_file::sweep(s.dir); n > 0) notice(upload_swept_level, upload_swept_format, n, s.dir.c_str());
}
const std::string& upload_dir() { return bound->dir; }

void upload_event(context_slot& slot, net::connection& c, int ev, void* ev_data) {
    switch (ev) {
    case net::EV_HTTP_HEAD: on_head(slot, c, *static_cast<const net::http_message*>(ev_data)); break;
    case net::EV_HTTP_BODY: on_body(slot, c, *static_cast<const std::string_view*>(ev_data)); break;
    case net::EV_HTTP_END: on_end(slot, c); break;
    default: break;  // EV_HTTP_REQUEST: a request not streamed, refused at its head
    }
}
