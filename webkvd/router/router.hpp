// The one event handler of every client connection: keeps the client_state,
// dispatches each request through the route table and runs the close step.
#pragma once

#include "webkvd/files/serve.hpp"
#include "webkvd/http/client_state.hpp"
#include "webkvd/net/connection.hpp"
#include "webkvd/router/access.hpp"

// What the router needs from start-up.
struct router_config {
    files::serve_opts www;     // the web root
    files::serve_opts upload;  // the upload directory: no listings, never run
    access_settings access;    // trusted origins and allowed host names
    bool status_on = true;     // the /_status route is there (WEBKVD_STATUS)
};
void router_configure(const router_config& cfg);
const router_config& router_settings();

// A request the access phase held goes on to the route at route_index as
// if it had just arrived: to its head handler (then, when the whole request
// is in, its body's end), or to its whole-request handler.
void router_resume(client_state& cs, net::connection& c, net::http_message& m, int route_index, bool complete);

// is_https: 0 for connections of the HTTP listener, 1 for the HTTPS one.
void http_event_handler(net::connection& c, int ev, void* ev_data, int is_https);

// Handlers of the HTTP and HTTPS listeners; accepted connections inherit them.
void plain_event_handler(net::connection& c, int ev, void* ev_data);
void tls_event_handler(net::connection& c, int ev, void* ev_data);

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
