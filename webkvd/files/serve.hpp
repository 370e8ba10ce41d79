// Static file server for the web root and the upload directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webkvd/files/encoding.hpp"
#include "webkvd/files/path.hpp"
#include "webkvd/http/exchange_context.hpp"
#include "webkvd/net/connection.hpp"

namespace files {

struct serve_opts {
    std::string document_root;          // directory served; never left
    bool enable_directory_listing = true;
    bool run_programs = true;           // CGI and server-side includes; off for uploads
    // Uploads: files go out as downloads the browser neither shows nor runs
    // (download_type, download_fields).  Stored compressed forms
    // (FILE.br, FILE.gz) are used only when this is off.
    bool as_download = false;
};

inline constexpr std::string_view download_type = "application/octet-stream";
inline constexpr std::string_view download_fields =
    "Content-Disposition: attachment\r\nContent-Security-Policy: sandbox\r\n";

// Names run as programs ("*.cgi", "*.php") and pages expanded for includes
// ("*.shtml", "*.shtm"), compared case-insensitively.
bool is_program_name(std::string_view name);
bool is_include_page_name(std::string_view name);

// The names a FILE.gz without FILE stands for (gzip_suffix, encoding.hpp):
// none that would run as a program or be expanded.
bool may_stand_for(std::string_view plain_name);

// What the request named.  A plain file, a directory or an error has been
// answered; a program or an include page is left to its runner.  streaming:
// a reply is under way (a gzip file unpacked as the client reads): the
// caller keeps stream as the exchange's context, tells it of the drain
// (unpacked_reply_drained) and leaves the close to it while
// unpacking_reply() holds (gunzip.hpp).
enum class found_kind : std::uint8_t { answered, program, include_page, streaming };

struct found {
    found_kind kind = found_kind::answered;
    context_slot stream;      // streaming: the reply's state
    open_file file;           // the program or the page, opened within the root
    std::string script_name;  // program: its request path, route prefix included
    std::string path_info;    // program: request path after its name; empty when none
    std::string real_root;    // real path of the document root
};

// Answers the request m for the path uri (raw, not decoded; it may differ
// from m.uri after a route prefix was cut) from opts.document_root: GET and
// HEAD, index files, directory redirects and listings, a single Range,
// Last-Modified / ETag validation, 404 / 403 / 405, and the stored
// compressed forms FILE.br and FILE.gz for clients that accept them (a
// FILE.gz without FILE stands for FILE).  Programs and include
// pages (only when opts.run_programs) are reported, not answered.  The caller
// closes the connection after a reply.
found serve_file(net::connection& c, const net::http_message& m, std::string_view uri, const serve_opts& opts);

// What a raw URI path names under opts.document_root, found with the one
// lookup that serving needs too: a regular file (opened into out, for
// serve_open_file; out stays empty when the open-file cache holds it, and
// serve_file answers from there), nothing of that kind (missing, a directory, a path
// through a file), only its gzip form FILE.gz (served by serve_file), or
// unsure (escapes, links on the way, other errors: a stat of the path
// decides as before).
enum class lookup : std::uint8_t { regular_file, no_file, gzip_only, unsure };
lookup look_up_file(std::string_view uri, const serve_opts& opts, open_file& out);
// The same for a uri decoded already: path is uri as decode_path (or
// decode_lookup_path) gives it.  A file found in the cache is remembered for
// serve_open_file of the same uri and opts, so that it is not looked for twice.
lookup look_up_file(std::string_view uri, std::string_view path, const serve_opts& opts, open_file& out);

// The look-up of uri for opts when the last one was of the same uri and
// opts and found the file in the cache, and the cache has made, dropped and
// found nothing since (its pending changes drained first): the same finding
// (regular_file or gzip_only, nothing opened), remembered again for
// serve_open_file.  unsure: look_up_file must decide.
lookup look_up_again(std::string_view uri, const serve_opts& opts);

// serve_file for a file that look_up_file opened for the same uri and opts.
found serve_open_file(net::connection& c, const net::http_message& m, std::string_view uri, const serve_opts& opts,
                      open_file& f);

}  // namespace files
