/*
 * Serves a path through the file server, then carries out whatever the file server left to a
 * runner. Both entry points differ only in whether the route match already opened the file, and
 * both end in finish_serving. That function starts a found program through the CGI runner unless
 * the access phase's program step takes the request, serves an include page, or parks a streaming
 * reply in the exchange's context slot so that it goes on as the client reads.
 */
#include "webkvd/router/serve.hpp"

#include "webkvd/cgi/cgi.hpp"
#include "webkvd/cgi/ssi.hpp"
#include "webkvd/router/access_phase.hpp"

namespace {

// Runs what the file server left to a runner: a program or an include page.
void finish_serving(context_slot& slot, net::connection& c, const net::http_message& m, files::found& f,
                    bool is_https) {
    switch (f.kind) {
    case files::found_kind::answered:
        break;
    case files::found_kind::program: {
        // f is not read after this switch, so its names and paths are moved into the script rather
        // than copied.
        cgi::script s{f.file.real_path(), std::move(f.script_name), std::move(f.path_info), std::move(f.real_root)};
        // A true result means the access phase has taken the request, so the program is not
        // started here.
        if (access_phase_program(c, m, s, is_https)) break;
        cgi::run(slot, c, m, s, is_https);
        break;
    }
    case files::found_kind::include_page:
        cgi::serve_include_page(c, m, f.file, f.real_root);
        break;
    case files::found_kind::streaming:
        slot = std::move(f.stream);  // the reply goes on as the client reads
        break;
    }
}

}  // namespace

void serve_path(context_slot& slot, net::connection& c, const net::http_message& m, std::string_view path,
                const files::serve_opts& opts, bool is_https) {
    files::found f = files::serve_file(c, m, path, opts);
    finish_serving(slot, c, m, f, is_https);
}

void serve_open_path(context_slot& slot, net::connection& c, const net::http_message& m, std::string_view path,
                     const files::serve_opts& opts, bool is_https, files::open_file& file) {
    files::found f = files::serve_open_file(c, m, path, opts, file);
    finish_serving(slot, c, m, f, is_https);
}
