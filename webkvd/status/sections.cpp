#include "webkvd/status/sections.hpp"

#include <array>

#include "webkvd/net/clock.hpp"
#include "webkvd/status/writer.hpp"

namespace status {

namespace {

// Room left over the last page's size for the counters' digits to grow.
constexpr std::size_t page_growth_divisor = 16;

struct entry {
    std::string_view name;
    section_fn fn = nullptr;
};

struct registry {
    std::array<entry, max_sections> entries{};
    std::size_t count = 0;
    // The size of the last page of each form: the next one is written into
    // a buffer of that size, not grown piece by piece.
    std::array<std::size_t, 2> last_size{};
    server_facts facts;
    net::time_point started{};
};

registry& table() {
    static registry r;
    return r;
}

bool usable_name(std::string_view name) {
    if (name.empty()) return false;
    for (char ch : name)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
    return true;
}

void server_section(page& p) {
    const registry& r = table();
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(net::now() - r.started).count();
    p.value("uptime_seconds", "Seconds since this server process started serving", kind::gauge,
            static_cast<std::uint64_t>(up > 0 ? up : 0));
    p.text("version", "Version of the server", r.facts.version);
    p.value("restarts", "Server processes the daemon's supervisor started before this one", kind::gauge,
            r.facts.restarts);
}

}  // namespace

bool add_section(std::string_view name, section_fn fn) {
    registry& r = table();
    if (!usable_name(name) || fn == nullptr || r.count == r.entries.size()) return false;
    for (std::size_t i = 0; i < r.count; ++i)
        if (r.entries[i].name == name) return false;
    r.entries[r.count++] = {name, fn};
    return true;
}

std::string render(const render_options& opts) {
    registry& r = table();
    std::size_t& size_hint = r.last_size[opts.as == form::prometheus ? 1 : 0];
    std::string out;
    out.reserve(size_hint + size_hint / page_growth_divisor);
    auto write_sections = [&r](page& p) {
        for (std::size_t i = 0; i < r.count; ++i) {
            p.begin(r.entries[i].name);
            r.entries[i].fn(p);
            p.end();
        }
    };
    if (opts.as == form::prometheus) {
        prometheus_writer w(out);
        write_sections(w);
    } else {
        json_writer w(out, opts.detail);
        write_sections(w);
        w.finish();
    }
    if (!opts.detail) size_hint = out.size();  // a long list of calls is no guide for the next page
    return out;
}

void configure(const server_facts& facts) {
    registry& r = table();
    r.facts = facts;
    r.started = net::now();
    add_section("server", server_section);
}

}  // namespace status
