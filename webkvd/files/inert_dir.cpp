#include "webkvd/files/inert_dir.hpp"

#include "webkvd/files/path.hpp"

namespace files {

namespace {

const std::string no_dir;

// The real path found for the configured directory: runtime state, looked
// for again until the directory exists.
struct inert_state {
    const std::string* configured = &no_dir;  // the record's part, never a copy
    std::string real;  // empty until the directory could be resolved
};

inert_state& state() {
    static inert_state s;
    return s;
}

}  // namespace

void inert_configure(const std::string& dir) {
    state().configured = &dir;
    state().real = dir.empty() ? std::string() : resolve_root(dir);
}

bool in_inert_dir(std::string_view real_path) {
    inert_state& s = state();
    if (s.configured->empty()) return false;
    if (s.real.empty()) s.real = resolve_root(*s.configured);
    return is_within(s.real, real_path);
}

std::string resolve_as_far_as_exists(const std::string& dir) {
    std::string real = resolve_root(dir);
    if (!real.empty()) return real;
    std::string trimmed = dir;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return {};
    std::string parent = resolve_root(slash == 0 ? std::string("/") : trimmed.substr(0, slash));
    if (parent.empty()) return {};
    if (parent != "/") parent += '/';
    return parent + trimmed.substr(slash + 1);
}

}  // namespace files
