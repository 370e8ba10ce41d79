// The two page writers: JSON and the Prometheus text format 0.0.4.
#pragma once

#include <string>

#include "webkvd/status/page.hpp"

namespace status {

class json_writer final : public page {
public:
    json_writer(std::string& out, bool detail);
    void finish();  // closes the outer object
    void begin(std::string_view section) override;
    void end() override;
    void value(std::string_view name, std::string_view help, kind k, std::uint64_t v) override;
    void text(std::string_view name, std::string_view help, std::string_view v) override;
    void family(std::string_view name, std::string_view help, kind k, std::span<const std::string_view> label_names,
                std::span<const sample> rows) override;
    void histogram(std::string_view name, std::string_view help, std::span<const std::uint64_t> bounds_us,
                   std::span<const std::uint64_t> counts, std::uint64_t sum_us) override;
    void list_begin(std::string_view name) override;
    void record(std::span<const field> fields) override;
    void list_end() override;
    bool detail() const override { return detail_; }

private:
    void member(std::string_view name);  // a comma when needed, then "name":
    void string(std::string_view s);
    std::string& out_;
    bool detail_;
    bool first_ = true;         // no member yet in the object being written
    bool first_record_ = true;  // no record yet in the list being written
};

class prometheus_writer final : public page {
public:
    explicit prometheus_writer(std::string& out) : out_(out) {}
    void begin(std::string_view section) override;
    void end() override {}
    void value(std::string_view name, std::string_view help, kind k, std::uint64_t v) override;
    void text(std::string_view name, std::string_view help, std::string_view v) override;
    void family(std::string_view name, std::string_view help, kind k, std::span<const std::string_view> label_names,
                std::span<const sample> rows) override;
    void histogram(std::string_view name, std::string_view help, std::span<const std::uint64_t> bounds_us,
                   std::span<const std::uint64_t> counts, std::uint64_t sum_us) override;
    void list_begin(std::string_view) override {}
    void record(std::span<const field>) override {}
    void list_end() override {}
    bool detail() const override { return false; }

private:
    // "# HELP" and "# TYPE" lines; then the metric name is in name_.
    void head(std::string_view name, std::string_view suffix, std::string_view help, std::string_view type);
    void label_value(std::string_view v);
    std::string& out_;
    std::string prefix_;  // "webkvd_<section>_"
    std::string name_;    // the full name of the metric being written
};

}  // namespace status
