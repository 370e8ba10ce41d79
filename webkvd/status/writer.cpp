/*
 * Implements the two page writers and percentile_bound. Both writers append to a string the caller
 * owns and keeps. json_writer writes '{' when built and needs finish() to close it; first_ and
 * first_record_ decide whether a comma goes before the next member or record, and begin/end nest
 * each section as an object. prometheus_writer holds the "webkvd_<section>_" prefix set by begin;
 * head() writes the HELP and TYPE lines and leaves the full name in name_ for the sample lines
 * that follow; lists write nothing. Numbers go out through std::to_chars, and histogram
 * microseconds become exact decimal seconds.
 */
#include "webkvd/status/writer.hpp"

#include <algorithm>
#include <charconv>

#include "webkvd/json/json_string.hpp"

namespace status {

namespace {

constexpr std::string_view metric_prefix = "webkvd_";
constexpr std::string_view histogram_suffix = "_seconds";
constexpr std::string_view info_suffix = "_info";
constexpr std::string_view bucket_suffix = "_bucket";
constexpr std::string_view sum_suffix = "_sum";
constexpr std::string_view count_suffix = "_count";
constexpr std::string_view type_counter = "counter";
constexpr std::string_view type_gauge = "gauge";
constexpr std::string_view type_histogram = "histogram";
constexpr std::string_view infinite_bound = "+Inf";
constexpr std::uint64_t micros_per_second = 1000000;
constexpr int micro_digits = 6;

void append_number(std::string& out, std::uint64_t v) {
    // 24 bytes hold any uint64_t, whose largest value has 20 digits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Microseconds as seconds in decimal, exactly ("0.00025", "1.5", "3").
void append_seconds(std::string& out, std::uint64_t us) {
    // Example: 250 us gives "0", then the fraction 250 is padded to "000250", its trailing zero is
    // cut to "00025", and the result is "0.00025"; 1500000 us gives "1.5"; 3000000 us returns
    // after "3".
    append_number(out, us / micros_per_second);
    std::uint64_t frac = us % micros_per_second;
    if (frac == 0) return;
    char digits[micro_digits];
    for (int i = micro_digits - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    // The fraction is nonzero here, so at least one digit is not '0' and the trimming stops before
    // len reaches 0.
    int len = micro_digits;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<std::size_t>(len));
}

std::string_view type_of(kind k) { return k == kind::counter ? type_counter : type_gauge; }

constexpr unsigned char first_printable = 0x20;
constexpr unsigned char first_non_ascii = 0x80;

// Printable ASCII without a quote or a backslash: the same in a JSON string
// and escaped, so it goes in whole (member names, labels, most texts).
bool json_plain(std::string_view s) {
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        // Any byte of 0x80 and above takes the escaping path, even when it is part of valid UTF-8.
        if (b < first_printable || b >= first_non_ascii || b == '"' || b == '\\') return false;
    }
    return true;
}

// Nothing a Prometheus label value escapes.
bool label_plain(std::string_view s) {
    // Tabs, carriage returns and non-ASCII bytes go in as they are; only these three are escaped.
    for (char ch : s)
        if (ch == '\\' || ch == '"' || ch == '\n') return false;
    return true;
}

}  // namespace

std::uint64_t percentile_bound(std::span<const std::uint64_t> bounds_us, std::span<const std::uint64_t> counts,
                               unsigned per_mille) {
    constexpr unsigned whole = 1000;
    std::uint64_t total = 0;
    // The total includes the open last bucket, so values above every bound still count toward the
    // rank.
    for (std::uint64_t c : counts) total += c;
    if (total == 0 || bounds_us.empty()) return 0;
    // The rank of the value sought, from 1: ceil(total * q / 1000).
    const std::uint64_t rank = (total * per_mille + whole - 1) / whole;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        seen += counts[i];
        // Example: bounds {1000, 5000}, counts {3, 5, 2}: the median's rank 5 is reached at index
        // 1 (seen 8), giving 5000; rank 10 at 990 is reached at index 2, past the bounds, so the
        // last bound 5000 is returned.
        if (seen >= rank && seen > 0) return i < bounds_us.size() ? bounds_us[i] : bounds_us.back();
    }
    return bounds_us.back();
}

// ---- JSON ----------------------------------------------------------------------

json_writer::json_writer(std::string& out, bool detail) : out_(out), detail_(detail) { out_ += '{'; }

// The trailing newline follows the closing brace of the outer object.
void json_writer::finish() { out_ += "}\n"; }

void json_writer::string(std::string_view s) {
    out_ += '"';
    if (json_plain(s))
        out_.append(s);
    else
        json_string_escape_append(s, out_);
    out_ += '"';
}

void json_writer::member(std::string_view name) {
    // Whether a comma is due is read before first_ is cleared, so the object's first member gets
    // none and every later one does.
    const bool comma = !first_;
    first_ = false;
    if (!json_plain(name)) {
        if (comma) out_ += ',';
        string(name);
        out_ += ':';
        return;
    }
    // The common case, a section's own name: `,"name":` in one piece.
    const std::size_t at = out_.size();
    // Three bytes for the two quotes and the colon, plus one for the comma; the bytes are then
    // written in place.
    out_.resize(at + name.size() + (comma ? 4 : 3));
    char* p = out_.data() + at;
    if (comma) *p++ = ',';
    *p++ = '"';
    p = std::copy(name.begin(), name.end(), p);
    *p++ = '"';
    *p = ':';
}

void json_writer::begin(std::string_view section) {
    member(section);
    out_ += '{';
    // Set after member(), so the section's own name still gets its comma while its first value
    // gets none.
    first_ = true;
}

void json_writer::end() {
    out_ += '}';
    // Marks the outer object as having a member, so the next section's name is preceded by a
    // comma.
    first_ = false;
}

void json_writer::value(std::string_view name, std::string_view, kind, std::uint64_t v) {
    member(name);
    append_number(out_, v);
}

void json_writer::text(std::string_view name, std::string_view, std::string_view v) {
    member(name);
    string(v);
}

void json_writer::family(std::string_view name, std::string_view, kind, std::span<const std::string_view> label_names,
                         std::span<const sample> rows) {
    member(name);
    out_ += '{';
    // Example with two label names: rows (get, 200, 5), (get, 404, 1), (put, 200, 2) give
    // {"get":{"200":5,"404":1},"put":{"200":2}}; a new group opens on each change of the first
    // label and closes the one before it.
    const bool nested = label_names.size() > 1;
    bool first_outer = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool new_group = i == 0 || rows[i].label[0] != rows[i - 1].label[0];
        if (nested && new_group) {
            if (!first_outer) out_ += "},";
            first_outer = false;
            string(rows[i].label[0]);
            out_ += ":{";
        } else if (i > 0) {
            out_ += ',';
        }
        string(nested ? rows[i].label[1] : rows[i].label[0]);
        out_ += ':';
        append_number(out_, rows[i].value);
    }
    // Closes the last group; with no rows no group was opened, and the result is {}.
    if (nested && !rows.empty()) out_ += '}';
    out_ += '}';
}

void json_writer::histogram(std::string_view name, std::string_view, std::span<const std::uint64_t> bounds_us,
                            std::span<const std::uint64_t> counts, std::uint64_t sum_us) {
    member(name);
    out_ += "{\"bounds_us\":[";
    for (std::size_t i = 0; i < bounds_us.size(); ++i) {
        if (i > 0) out_ += ',';
        append_number(out_, bounds_us[i]);
    }
    out_ += "],\"counts\":[";
    // The count is summed from the buckets here; only the sum is passed in.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) out_ += ',';
        append_number(out_, counts[i]);
        total += counts[i];
    }
    out_ += "],\"count\":";
    append_number(out_, total);
    out_ += ",\"sum_us\":";
    append_number(out_, sum_us);
    out_ += '}';
}

void json_writer::list_begin(std::string_view name) {
    member(name);
    out_ += '[';
    // Reset for each list; the list itself takes its place among the section's members through
    // member().
    first_record_ = true;
}

void json_writer::record(std::span<const field> fields) {
    if (!first_record_) out_ += ',';
    first_record_ = false;
    out_ += '{';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out_ += ',';
        string(fields[i].key);
        out_ += ':';
        if (fields[i].is_text)
            string(fields[i].text);
        else
            append_number(out_, fields[i].number);
    }
    out_ += '}';
}

void json_writer::list_end() { out_ += ']'; }

// ---- Prometheus ------------------------------------------------------------------

void prometheus_writer::begin(std::string_view section) {
    // Rebuilt for each section: "server" gives "webkvd_server_".
    prefix_.assign(metric_prefix);
    prefix_.append(section);
    prefix_ += '_';
}

void prometheus_writer::head(std::string_view name, std::string_view suffix, std::string_view help,
                             std::string_view type) {
    // Example: section "server", value "uptime_seconds" and no suffix give
    // "webkvd_server_uptime_seconds".
    name_ = prefix_;
    name_.append(name);
    name_.append(suffix);
    // Help texts are ours and hold no backslash or newline, which would need escapes.
    out_ += "# HELP ";
    out_ += name_;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name_;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
}

// A label value with the escapes the format defines: backslash, quote, newline.
void prometheus_writer::label_value(std::string_view v) {
    out_ += '"';
    // A value needing no escapes is copied whole, with no per-byte loop.
    if (label_plain(v)) {
        out_.append(v);
        out_ += '"';
        return;
    }
    for (char ch : v) {
        if (ch == '\\')
            out_ += "\\\\";
        else if (ch == '"')
            out_ += "\\\"";
        else if (ch == '\n')
            out_ += "\\n";
        else
            out_ += ch;
    }
    out_ += '"';
}

void prometheus_writer::value(std::string_view name, std::string_view help, kind k, std::uint64_t v) {
    head(name, {}, help, type_of(k));
    out_ += name_;
    out_ += ' ';
    append_number(out_, v);
    out_ += '\n';
}

void prometheus_writer::text(std::string_view name, std::string_view help, std::string_view v) {
    // A text becomes a gauge named <name>_info whose single sample is always 1, and the text goes
    // into a label that carries the value's own name.
    head(name, info_suffix, help, type_gauge);
    out_ += name_;
    out_ += '{';
    out_.append(name);
    out_ += '=';
    label_value(v);
    out_ += "} 1\n";
}

void prometheus_writer::family(std::string_view name, std::string_view help, kind k,
                               std::span<const std::string_view> label_names, std::span<const sample> rows) {
    head(name, {}, help, type_of(k));
    for (const sample& row : rows) {
        out_ += name_;
        out_ += '{';
        // At most two labels are written, since a sample holds only two.
        for (std::size_t i = 0; i < label_names.size() && i < 2; ++i) {
            if (i > 0) out_ += ',';
            out_.append(label_names[i]);
            out_ += '=';
            label_value(row.label[i]);
        }
        out_ += "} ";
        append_number(out_, row.value);
        out_ += '\n';
    }
}

void prometheus_writer::histogram(std::string_view name, std::string_view help,
                                  std::span<const std::uint64_t> bounds_us, std::span<const std::uint64_t> counts,
                                  std::uint64_t sum_us) {
    head(name, histogram_suffix, help, type_histogram);
    const std::string& base = name_;  // head() set it; nothing below changes it
    std::uint64_t cumulative = 0;
    // Example: bounds {1000, 5000} and counts {3, 5, 2} give le="0.001" 3, le="0.005" 8 and
    // le="+Inf" 10.
    for (std::size_t i = 0; i < counts.size(); ++i) {
        cumulative += counts[i];
        out_ += base;
        out_ += bucket_suffix;
        out_ += "{le=\"";
        if (i < bounds_us.size())
            append_seconds(out_, bounds_us[i]);
        else
            out_ += infinite_bound;
        out_ += "\"} ";
        append_number(out_, cumulative);
        out_ += '\n';
    }
    out_ += base;
    out_ += sum_suffix;
    out_ += ' ';
    append_seconds(out_, sum_us);
    out_ += '\n';
    out_ += base;
    out_ += count_suffix;
    out_ += ' ';
    // The count is the last cumulative total, the same number as the +Inf bucket.
    append_number(out_, cumulative);
    out_ += '\n';
}

}  // namespace status
