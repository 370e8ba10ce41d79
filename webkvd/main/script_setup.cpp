/*
 * Reads the script rate and per-address limit from the environment record and hands them to the
 * data API, replacing a zero rate with default_script_rate.
 */
#include "webkvd/main/script_setup.hpp"

#include "webkvd/api/api.hpp"

script_settings script_settings_of(const env_record& env) {
    script_settings s;
    s.rate = static_cast<unsigned>(env.number_or(env_var::script_rate, 0));
    s.per_address = static_cast<unsigned>(env.number_or(env_var::scripts_per_address, 0));
    return s;
}

void script_setup(const script_settings& s) {
    api_set_script_rate(s.rate != 0 ? s.rate : default_script_rate);
    api_set_scripts_per_client(s.per_address);
}
