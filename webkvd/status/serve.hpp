// The /_status route: the page in JSON or in the Prometheus text format.
//
// Query: "format=prometheus" asks for the Prometheus form ("format=json",
// the default, for JSON); "detail=1" adds the lists sections keep (each
// waiting call), "detail=0" is the default.  Other parameters are ignored.
// A value of format or detail other than those, or either given twice, is a
// 400: a client asking for something the page does not have learns so
// instead of reading another form.  Values are compared byte for byte, with
// no percent-decoding.  Methods other than GET and HEAD get 405.
#pragma once

#include <string_view>

#include "webkvd/net/connection.hpp"
#include "webkvd/status/page.hpp"

namespace status {

inline constexpr std::string_view route_path = "/_status";

// False when the query asks for something the page does not have.
bool parse_query(std::string_view query, render_options& out);

// Answers m on c with the whole reply (the caller closes after sending).
void serve(net::connection& c, const net::http_message& m);

}  // namespace status
