#include "webkvd/files/serve.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include "webkvd/files/encoding.hpp"
#include "webkvd/files/frame_guard.hpp"
#include "webkvd/files/gunzip.hpp"
#include "webkvd/files/http_date.hpp"
#include "webkvd/files/inert_dir.hpp"
#include "webkvd/files/listing.hpp"
#include "webkvd/files/mime.hpp"
#include "webkvd/files/open_cache.hpp"
#include "webkvd/files/path.hpp"
#include "webkvd/files/range.hpp"
#include "webkvd/files/reply.hpp"
#include "webkvd/files/temp_names.hpp"
#include "webkvd/files/validators.hpp"
#include "webkvd/http/text.hpp"

namespace files {

namespace {

constexpr std::array<std::string_view, 5> index_names{"index.html", "index.htm", "index.shtml", "index.cgi",
                                                      "index.php"};
constexpr std::string_view listing_type = "text/html; charset=utf-8";
constexpr std::string_view accept_ranges = "Accept-Ranges: bytes\r\n";
constexpr std::string_view last_modified_field = "Last-Modified: ";
constexpr std::string_view etag_field = "ETag: ";
constexpr std::string_view content_range_field = "Content-Range: bytes ";
constexpr std::string_view unsatisfied_range = "*/";  // Content-Range of a 416: "*/<size>"
constexpr std::string_view location_field = "Location: ";
constexpr std::string_view crlf = "\r\n";
// Replies of a file with stored compressed forms depend on Accept-Encoding.
constexpr std::string_view vary_field = "Vary: Accept-Encoding\r\n";
constexpr std::string_view content_encoding_field = "Content-Encoding: ";
constexpr std::string_view gzip_coding = "gzip";
constexpr std::string_view br_coding = "br";
// Entity-tag suffixes of the forms, so that each form has its own tag: the
// compressed files as sent, and a gzip file unpacked.
constexpr std::string_view gzip_tag_suffix = "-gzip";
constexpr std::string_view br_tag_suffix = "-br";
constexpr std::string_view unpacked_tag_suffix = "-identity";
// An unpacked reply's length is not known up front, and no range of it is
// served: a Range asks for bytes of a representation the server never holds.
constexpr std::string_view no_ranges = "Accept-Ranges: none\r\n";
constexpr std::string_view chunked_field = "Transfer-Encoding: chunked\r\n";
// Index pages that may stand in compressed form only (FILE.gz).
constexpr std::array<std::string_view, 2> gzip_index_names{"index.html", "index.htm"};
// Files up to this size go out in the same write as their head; larger ones
// are queued as file segments and read piece by piece.
constexpr std::uint64_t inline_file_bytes = 64 * 1024;
// Roots resolved so far (the web root and the upload directory, normally).
constexpr std::size_t root_cache_size = 4;

struct root_entry {
    std::string configured;
    std::string real;
};

const std::string& real_root_of(const std::string& document_root) {
    static std::vector<root_entry> cache;
    for (auto& e : cache) {
        if (e.configured != document_root) continue;
        // A root that did not exist yet is looked for again.
        if (e.real.empty()) e.real = resolve_root(document_root);
        return e.real;
    }
    if (cache.size() >= root_cache_size) cache.erase(cache.begin());
    cache.push_back({document_root, resolve_root(document_root)});
    return cache.back().real;
}

constexpr std::string_view program_suffixes[] = {".cgi", ".php"};
constexpr std::string_view include_page_suffixes[] = {".shtml", ".shtm"};

// name's last '.' and what follows (each suffix above has its only '.' in
// front), or empty.
std::string_view last_suffix(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

bool is_any_of(std::string_view suffix, std::span<const std::string_view> names) {
    for (std::string_view n : names)
        if (net::iequals(suffix, n)) return true;
    return false;
}

std::string_view base_name(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Header lines of every reply from a root: downloads keep their own
// (download_fields), pages of the web root say who may frame them.
std::string_view page_fields(const serve_opts& opts) { return opts.as_download ? std::string_view{} : frame_fields(); }

void send_error_from(net::connection& c, const serve_opts& opts, const status& s, bool head_only,
                     std::string extra = {}) {
    extra += page_fields(opts);
    send_error(c, s, head_only, extra);
}

void send_not_found_or_forbidden(net::connection& c, const serve_opts& opts, int rc, bool head_only) {
    bool missing = rc == -ENOENT || rc == -ENOTDIR || rc == -ENAMETOOLONG;
    send_error_from(c, opts, missing ? status_404 : status_403, head_only);
}

// The options of a file found at real_path: a file under the upload
// directory is served as the upload route serves it, whichever root and
// route reached it.
serve_opts inert_opts(const serve_opts& opts) {
    serve_opts o = opts;
    o.enable_directory_listing = false;
    o.run_programs = false;
    o.as_download = true;
    return o;
}
bool needs_inert(const serve_opts& opts, std::string_view real_path) {
    return !opts.as_download && in_inert_dir(real_path);
}

// A temporary upload file on the way from the root to real_path (reached
// through a link, say): served as if it were not there.
bool is_hidden(std::string_view real_root, std::string_view real_path) {
    const std::size_t below = real_root == "/" ? 0 : real_root.size();
    return has_temp_upload_segment(real_path.substr(std::min(below, real_path.size())));
}

std::string validator_fields(const std::string& etag, std::time_t mtime) {
    std::string f(last_modified_field);
    f += format_http_date(mtime);
    f += crlf;
    f += etag_field;
    f += etag;
    f += crlf;
    return f;
}

// How the bytes of a file go out: as themselves, or as a compressed form
// of another file (its type, its coding, its own entity tag).
struct representation {
    std::string_view type;          // empty: from the file's name
    std::string_view coding;        // Content-Encoding, or empty
    std::string_view tag_suffix;    // told apart from the other forms' tags
    bool varies = false;            // the choice depended on Accept-Encoding
};

// The forms of a file (of type type) chosen by Accept-Encoding.
representation as_identity(std::string_view type) { return {type, {}, {}, true}; }
representation as_br(std::string_view type) { return {type, br_coding, br_tag_suffix, true}; }
representation as_gzip(std::string_view type) { return {type, gzip_coding, gzip_tag_suffix, true}; }

// The bytes of a reply: an open file, or a copy the cache holds.
struct file_body {
    const struct stat& st;
    std::string_view path;     // its real path, whose name gives the type
    open_file* file = nullptr;  // null: bytes
    std::string_view bytes;     // the whole file as cached
};
file_body body_of(open_file& f) { return {f.info(), f.real_path(), &f, {}}; }

std::string_view type_of(const file_body& f, const serve_opts& opts, const representation& rep) {
    return opts.as_download ? download_type : rep.type.empty() ? mime_type(base_name(f.path)) : rep.type;
}

// The header lines of every reply of f as rep but an error, before those a
// conditional or a range adds: validators, the page's own lines, Vary.
std::string shared_fields(const std::string& etag, const struct stat& st, const serve_opts& opts,
                          const representation& rep) {
    std::string extra = validator_fields(etag, st.st_mtime);
    extra += opts.as_download ? download_fields : page_fields(opts);
    if (rep.varies) extra += vary_field;
    return extra;
}

// The coding names what the bytes sent are: never on an error's text.
void append_coding(std::string& extra, const representation& rep) {
    if (rep.coding.empty()) return;
    extra += content_encoding_field;
    extra += rep.coding;
    extra += crlf;
}

// The head of the whole reply (200, every byte) of f as rep.
std::string whole_head(const std::string& etag, const file_body& f, const serve_opts& opts,
                       const representation& rep) {
    std::string extra = shared_fields(etag, f.st, opts, rep);
    extra += accept_ranges;
    append_coding(extra, rep);
    return make_head(status_200, type_of(f, opts, rep), static_cast<std::int64_t>(f.st.st_size), extra);
}

// GET or HEAD of a regular file: validators, a single range, the bytes.
void send_file_as(net::connection& c, const net::http_message& m, const file_body& f, const serve_opts& opts,
                  const representation& rep) {
    bool head_only = is_head_request(m);
    if (!is_get_or_head(m)) {
        send_error_from(c, opts, status_405, head_only, std::string(allow_static));
        return;
    }
    const struct stat& st = f.st;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string etag = make_etag(st, rep.tag_suffix);
    std::string extra = shared_fields(etag, st, opts, rep);
    if (is_not_modified(m, etag, st.st_mtime)) {
        send_head(c, status_304, make_head(status_304, {}, -1, extra));
        return;
    }
    extra += accept_ranges;
    std::string_view type = type_of(f, opts, rep);
    byte_range r{0, size == 0 ? 0 : size - 1};
    const status* st_line = &status_200;
    std::uint64_t length = size;
    if (const auto* rh = m.header(range_field); rh && if_range_allows(m, etag, st.st_mtime)) {
        switch (parse_range(rh->value, size, r)) {
        case range_kind::whole: break;
        case range_kind::unsatisfiable:
            extra += content_range_field;
            extra += unsatisfied_range;
            extra += std::to_string(size);
            extra += crlf;
            send_error(c, status_416, head_only, extra);  // extra holds the page's fields
            return;
        case range_kind::partial:
            st_line = &status_206;
            length = r.length();
            extra += content_range_field;
            extra += std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
            extra += crlf;
            break;
        }
    }
    append_coding(extra, rep);
    std::string head = make_head(*st_line, type, static_cast<std::int64_t>(length), extra);
    if (head_only || length == 0) {
        send_head(c, *st_line, std::move(head));
        return;
    }
    if (!f.file) {
        // Cached: head and bytes in one write, nothing read.
        std::string out = std::move(head);
        out.append(f.bytes.substr(static_cast<std::size_t>(r.first), static_cast<std::size_t>(length)));
        send_head(c, *st_line, std::move(out));
        return;
    }
    if (length <= inline_file_bytes) {
        std::string out = std::move(head);
        std::size_t head_len = out.size();
        out.resize(head_len + length);
        std::size_t got = 0;
        while (got < length) {
            ssize_t n = ::pread(f.file->fd(), out.data() + head_len + got, length - got,
                                static_cast<off_t>(r.first + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != length) {
            // The file shrank or failed under us: a short body would pass for
            // a whole one, so answer with an error instead.
            send_error_from(c, opts, status_500, false);
            return;
        }
        send_head(c, *st_line, std::move(out));
        return;
    }
    send_head(c, *st_line, std::move(head));
    c.send_file(f.file->release(), r.first, length);
}

void send_plain_file(net::connection& c, const net::http_message& m, open_file& f, const serve_opts& opts) {
    send_file_as(c, m, body_of(f), opts, representation{});
}

// What one request is served with.
struct request_ctx {
    const net::http_message& m;
    const serve_opts& opts;
    std::string_view real_root;
    std::string_view route_prefix;  // the part of m.uri the router cut off ("/_root"), or empty
    found& out;
    std::string_view formless = {};  // a file the cache knows has no stored forms, or empty
};

// The file-system path of a decoded request path under the root.
std::string fs_path_of(std::string_view real_root, const std::string& path) {
    return real_root == "/" ? path : std::string(real_root) + path;
}

bool uses_stored_forms(const serve_opts& opts) { return !opts.as_download; }

// A stored form at path: a regular file found as a file of the root is
// (within it, not a temporary upload, not under the upload directory).
bool open_form(const request_ctx& rq, const std::string& path, open_file& out) {
    return open_within(rq.real_root, path, out) == 0 && S_ISREG(out.info().st_mode) &&
           !is_hidden(rq.real_root, out.real_path()) && !needs_inert(rq.opts, out.real_path());
}

// GET or HEAD of FILE (at fs_path, opened as f): the form the client takes
// best among FILE, FILE.br and FILE.gz.
void send_with_forms(net::connection& c, const request_ctx& rq, open_file& f, const std::string& fs_path) {
    if (!uses_stored_forms(rq.opts) || !is_get_or_head(rq.m) || fs_path == rq.formless) {
        send_plain_file(c, rq.m, f, rq.opts);
        return;
    }
    open_file br, gz;
    const bool has_br = open_form(rq, fs_path + std::string(br_suffix), br);
    const bool has_gz = open_form(rq, fs_path + std::string(gzip_suffix), gz);
    if (!has_br && !has_gz) {
        send_plain_file(c, rq.m, f, rq.opts);
        return;
    }
    const std::string_view type = mime_type(base_name(f.real_path()));
    switch (choose_coding(read_accept_encoding(rq.m), has_br, has_gz)) {
    case coding::br: send_file_as(c, rq.m, body_of(br), rq.opts, as_br(type)); return;
    case coding::gzip:
        send_file_as(c, rq.m, body_of(gz), rq.opts, as_gzip(type));
        return;
    case coding::identity: send_file_as(c, rq.m, body_of(f), rq.opts, as_identity(type)); return;
    }
}

// FILE.gz unpacked for a client that takes no gzip: from the open file,
// as the client reads, or from its unpacked bytes as cached (gz.file null),
// in one write of the same bytes.  No range of it is served: a Range gets
// the whole reply.
// Only an HTTP/1.1 reply keeps its chunked framing on the wire; an HTTP/1.0
// one is unwrapped from the chunked text by the connection.
constexpr std::string_view framing_proto = "HTTP/1.1";
constexpr const char* framed_file_name = "unpacked";

// framed: the body already framed in a memory file (kept in the cache), or null.
void send_unpacked_file(net::connection& c, const request_ctx& rq, const file_body& gz, std::string_view type,
                        const framed_body* framed = nullptr) {
    const struct stat& st = gz.st;
    const std::string etag = make_etag(st, unpacked_tag_suffix);
    std::string extra = validator_fields(etag, st.st_mtime);
    extra += page_fields(rq.opts);
    extra += vary_field;
    if (is_not_modified(rq.m, etag, st.st_mtime)) {
        send_head(c, status_304, make_head(status_304, {}, -1, extra));
        return;
    }
    extra += no_ranges;
    extra += chunked_field;
    std::string head = make_head(status_200, type, -1, extra);
    if (is_head_request(rq.m)) {
        send_head(c, status_200, std::move(head));
        return;
    }
    if (!gz.file && framed && rq.m.proto == framing_proto) {
        const int fd = ::fcntl(framed->fd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            send_head(c, status_200, std::move(head));
            c.send_file(fd, 0, framed->size);
            return;
        }
    }
    if (!gz.file) {
        append_chunked(gz.bytes, head);
        send_head(c, status_200, std::move(head));
        return;
    }
    switch (send_unpacked(c, *gz.file, std::move(head), rq.out.stream)) {
    case unpack_result::done: break;
    case unpack_result::streaming: rq.out.kind = found_kind::streaming; break;
    case unpack_result::corrupt: send_error_from(c, rq.opts, status_500, false); break;
    case unpack_result::busy: send_error_from(c, rq.opts, status_503, false); break;
    }
}

// FILE.gz (opened as gz) standing for the missing FILE at fs_path: sent as
// it is to a client that takes gzip, FILE.br to one that prefers br,
// unpacked to any other.
void send_gzip_only(net::connection& c, const request_ctx& rq, open_file& gz, const std::string& fs_path) {
    if (!is_get_or_head(rq.m)) {
        send_error_from(c, rq.opts, status_405, is_head_request(rq.m), std::string(allow_static));
        return;
    }
    open_file br;
    const bool has_br = open_form(rq, fs_path + std::string(br_suffix), br);
    const std::string_view type = mime_type(base_name(fs_path));
    switch (choose_coding(read_accept_encoding(rq.m), has_br, true)) {
    case coding::br: send_file_as(c, rq.m, body_of(br), rq.opts, as_br(type)); return;
    case coding::gzip:
        send_file_as(c, rq.m, body_of(gz), rq.opts, as_gzip(type));
        return;
    case coding::identity: send_unpacked_file(c, rq, body_of(gz), type); return;
    }
}

// The missing file at fs_path answered from its FILE.gz, when there is one
// that may stand for it.  False when there is none.
bool try_gzip_only(net::connection& c, const request_ctx& rq, const std::string& fs_path) {
    if (!uses_stored_forms(rq.opts) || fs_path.empty() || fs_path.back() == '/' ||
        !may_stand_for(base_name(fs_path)))
        return false;
    open_file gz;
    if (!open_form(rq, fs_path + std::string(gzip_suffix), gz)) return false;
    send_gzip_only(c, rq, gz, fs_path);
    return true;
}

// A regular file: a program, a page with includes, or plain bytes.  A
// file an index or a link led to is checked here too.
void serve_regular(net::connection& c, const request_ctx& rq, open_file& f, const std::string& request_path,
                   std::string path_info) {
    if (is_hidden(rq.real_root, f.real_path())) {
        send_not_found_or_forbidden(c, rq.opts, -ENOENT, is_head_request(rq.m));
        return;
    }
    if (needs_inert(rq.opts, f.real_path())) {
        send_plain_file(c, rq.m, f, inert_opts(rq.opts));
        return;
    }
    std::string_view name = base_name(f.real_path());
    if (rq.opts.run_programs && is_program_name(name)) {
        rq.out.kind = found_kind::program;
        rq.out.script_name = std::string(rq.route_prefix) + request_path;
        rq.out.path_info = std::move(path_info);
        rq.out.real_root = rq.real_root;
        rq.out.file = std::move(f);
        return;
    }
    if (rq.opts.run_programs && is_include_page_name(name) && is_get_or_head(rq.m)) {
        rq.out.kind = found_kind::include_page;
        rq.out.real_root = rq.real_root;
        rq.out.file = std::move(f);
        return;
    }
    send_with_forms(c, rq, f, fs_path_of(rq.real_root, request_path));
}

// A path that runs into a file part-way ("/prog.cgi/more"): the program with
// the rest as its PATH_INFO.  False when no program is found on the way (an
// upload is never one).
bool try_program_with_path_info(net::connection& c, const request_ctx& rq, const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string head = path.substr(0, slash);
        if (!is_program_name(head)) continue;
        open_file f;
        std::string fs_path = rq.real_root == "/" ? head : std::string(rq.real_root) + head;
        if (open_within(rq.real_root, fs_path, f) != 0 || !S_ISREG(f.info().st_mode) ||
            needs_inert(rq.opts, f.real_path()))
            return false;
        serve_regular(c, rq, f, head, path.substr(slash));
        return true;
    }
    return false;
}

void serve_directory(net::connection& c, const request_ctx& rq, open_file& dir, const std::string& path) {
    const net::http_message& m = rq.m;
    bool head_only = is_head_request(m);
    if (path.back() != '/') {
        std::string location(location_field);
        location += m.uri;
        location += '/';
        if (m.has_query) {
            location += '?';
            location += m.query;
        }
        location += crlf;
        location += page_fields(rq.opts);
        send_head(c, status_301, make_head(status_301, {}, 0, location));
        return;
    }
    for (std::string_view index : index_names) {
        open_file f;
        std::string candidate = dir.real_path() + (dir.real_path() == "/" ? "" : "/") + std::string(index);
        if (open_within(rq.real_root, candidate, f) == 0 && S_ISREG(f.info().st_mode)) {
            serve_regular(c, rq, f, path + std::string(index), {});
            return;
        }
    }
    for (std::string_view index : gzip_index_names)
        if (try_gzip_only(c, rq, fs_path_of(rq.real_root, path + std::string(index)))) return;
    if (!rq.opts.enable_directory_listing) {
        send_error_from(c, rq.opts, status_403, head_only);
        return;
    }
    if (!is_get_or_head(m)) {
        send_error_from(c, rq.opts, status_405, head_only, std::string(allow_static));
        return;
    }
    std::vector<dir_entry> entries;
    if (!read_directory(dir.release(), entries)) {
        send_error_from(c, rq.opts, status_403, head_only);
        return;
    }
    // The page shows the path the client asked for, route prefix included.
    std::string shown(rq.route_prefix);
    shown += path;
    if (uses_stored_forms(rq.opts)) list_gzip_only_as_plain(entries, may_stand_for);
    std::string page = listing_html(shown, entries, path != "/");
    std::string reply =
        make_head(status_200, listing_type, static_cast<std::int64_t>(page.size()), page_fields(rq.opts));
    if (!head_only) reply += page;
    send_head(c, status_200, std::move(reply));
}

// Requests the open-file cache may answer: files of the web root that are
// pages (not uploads, programs or include pages, directories or temporary
// uploads).
bool cacheable_path(const serve_opts& opts, std::string_view path) {
    if (!uses_stored_forms(opts) || path.empty() || path.back() == '/' || has_temp_upload_segment(path))
        return false;
    const std::string_view suffix = last_suffix(base_name(path));
    return !is_any_of(suffix, program_suffixes) && !is_any_of(suffix, include_page_suffixes);
}

std::string parent_of(const std::string& fs_path) {
    const std::size_t slash = fs_path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : fs_path.substr(0, slash);
}

// All st_size bytes of f into out; false when the file did not have them.
bool read_whole(open_file& f, std::string& out) {
    const auto size = static_cast<std::size_t>(f.info().st_size);
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(f.fd(), out.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A file opened at fs_path that the cache may keep: regular; reached
// without links, so that fs_path is where it lies and the watched
// directories are the ones it lies in; with no other name (such a file is
// left to the disk path); small; served as a page.
bool cacheable_file(std::string_view real_root, const std::string& fs_path, const serve_opts& opts,
                    const open_file& f) {
    const struct stat& st = f.info();
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && static_cast<std::uint64_t>(st.st_size) <= cache_file_bytes &&
           f.real_path() == fs_path && !is_hidden(real_root, fs_path) && !needs_inert(opts, fs_path);
}

// Nothing at all at path, not even a dangling link.
bool nothing_at(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A stored form at path for the cache: read when it qualifies, left empty
// when nothing at all is there.  False for anything else there (a link, a
// directory, a large file): the file it belongs to is not cached then.
bool read_form(std::string_view real_root, const std::string& path, const serve_opts& opts,
               std::optional<cached_form>& out) {
    open_file g;
    if (open_within(real_root, path, g) != 0) return nothing_at(path);
    if (!cacheable_file(real_root, path, opts, g)) return false;
    out.emplace();
    out->st = g.info();
    return read_whole(g, out->bytes);
}

// A file at fs_path the cache may not keep but whose stored forms are known
// absent: regular, reached without links (its forms are looked for beside
// fs_path, in the watched directory), served as a page, and nothing at all
// at FILE.br or FILE.gz.
bool formless_file(std::string_view real_root, const std::string& fs_path, const serve_opts& opts,
                   const open_file& f) {
    return S_ISREG(f.info().st_mode) && f.real_path() == fs_path && !is_hidden(real_root, fs_path) &&
           !needs_inert(opts, fs_path) && nothing_at(fs_path + std::string(br_suffix)) &&
           nothing_at(fs_path + std::string(gzip_suffix));
}

// Reads FILE's stored forms into e and watches the files kept (lone_gz:
// FILE is missing).  False when one does not qualify.
bool read_entry(root_cache& rc, std::string_view real_root, const std::string& fs_path, const serve_opts& opts,
                cached_file& e) {
    if (!read_form(real_root, fs_path + std::string(br_suffix), opts, e.br) ||
        !read_form(real_root, fs_path + std::string(gzip_suffix), opts, e.gz) || (e.lone_gz && !e.gz))
        return false;
    // The files themselves too: a second name made later, and a write
    // through it, would pass the directories' watches by.  A file replaced
    // before its watch came shows as an event of its directory.
    return (e.lone_gz || rc.watch.watch_file(fs_path)) &&
           (!e.br || rc.watch.watch_file(fs_path + std::string(br_suffix))) &&
           (!e.gz || rc.watch.watch_file(fs_path + std::string(gzip_suffix)));
}

// What the replies of form (the file at fs_path, sent as rep) share, made
// once: its entity tag and the head of its whole reply, as send_file_as
// makes them.
void prepare_form(cached_form& form, std::string_view fs_path, const serve_opts& opts, const representation& rep) {
    form.etag = make_etag(form.st, rep.tag_suffix);
    form.whole_head = whole_head(form.etag, file_body{form.st, fs_path, nullptr, form.bytes}, opts, rep);
    form.frame_generation = frame_generation();
}

// Each form of e as send_cached sends it.
void prepare_heads(cached_file& e, std::string_view fs_path, const serve_opts& opts) {
    if (e.absent || e.on_disk) return;
    const std::string_view type = mime_type(base_name(fs_path));
    if (!e.lone_gz) prepare_form(e.plain, fs_path, opts, e.br || e.gz ? as_identity(type) : representation{});
    if (e.br) prepare_form(*e.br, fs_path, opts, as_br(type));
    if (e.gz) prepare_form(*e.gz, fs_path, opts, as_gzip(type));
}

// A miss: watches the directories down to fs_path first, then opens the
// file (into f, open_rc its result, for the open-file path when nothing is
// cached) and its stored forms, and keeps them when they all qualify and no
// change under the watches came meanwhile.  With no file at fs_path, a
// FILE.gz that may stand for it is kept (lone_gz; the directory's watch sees
// a FILE made later).  A file too large to keep with no stored forms is
// kept as on_disk, its forms' absence only.
const cached_file* fill_cache(root_cache& rc, std::string_view real_root, const std::string& fs_path,
                              const serve_opts& opts, open_file& f, int& open_rc) {
    const std::uint64_t epoch = rc.watch.epoch();
    if (rc.watch.full()) rc.watch.drop_unused(rc.files);
    const bool watched = rc.watch.watch_down_to(real_root, parent_of(fs_path));
    open_rc = open_within(real_root, fs_path, f);
    if (!watched) return nullptr;
    cached_file e;
    if (open_rc == 0 && !cacheable_file(real_root, fs_path, opts, f)) {
        if (!formless_file(real_root, fs_path, opts, f)) return nullptr;
        e.on_disk = true;
    } else if (open_rc == 0) {
        e.plain.st = f.info();
        if (!read_whole(f, e.plain.bytes) || !read_entry(rc, real_root, fs_path, opts, e)) return nullptr;
    } else if (open_rc != -ENOENT || !nothing_at(fs_path)) {
        return nullptr;
    } else if (!may_stand_for(base_name(fs_path)) || nothing_at(fs_path + std::string(gzip_suffix))) {
        e.absent = true;
    } else {
        e.lone_gz = true;
        if (!read_entry(rc, real_root, fs_path, opts, e)) return nullptr;
    }
    prepare_heads(e, fs_path, opts);
    // A change made while the bytes were read has its event queued by now.
    rc.watch.drain(rc.files);
    if (rc.watch.epoch() != epoch || !rc.files.insert(fs_path, std::move(e))) return nullptr;
    return rc.files.find(fs_path);
}

// The unpacked bytes framed in a memory file, or null when none can be made.
std::shared_ptr<const framed_body> framed_copy(const std::string& bytes) {
    if (framed_body::live >= framed_files_max) return nullptr;
    std::string text;
    append_chunked(bytes, text);
    auto body = std::make_shared<framed_body>();
    body->fd = ::memfd_create(framed_file_name, MFD_CLOEXEC);
    if (body->fd < 0) return nullptr;
    ++framed_body::live;
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(body->fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // the replies are made from the text instead
        at += static_cast<std::size_t>(n);
    }
    body->size = text.size();
    return body;
}

// The entry of the lone FILE.gz of e (at fs_path) with its bytes unpacked:
// e itself, or a new entry unpacked now and kept (e is gone then).  Null
// when they do not fit or are no whole gzip data; the entry remembers that,
// and the reply is unpacked from the disk as the client reads.
const cached_file* unpacked_entry(root_cache& rc, const cached_file& e, const std::string& fs_path) {
    if (e.unpacked || e.unpack_refused) return e.unpacked ? &e : nullptr;
    cached_file now;
    now.lone_gz = true;
    now.br = e.br;
    now.gz = e.gz;
    std::string bytes;
    if (unpack_whole(now.gz->bytes, unpacked_file_bytes, bytes)) {
        now.framed = framed_copy(bytes);
        now.unpacked = std::move(bytes);
    } else
        now.unpack_refused = true;
    // The files are watched already, and nothing was read from the disk.
    if (!rc.files.insert(fs_path, std::move(now))) return nullptr;
    const cached_file* kept = rc.files.find(fs_path);
    return kept && kept->unpacked ? kept : nullptr;
}

// A GET or HEAD that no validator and no range concerns: its reply is the
// whole one.  (If-Range counts only with a Range.)
bool asks_whole(const net::http_message& m) {
    if (!is_get_or_head(m)) return false;
    for (const net::http_header& h : m.headers)
        if (net::iequals(h.name, range_field) || net::iequals(h.name, if_none_match_field) ||
            net::iequals(h.name, if_modified_since_field))
            return false;
    return true;
}

// form (cached for the file at fs_path) sent as rep: a whole reply from the
// head made with the entry, in one piece with the bytes; any other through
// send_file_as, which made that head.
void send_form(net::connection& c, const net::http_message& m, const cached_form& form, std::string_view fs_path,
               const serve_opts& opts, const representation& rep) {
    if (form.whole_head.empty() || form.frame_generation != frame_generation() || !asks_whole(m)) {
        send_file_as(c, m, file_body{form.st, fs_path, nullptr, form.bytes}, opts, rep);
        return;
    }
    if (is_head_request(m)) {
        send_head(c, status_200, std::string_view(form.whole_head));
        return;
    }
    std::string out;
    out.reserve(form.whole_head.size() + form.bytes.size());
    out += form.whole_head;
    out += form.bytes;
    send_head(c, status_200, std::move(out));
}

// GET or HEAD answered from the cache: the form chosen as send_with_forms
// (or send_gzip_only) chooses it, the reply built by the same code from the
// copies.  False when nothing was sent: a lone FILE.gz whose bytes are not
// kept unpacked, for a client that takes no gzip.
bool send_cached(net::connection& c, const request_ctx& rq, root_cache& rc, const cached_file& e,
                 const std::string& fs_path) {
    const net::http_message& m = rq.m;
    if (!e.br && !e.gz) {
        send_form(c, m, e.plain, fs_path, rq.opts, representation{});
        return true;
    }
    const std::string_view type = mime_type(base_name(fs_path));
    switch (choose_coding(read_accept_encoding(m), e.br.has_value(), e.gz.has_value())) {
    case coding::br: send_form(c, m, *e.br, fs_path, rq.opts, as_br(type)); return true;
    case coding::gzip: send_form(c, m, *e.gz, fs_path, rq.opts, as_gzip(type)); return true;
    case coding::identity: break;
    }
    if (!e.lone_gz) {
        send_form(c, m, e.plain, fs_path, rq.opts, as_identity(type));
        return true;
    }
    const struct stat st = e.gz->st;  // e may be replaced by the next call
    const cached_file* kept = unpacked_entry(rc, e, fs_path);
    if (!kept) return false;
    send_unpacked_file(c, rq, file_body{st, fs_path, nullptr, *kept->unpacked}, type, kept->framed.get());
    return true;
}

// A request's file after the cache was asked: f and rc what was opened (rc
// 0: f is the file), formless a file known to have no stored forms.  Every
// check of a served file, then the reply.
void serve_opened(net::connection& c, const net::http_message& m, const serve_opts& opts, found& out,
                  std::string_view real_root, const std::string& path, const std::string& fs_path,
                  std::string_view prefix, open_file& f, int rc, std::string_view formless) {
    const bool head_only = is_head_request(m);
    if (rc == 0 && is_hidden(real_root, f.real_path())) rc = -ENOENT;
    // What lies under the upload directory is served as uploads are, from
    // here on: no programs, includes or listings, downloads only.
    const serve_opts inert = rc == 0 && needs_inert(opts, f.real_path()) ? inert_opts(opts) : serve_opts{};
    const serve_opts& chosen = inert.as_download ? inert : opts;
    const request_ctx rq{m, chosen, real_root, prefix, out, formless};
    if (rc == -ENOTDIR && chosen.run_programs && try_program_with_path_info(c, rq, path)) return;
    if (rc == -ENOENT && try_gzip_only(c, rq, fs_path)) return;
    if (rc != 0) {
        send_not_found_or_forbidden(c, chosen, rc, head_only);
        return;
    }
    if (S_ISDIR(f.info().st_mode)) {
        serve_directory(c, rq, f, path);
        return;
    }
    if (!S_ISREG(f.info().st_mode)) {
        send_error_from(c, chosen, status_403, head_only);
        return;
    }
    serve_regular(c, rq, f, path, {});
}

// The request answered from e, the cache's entry of fs_path (null: none;
// f and rc hold what fill_cache opened).  False when the disk must answer:
// f and rc say what it holds then, formless what the entry knows.
bool send_entry(net::connection& c, const request_ctx& rq, root_cache& cache, const cached_file* e,
                const std::string& fs_path, open_file& f, int& rc, std::string_view& formless) {
    if (e && e->absent) {
        rc = open_within(rq.real_root, fs_path, f);  // the disk path answers a missing file, as uncached
        return false;
    }
    if (e && e->on_disk)
        formless = fs_path;  // served from the disk without looking for its stored forms
    else if (e && send_cached(c, rq, cache, *e, fs_path))
        return true;
    // Otherwise f and rc hold what fill_cache opened, or (an entry was found)
    // the file is opened here.
    if (e && f.fd() < 0 && rc == 0) rc = open_within(rq.real_root, fs_path, f);
    return false;
}

// The cache entry the router's look-up found for a request path (look_up_file),
// so that the file server answers that request without reading the path and
// finding the entry again (entry, taken once), and so that the next look-up
// of the same path finds it again at once (kept).  Good while the cache has
// made and dropped no entry since; kept only while it has found none either.
struct looked_up_entry {
    std::string uri;  // the raw request path, without %-escapes
    const serve_opts* opts = nullptr;
    std::string document_root;  // opts's then
    root_cache* cache = nullptr;
    const cached_file* entry = nullptr;  // for the file server; null: nothing found
    const cached_file* kept = nullptr;   // for the next look-up; null: nothing found
    std::uint64_t changes = 0;           // cache->files.changes() then
    std::uint64_t finds = 0;             // cache->files.finds() then
    std::string fs_path;                 // the entry's key; the look-up's own buffer
    bool same_opts(const serve_opts& o) const { return opts == &o && document_root == o.document_root; }
};

looked_up_entry& last_look_up() {
    static looked_up_entry l;
    return l;
}

// The file of uri as the look-up found it in the cache (opened empty): false
// when that finding is of no use (another path or root, the cache changed),
// and serve_into reads the path afresh.
bool serve_looked_up(net::connection& c, const net::http_message& m, std::string_view uri, const serve_opts& opts,
                     found& out) {
    looked_up_entry& l = last_look_up();
    if (!l.entry || !l.same_opts(opts) || l.uri != uri || !is_get_or_head(m) ||
        l.cache->files.changes() != l.changes)
        return false;
    root_cache* cache = root_cache_ready(cache_use::serve_after_look_up);
    const cached_file* e = l.entry;
    l.entry = nullptr;
    // A change drained just now: the entry may be gone.
    if (cache != l.cache || cache->files.changes() != l.changes) return false;
    const std::string& real_root = real_root_of(opts.document_root);
    if (real_root.empty()) return false;
    // The router cut its prefix off the front of m.uri, so uri is its tail.
    std::string_view prefix = m.uri.size() >= uri.size() ? m.uri.substr(0, m.uri.size() - uri.size()) : "";
    open_file f;
    int rc = 0;
    std::string_view formless;
    if (send_entry(c, request_ctx{m, opts, real_root, prefix, out}, *cache, e, l.fs_path, f, rc, formless)) return true;
    // Read to the look-up's end: uri has no %-escape, and is its own decoded path.
    const std::string fs_path = l.fs_path;
    serve_opened(c, m, opts, out, real_root, std::string(uri), fs_path, prefix, f, rc,
                 formless.empty() ? std::string_view{} : std::string_view(fs_path));
    return true;
}

// opened: the file uri names, looked up already by look_up_file; else null
// (or empty: look_up_file found it in the cache).
void serve_into(net::connection& c, const net::http_message& m, std::string_view uri, const serve_opts& opts,
                found& out, open_file* opened) {
    if (opened && opened->fd() < 0 && serve_looked_up(c, m, uri, opts, out)) return;
    bool head_only = is_head_request(m);
    std::string path;
    switch (decode_path(uri, path)) {
    case path_status::ok: break;
    case path_status::malformed: send_error_from(c, opts, status_400, head_only); return;
    case path_status::refused: send_error_from(c, opts, status_403, head_only); return;
    }
    const std::string& real_root = real_root_of(opts.document_root);
    if (real_root.empty() || has_temp_upload_segment(path)) {
        send_error_from(c, opts, status_404, head_only);
        return;
    }
    // real_root has no trailing '/' (unless it is "/") and path begins with one.
    std::string fs_path = real_root == "/" ? path : real_root + path;
    // The router cut its prefix off the front of m.uri, so uri is its tail.
    std::string_view prefix = m.uri.size() >= uri.size() ? m.uri.substr(0, m.uri.size() - uri.size()) : "";
    open_file f;
    int rc = 0;
    std::string_view formless;
    if (opened && opened->fd() >= 0) {
        f = std::move(*opened);
    } else if (root_cache* cache = is_get_or_head(m) && cacheable_path(opts, path)
                                       ? root_cache_ready(opened ? cache_use::serve_after_look_up : cache_use::other)
                                       : nullptr) {
        const cached_file* e = cache->files.find(fs_path);
        if (!e) {
            e = fill_cache(*cache, real_root, fs_path, opts, f, rc);
            if (e && e->absent) e = nullptr;  // f and rc say so already
        }
        if (send_entry(c, request_ctx{m, opts, real_root, prefix, out}, *cache, e, fs_path, f, rc, formless)) return;
    } else {
        rc = open_within(real_root, fs_path, f);
    }
    serve_opened(c, m, opts, out, real_root, path, fs_path, prefix, f, rc, formless);
}

}  // namespace


bool is_program_name(std::string_view name) { return is_any_of(last_suffix(name), program_suffixes); }

bool is_include_page_name(std::string_view name) { return is_any_of(last_suffix(name), include_page_suffixes); }

bool may_stand_for(std::string_view plain_name) {
    return !plain_name.empty() && !is_program_name(plain_name) && !is_include_page_name(plain_name);
}

found serve_file(net::connection& c, const net::http_message& m, std::string_view uri, const serve_opts& opts) {
    found out;
    serve_into(c, m, uri, opts, out, nullptr);
    return out;
}

found serve_open_file(net::connection& c, const net::http_message& m, std::string_view uri, const serve_opts& opts,
                      open_file& f) {
    found out;
    serve_into(c, m, uri, opts, out, &f);
    return out;
}

lookup look_up_file(std::string_view uri, const serve_opts& opts, open_file& out) {
    out = open_file();
    // Only a path that decodes to itself names the same file both ways.
    std::string path;
    if (uri.find('%') != std::string_view::npos || decode_path(uri, path) != path_status::ok) {
        last_look_up().entry = last_look_up().kept = nullptr;
        return lookup::unsure;
    }
    return look_up_file(uri, path, opts, out);
}

lookup look_up_file(std::string_view uri, std::string_view path, const serve_opts& opts, open_file& out) {
    if (out.fd() >= 0 || !out.real_path().empty()) out = open_file();
    looked_up_entry& l = last_look_up();
    l.entry = l.kept = nullptr;
    if (uri.find('%') != std::string_view::npos) return lookup::unsure;
    const std::string& real_root = real_root_of(opts.document_root);
    if (real_root.empty()) return lookup::unsure;
    // Built in the look-up's own buffer: no allocation once it has grown.
    std::string& fs_path = l.fs_path;
    fs_path.clear();
    if (real_root != "/") fs_path += real_root;
    fs_path += path;
    int rc = 0;
    if (root_cache* cache = cacheable_path(opts, path) ? root_cache_ready(cache_use::look_up) : nullptr) {
        // Served from the cache: nothing is opened (out stays empty).
        const cached_file* e = cache->files.find(fs_path);
        if (!e) {
            e = fill_cache(*cache, real_root, fs_path, opts, out, rc);
            if (e) out = open_file();
        }
        if (e && e->absent) return lookup::no_file;
        if (e) {
            if (l.uri != uri) l.uri.assign(uri);
            l.opts = &opts;
            if (l.document_root != opts.document_root) l.document_root = opts.document_root;
            l.cache = cache;
            l.entry = l.kept = e;
            l.changes = cache->files.changes();
            l.finds = cache->files.finds();
            return e->lone_gz ? lookup::gzip_only : lookup::regular_file;
        }
    } else {
        rc = open_within(real_root, fs_path, out);
    }
    if (rc == -ENOENT && path.back() != '/' && may_stand_for(base_name(path))) {
        // FILE.gz standing for FILE: serve_file finds it again (with the
        // checks of a served file) and answers.
        open_file gz;
        if (open_within(real_root, fs_path + std::string(gzip_suffix), gz) == 0 && S_ISREG(gz.info().st_mode))
            return lookup::gzip_only;
    }
    if (rc == -ENOENT || rc == -ENOTDIR) return lookup::no_file;
    if (rc != 0) return lookup::unsure;
    // A temporary upload file counts as a file here, so that it is answered
    // (as a missing one) by the file server and never passed on.
    if (S_ISREG(out.info().st_mode)) return lookup::regular_file;
    out = open_file();
    return lookup::no_file;
}

lookup look_up_again(std::string_view uri, const serve_opts& opts) {
    looked_up_entry& l = last_look_up();
    if (!l.kept || l.uri != uri || !l.same_opts(opts)) return lookup::unsure;
    // Changes announced since are drained first, as for any look-up.
    root_cache* cache = root_cache_ready(cache_use::look_up);
    if (cache != l.cache || cache->files.changes() != l.changes || cache->files.finds() != l.finds) {
        l.entry = l.kept = nullptr;
        return lookup::unsure;
    }
    l.entry = l.kept;
    return l.kept->lone_gz ? lookup::gzip_only : lookup::regular_file;
}

}  // namespace files
