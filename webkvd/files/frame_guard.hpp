// Which sites may show the pages of the web root in a frame.  By default
// only the device's own pages may: a page of another site cannot frame a
// device page and trick the user into clicking on it.  WEBKVD_FRAME_ANCESTORS
// names further origins that may (a management portal, say).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace files {

inline constexpr const char* frame_ancestors_env = "WEBKVD_FRAME_ANCESTORS";

// The header lines of the default: the old and the current way of saying it.
inline constexpr std::string_view frame_same_origin_fields =
    "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";
// With further origins: the policy names them after 'self'.  X-Frame-Options
// cannot name several, so it is left out; browsers that know the policy
// ignore it anyway.
inline constexpr std::string_view frame_policy_start = "Content-Security-Policy: frame-ancestors 'self'";

// Builds the header lines for the value of WEBKVD_FRAME_ANCESTORS (null or
// blank: the default): origins scheme://host[:port] (http or https; the host
// a name, "*." and a name, or an IPv4 address; the port digits or "*"; one
// final '/' allowed, and left out), separated by commas or blanks.
// False, with fields untouched, when an entry is not such an origin.
bool frame_fields_build(const char* value, std::string& fields);

// The lines every page reply of the web root carries; the default until
// frame_configure sets others.  Used by reference: main's record, which
// outlives the server.
void frame_configure(const std::string& fields);
std::string_view frame_fields();
// Counts frame_configure calls: a head made with frame_fields() under another
// count carries lines no longer configured.
std::uint64_t frame_generation();

}  // namespace files
