/*
 * Counts replies in a static table with one row per route-table entry and one column per status
 * class. request_counts_start sizes the table, registers count_reply with the net statistics and
 * adds the status section. Until it runs the table is empty, so count_reply drops every reply.
 * requests_section turns the rows into samples labelled by route name and class, and adds the byte
 * totals.
 */
#include "webkvd/router/request_counts.hpp"

#include <array>
#include <vector>

#include "webkvd/router/exchange.hpp"
#include "webkvd/net/stats.hpp"
#include "webkvd/router/routes.hpp"
#include "webkvd/status/sections.hpp"

namespace {

// Status classes as the page names them; codes outside 100..599 are "other".
constexpr std::array<std::string_view, 6> class_names{"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
constexpr int class_width = 100;
constexpr int first_class_code = 100;
constexpr std::size_t other_class = class_names.size() - 1;
constexpr std::string_view route_label = "route";
constexpr std::string_view class_label = "class";

using row = std::array<std::uint64_t, class_names.size()>;

std::vector<row>& counts() {
    static std::vector<row> rows;
    return rows;
}

std::size_t class_of(int status) {
    // For example, 404 gives (404-100)/100 = 3, which is "4xx". 99 fails the first test and 600
    // gives 5, so both are "other".
    const int k = (status - first_class_code) / class_width;
    return status >= first_class_code && k >= 0 && static_cast<std::size_t>(k) < other_class
               ? static_cast<std::size_t>(k)
               : other_class;
}

void count_reply(net::connection& c, int status) {
    const exchange* x = exchange_of(c);
    // A connection with no record, or with no route yet (no_route), counts nothing.
    if (x == nullptr || x->route < 0) return;
    auto& rows = counts();
    const auto r = static_cast<std::size_t>(x->route);
    // The bound check stops a route index past the sized table from writing out of range.
    if (r < rows.size()) ++rows[r][class_of(status)];
}

void requests_section(status::page& p) {
    const auto routes = route_table();
    const auto& rows = counts();
    std::vector<status::sample> samples;
    samples.reserve(routes.size() * class_names.size());
    // Stops at the shorter of the route table and the rows.
    for (std::size_t r = 0; r < routes.size() && r < rows.size(); ++r)
        for (std::size_t k = 0; k < class_names.size(); ++k)
            samples.push_back({{routes[r].name, class_names[k]}, rows[r][k]});
    const std::string_view labels[] = {route_label, class_label};
    p.family("replies_total", "Replies by route and status class", status::kind::counter, labels, samples);
    const net::stats::totals& t = net::stats::counted();
    p.value("bytes_in_total", "Bytes received from clients", status::kind::counter, t.bytes_in);
    p.value("bytes_out_total", "Bytes sent to clients", status::kind::counter, t.bytes_out);
}

}  // namespace

void request_counts_start() {
    counts().assign(route_table().size(), row{});
    net::stats::set_reply_counter(count_reply);
    status::add_section("requests", requests_section);
}
