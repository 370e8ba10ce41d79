#include "webkvd/upload/upload.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "webkvd/http/log.hpp"
#include "webkvd/http/reply_head.hpp"
#include "webkvd/http/text.hpp"
#include "webkvd/json/json_string.hpp"
#include "webkvd/upload/multipart.hpp"

namespace {

std::string& stored_dir() {
    static std::string dir;
    return dir;
}

constexpr std::string_view content_type_header = "Content-Type";
constexpr std::string_view multipart_word = "multipart";
// Shorter Content-Type values are never streamed.
constexpr std::size_t min_streamed_content_type = 9;
// Paths of stored parts are at most this long; a longer one is refused
// rather than cut to some other name.
constexpr std::size_t max_upload_path = 510;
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

void free_upload(client_state& cs) {
    delete cs.upload;  // a part not committed is removed with it
    cs.upload = nullptr;
}

void part_begin(client_state& cs, net::connection& c, std::string_view var_name) {
    if (cs.upload != nullptr) return;
    auto* st = new (std::nothrow) upload_state;
    bool opened = false;
    std::string path;
    if (st != nullptr && !refused_name(var_name) && stored_path(var_name, path)) {
        st->var_name.assign(var_name);
        opened = st->file.open(upload_dir(), std::move(path));
    }
    if (!opened) {
        c.printf("%s", upload_open_failed);
        c.close_after_send();
        delete st;
        return;
    }
    cs.upload = st;
}

// A part that stops leaves no file: its temporary file is removed with it.
void write_failed(client_state& cs, net::connection& c) {
    c.printf("%s", upload_write_failed);
    c.close_after_send();
    free_upload(cs);
}

void part_data(client_state& cs, net::connection& c, std::string_view data) {
    if (cs.upload == nullptr || data.empty()) return;
    // The reserve is checked before the bytes go out: a part that would
    // leave the file system too full stops, and its temporary file goes.
    if (!upload_space_take(cs.upload->written, data.size()) || !cs.upload->file.write(data))
        return write_failed(cs, c);
    cs.upload->written += data.size();
}

// A complete part takes its name and is answered; one cut short is removed
// without a word (its connection is gone, or the body is refused).
void part_end(client_state& cs, net::connection& c, bool complete) {
    if (cs.upload == nullptr) return;
    if (!complete) {
        free_upload(cs);
        return;
    }
    if (!cs.upload->file.commit()) {
        write_failed(cs, c);
        return;
    }
    const long length = static_cast<long>(cs.upload->file.length());
    // Each piece a JSON string body, so the path joined of them is one too.
    const std::string dir = json_string_body(upload_dir()), name = json_string_body(cs.upload->var_name);
    http::send_reply_head(c, http::status_200, upload_stored_headers);
    c.printf(upload_stored_body, dir.c_str(), name.c_str(), length);
    c.close_after_send();
    free_upload(cs);
}

// The multipart stream of one request, kept in client_state::upload_stream.
struct upload_stream final : multipart_sink {
    upload_stream(client_state& s, net::connection& conn, std::string_view boundary)
        : cs(s), c(conn), parser(boundary) {}

    void part_begin(const multipart_part& p) override { ::part_begin(cs, c, p.var_name); }
    void part_data(std::string_view piece) override { ::part_data(cs, c, piece); }
    void part_end(bool complete) override { ::part_end(cs, c, complete); }

    client_state& cs;
    net::connection& c;
    multipart_parser parser;
};

upload_stream* stream_of(client_state& cs) { return static_cast<upload_stream*>(cs.upload_stream); }

void free_stream(client_state& cs) {
    delete stream_of(cs);
    cs.upload_stream = nullptr;
}

bool is_streamed(const net::http_message& m) {
    if (!http::begins_with(m.uri, upload_prefix)) return false;
    const net::http_header* ct = m.header(content_type_header);
    return ct != nullptr && ct->value.size() >= min_streamed_content_type &&
           ct->value.substr(0, multipart_word.size()) == multipart_word;
}

void refuse(net::connection& c) {
    c.send(upload_bad_request);
    c.close_after_send();
}

void on_head(client_state& cs, net::connection& c, const net::http_message& m) {
    free_stream(cs);  // a stream of an earlier request is over
    if (!is_streamed(m)) {
        refuse(c);
        return;
    }
    std::string boundary;
    if (!multipart_boundary(m.header(content_type_header)->value, boundary)) {
        c.close_now();
        return;
    }
    cs.upload_stream = new (std::nothrow) upload_stream(cs, c, boundary);
    if (cs.upload_stream == nullptr) {
        c.close_now();
        return;
    }
    c.stream_body();
}

void on_body(client_state& cs, net::connection& c, std::string_view piece) {
    upload_stream* s = stream_of(cs);
    if (s == nullptr) return;
    if (!s->parser.feed(piece, *s) && !c.closing()) refuse(c);
}

// The request is complete: a part cut short by the end of the body is
// dropped, and a body that was not answered to the end is refused.
void on_end(client_state& cs, net::connection& c) {
    upload_stream* s = stream_of(cs);
    if (s == nullptr) return;
    s->parser.finish(*s);
    free_stream(cs);
    if (!c.closing()) refuse(c);
}

// The connection is gone: a part in progress is dropped.
void on_close(client_state& cs) {
    if (upload_stream* s = stream_of(cs)) s->parser.finish(*s);
    free_stream(cs);
    free_upload(cs);
}

}  // namespace

void upload_configure(const std::string& dir, const upload_limits& limits) {
    stored_dir() = dir;
    upload_space_configure(dir, limits);
    // A server killed mid-part (a restarted daemon child) left its
    // temporary files; nobody writes them any more.
    if (const int n = part_file::sweep(dir); n > 0) notice(upload_swept_level, upload_swept_format, n, dir.c_str());
}
const std::string& upload_dir() { return stored_dir(); }

void upload_event(client_state& cs, net::connection& c, int ev, void* ev_data) {
    switch (ev) {
    case net::EV_HTTP_HEAD: on_head(cs, c, *static_cast<const net::http_message*>(ev_data)); break;
    case net::EV_HTTP_BODY: on_body(cs, c, *static_cast<const std::string_view*>(ev_data)); break;
    case net::EV_HTTP_END: on_end(cs, c); break;
    case net::EV_CLOSE: on_close(cs); break;
    default: break;  // EV_HTTP_REQUEST: a request not streamed, refused at its head
    }
}
