// The status page's two writers and its percentile: what a scraper or a
// JSON parser reads must be well formed whatever the label values hold.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "webkvd/status/writer.hpp"

namespace {

using status::kind;
using status::sample;

// Three bounds and four counts, the last count for values above every bound. Worked case: with
// counts 99,0,0,1 the 99th of 100 samples lies in the first bucket, so p99 is 100. With 98,0,1,1
// it lies in the third, so 10000. With nothing counted the result is 0, and a rank past every
// bound gives the last bound.
TEST(StatusPercentile, BucketUpperBoundOfTheRank) {
    const std::array<std::uint64_t, 3> bounds{100, 1000, 10000};
    struct row {
        const char* what;
        std::array<std::uint64_t, 4> counts;
        unsigned per_mille;
        std::uint64_t bound;
    };
    const row rows[] = {
        {"nothing counted", {0, 0, 0, 0}, 500, 0},
        {"all in the first", {5, 0, 0, 0}, 990, 100},
        {"median in the second", {2, 3, 0, 0}, 500, 1000},
        {"99 of 100 fast: p99 fast", {99, 0, 0, 1}, 990, 100},
        {"98 of 100 fast: p99 slow", {98, 0, 1, 1}, 990, 10000},
        {"above every bound: the last bound", {0, 0, 0, 7}, 500, 10000},
    };
    for (const row& r : rows)
        EXPECT_EQ(status::percentile_bound(bounds, r.counts, r.per_mille), r.bound) << r.what;
}

TEST(StatusWriters, JsonNestsTwoLabelsAndEscapesEveryText) {
    std::string out;
    // Rows sharing a first label are nested under one object keyed by it, then by the second
    // label.
    status::json_writer w(out, true);
    w.begin("s");
    w.value("n_total", "help", kind::counter, 3);
    w.text("version", "help", "1\"2\\");
    const std::string_view names[] = {"route", "class"};
    const sample rows[] = {{{"api", "2xx"}, 1}, {{"api", "4xx"}, 2}, {{"we\"ird\n", "2xx"}, 3}};
    w.family("replies_total", "help", kind::counter, names, rows);
    const std::string_view one[] = {"state"};
    // A family with no rows still appears, as an empty object.
    w.family("empty", "help", kind::gauge, one, {});
    w.list_begin("waiting");
    const status::field fields[] = {{"id", 7, {}, false}, {"method", 0, "a\x01", true}};
    w.record(fields);
    // The same record twice shows records are comma-separated inside the list.
    w.record(fields);
    w.list_end();
    w.end();
    w.finish();
    EXPECT_EQ(out,
              "{\"s\":{\"n_total\":3,\"version\":\"1\\\"2\\\\\","
              "\"replies_total\":{\"api\":{\"2xx\":1,\"4xx\":2},\"we\\\"ird\\u000a\":{\"2xx\":3}},"
              "\"empty\":{},"
              "\"waiting\":[{\"id\":7,\"method\":\"a\\u0001\"},{\"id\":7,\"method\":\"a\\u0001\"}]}}\n");
}

// Names get the webkvd_ prefix and the section name. Histogram bounds and the sum are given in
// microseconds and printed in seconds (250 → 0.00025, 2500000 → 2.5, 1500001 → 1.500001). Bucket
// counts are cumulative: 1, then 1+2=3, then +Inf 3+3=6, which is also the count. Label values
// escape quote, backslash and newline.
TEST(StatusWriters, PrometheusLinesHelpTypeLabelsAndHistogram) {
    std::string out;
    status::prometheus_writer w(out);
    w.begin("store");
    const std::string_view names[] = {"address"};
    // Only one label name is given, so the empty second label is not written.
    const sample rows[] = {{{"a\"b\\c\nd", {}}, 2}};
    w.family("top", "Top", kind::gauge, names, rows);
    const std::array<std::uint64_t, 2> bounds{250, 2500000};
    const std::array<std::uint64_t, 3> counts{1, 2, 3};
    w.histogram("latency", "Round trips", bounds, counts, 1500001);
    // A text value becomes a gauge named _info with the text as a label and the value 1.
    w.text("version", "Version", "1.0");
    // Lists are JSON only.
    w.list_begin("waiting");
    const status::field f[] = {{"id", 1, {}, false}};
    w.record(f);
    w.list_end();
    EXPECT_EQ(out,
              "# HELP webkvd_store_top Top\n# TYPE webkvd_store_top gauge\n"
              "webkvd_store_top{address=\"a\\\"b\\\\c\\nd\"} 2\n"
              "# HELP webkvd_store_latency_seconds Round trips\n# TYPE webkvd_store_latency_seconds histogram\n"
              "webkvd_store_latency_seconds_bucket{le=\"0.00025\"} 1\n"
              "webkvd_store_latency_seconds_bucket{le=\"2.5\"} 3\n"
              "webkvd_store_latency_seconds_bucket{le=\"+Inf\"} 6\n"
              "webkvd_store_latency_seconds_sum 1.500001\n"
              "webkvd_store_latency_seconds_count 6\n"
              "# HELP webkvd_store_version_info Version\n# TYPE webkvd_store_version_info gauge\n"
              "webkvd_store_version_info{version=\"1.0\"} 1\n");
}

}  // namespace
