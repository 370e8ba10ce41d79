// The route table: which module serves a request, chosen by the start of its
// path, and each route's policy.  Routes are tried in table order; the first
// that matches takes the request.
#pragma once

#include <span>
#include <string_view>

#include "webkvd/router/route.hpp"

// The table, in matching order.
std::span<const route> route_table();

// Index in route_table() of the route that takes path; the last route takes
// everything.  Sticky routes are not looked at here.
int route_find(std::string_view path);

// True when path is taken by r's match rule.
bool route_matches(const route& r, std::string_view path);
