// Serving a path from the web root or the upload directory, with what the
// file server leaves to a runner: a CGI program (after the access phase's
// program steps) or an include page.
#pragma once

#include <string_view>

#include "webkvd/files/serve.hpp"
#include "webkvd/http/exchange_context.hpp"
#include "webkvd/net/connection.hpp"

// Serves path from opts and hands a program or an include page it finds to
// the CGI runner, unless the program's policy refuses the request (then the
// refusal is the reply and nothing runs).  The caller closes the connection after a local reply
// (unless cgi_owns_reply).  A program's runner keeps its state in slot, the
// exchange's context.
void serve_path(context_slot& slot, net::connection& c, const net::http_message& m, std::string_view path,
                const files::serve_opts& opts, bool is_https);
// The same for a file the route match opened already (files::look_up_file).
void serve_open_path(context_slot& slot, net::connection& c, const net::http_message& m, std::string_view path,
                     const files::serve_opts& opts, bool is_https, files::open_file& file);
