// What a section of the status page writes, once, for both forms of the
// page: JSON (a member per section, one per value) and the Prometheus text
// format 0.0.4 (metric names webkvd_<section>_<name>).  A section names its
// values and gives their help lines; the form decides how they look.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace status {

enum class kind : std::uint8_t {
    counter,  // only grows; its Prometheus name ends in _total
    gauge,    // goes up and down
};

// One value of a family: its label values (as many as the family has label
// names) and the value.
struct sample {
    std::string_view label[2];
    std::uint64_t value = 0;
};

// A field of a record in a list (JSON only): a number or a text.
struct field {
    std::string_view key;
    std::uint64_t number = 0;
    std::string_view text;
    bool is_text = false;
};

class page {
public:
    virtual ~page() = default;
    // A section's values are written between begin and end.
    virtual void begin(std::string_view section) = 0;
    virtual void end() = 0;
    // One value.  JSON: "name": v.
    virtual void value(std::string_view name, std::string_view help, kind k, std::uint64_t v) = 0;
    // A text (a version).  JSON: "name": "v"; Prometheus: name{value="v"} 1.
    virtual void text(std::string_view name, std::string_view help, std::string_view v) = 0;
    // Values by one or two labels.  JSON: an object keyed by the first
    // label's values (nested by the second's); rows with the same first
    // label must be adjacent.
    virtual void family(std::string_view name, std::string_view help, kind k,
                        std::span<const std::string_view> label_names, std::span<const sample> rows) = 0;
    // A latency histogram: counts per bucket (bounds.size() + 1 of them, the
    // last for values above every bound), their sum and number, in
    // microseconds.  JSON: {"bounds_us": [...], "counts": [...], "count", "sum_us"};
    // Prometheus: a histogram in seconds, cumulative buckets.
    virtual void histogram(std::string_view name, std::string_view help, std::span<const std::uint64_t> bounds_us,
                           std::span<const std::uint64_t> counts, std::uint64_t sum_us) = 0;
    // Records (JSON only; the Prometheus form leaves lists out).
    virtual void list_begin(std::string_view name) = 0;
    virtual void record(std::span<const field> fields) = 0;
    virtual void list_end() = 0;
    // The page was asked for with detail=1: sections may add their lists.
    virtual bool detail() const = 0;
};

// The upper bound of the bucket holding the q-th per mille of the counts
// (500: the median, 990: the 99th percentile); 0 with no counts.  In the
// open last bucket it is the last bound.
std::uint64_t percentile_bound(std::span<const std::uint64_t> bounds_us, std::span<const std::uint64_t> counts,
                               unsigned per_mille);

// The two forms.
enum class form : std::uint8_t { json, prometheus };

struct render_options {
    form as = form::json;
    bool detail = false;
};

}  // namespace status
