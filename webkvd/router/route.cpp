#include "webkvd/router/route.hpp"

#include <utility>

// Writes to the store, starts scripts or stores files: refused to pages of
// other sites.
const route_policy program_policy{writing_methods, false, false};

unsigned method_bit_of(std::string_view method) {
    static constexpr std::pair<std::string_view, unsigned> known[] = {
        {"GET", method_get},       {"HEAD", method_head},     {"POST", method_post},       {"PUT", method_put},
        {"DELETE", method_delete}, {"PATCH", method_patch}, {"OPTIONS", method_options},
    };
    for (const auto& [name, bit] : known)
        if (method == name) return bit;
    return method_other;
}
