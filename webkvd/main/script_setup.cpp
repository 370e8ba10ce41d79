#include "webkvd/main/script_setup.hpp"

#include <cstdint>

#include "webkvd/api/api.hpp"

namespace {

bool is_set(const char* text) { return text != nullptr && *text != '\0'; }

// A whole decimal number from 1 to max; false otherwise.
bool count_value(const char* text, unsigned max, unsigned& out) {
    std::uint64_t v = 0;
    if (!env_number(text, 1, max, v)) return false;
    out = static_cast<unsigned>(v);
    return true;
}

}  // namespace

const char* script_settings_build(const char* rate, const char* per_address, script_settings& out, std::string& value) {
    out = script_settings{};
    if (is_set(rate) && !count_value(rate, max_script_rate, out.rate)) {
        value = rate;
        return script_bad_rate_format;
    }
    if (is_set(per_address) && !count_value(per_address, max_scripts_per_address, out.per_address)) {
        value = per_address;
        return script_bad_share_format;
    }
    return nullptr;
}

const char* script_setup(const env_record& env, std::string& value) {
    script_settings s;
    const char* failure =
        script_settings_build(env.text(env_var::script_rate), env.text(env_var::scripts_per_address), s, value);
    if (failure != nullptr) return failure;
    api_set_script_rate(s.rate != 0 ? s.rate : default_script_rate);
    api_set_scripts_per_client(s.per_address);
    return nullptr;
}
