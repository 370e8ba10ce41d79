/*
 * Builds the HTML index page of a directory. read_directory turns an open directory descriptor
 * into entries sorted by name, leaving out ".", ".." and temporary upload files.
 * list_gzip_only_as_plain may then rename lone "NAME.gz" entries to NAME, sorting again when it
 * does. listing_html writes the page from the result, escaping names in the text and
 * percent-encoding them in the links.
 */
#include "webkvd/files/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "webkvd/files/http_date.hpp"
#include "webkvd/files/temp_names.hpp"

namespace files {

namespace {

constexpr const char* page_head_fmt =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of %s</title></head>\n"
    "<body><h1>Index of %s</h1>\n<table>\n<tr><th>Name</th><th>Size</th><th>Modified</th></tr>\n";
constexpr const char* parent_row = "<tr><td><a href=\"../\">../</a></td><td>-</td><td></td></tr>\n";
constexpr const char* row_fmt = "<tr><td><a href=\"%s\">%s</a></td><td>%s</td><td>%s</td></tr>\n";
constexpr const char* page_tail = "</table>\n</body></html>\n";
constexpr const char* dir_size_text = "-";
constexpr std::size_t size_text_bytes = 24;
constexpr const char* hex_digits = "0123456789ABCDEF";
constexpr std::string_view stored_gzip_suffix = ".gz";

// Measures the text with a first snprintf on a null buffer, then writes it into a string one byte
// longer to hold the terminating NUL, and trims that byte off. The views are copied so each
// argument ends in a NUL. Unused slots pass empty strings, which a format with fewer %s ignores. A
// negative length yields an empty string.
std::string format(const char* fmt, std::string_view a, std::string_view b, std::string_view c = {},
                   std::string_view d = {}) {
    std::string sa(a), sb(b), sc(c), sd(d);
    int n = std::snprintf(nullptr, 0, fmt, sa.c_str(), sb.c_str(), sc.c_str(), sd.c_str());
    if (n < 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, sa.c_str(), sb.c_str(), sc.c_str(), sd.c_str());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool is_unreserved(unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '.' || ch == '_' || ch == '~';
}

// Every byte outside the unreserved set becomes '%' and two uppercase hex digits: a space (0x20)
// becomes "%20" and '/' becomes "%2F". A name therefore always stays one path segment of the link.
std::string url_encode(std::string_view s) {
    std::string out;
    for (char c : s) {
        auto ch = static_cast<unsigned char>(c);
        if (is_unreserved(ch)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex_digits[ch >> 4]);
            out.push_back(hex_digits[ch & 0xF]);
        }
    }
    return out;
}

}  // namespace

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

bool read_directory(int dir_fd, std::vector<dir_entry>& out) {
    out.clear();
    // On failure the descriptor is closed here, and on success closedir closes it, so the caller
    // owns it in neither case.
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return false;
    }
    while (const dirent* d = ::readdir(dir)) {
        std::string_view name = d->d_name;
        // Temporary upload files are parts still arriving: never shown.
        if (name == "." || name == ".." || is_temp_upload_name(name)) continue;
        dir_entry e;
        e.name = name;
        struct stat st {};
        // A failed fstatat keeps the entry as a file of size 0 and time 0 rather than dropping it.
        // Flag 0 follows symlinks, so a link to a directory is listed as a directory.
        if (::fstatat(::dirfd(dir), d->d_name, &st, 0) == 0) {
            e.is_dir = S_ISDIR(st.st_mode);
            e.size = static_cast<std::uint64_t>(st.st_size);
            e.mtime = st.st_mtime;
        }
        out.push_back(std::move(e));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
    return true;
}

void list_gzip_only_as_plain(std::vector<dir_entry>& entries, bool (*may_stand_for)(std::string_view)) {
    // The names as read (entries is sorted by name), before any is changed.
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& e : entries) names.push_back(e.name);
    bool renamed = false;
    for (auto& e : entries) {
        std::string_view name = e.name;
        if (e.is_dir || !name.ends_with(stored_gzip_suffix)) continue;
        std::string plain(name.substr(0, name.size() - stored_gzip_suffix.size()));
        // The binary search is valid because read_directory sorted the names, and it checks the
        // names as read rather than as renamed. For entries "a", "a.gz" and "b.gz", only "b.gz"
        // becomes "b".
        if (!may_stand_for(plain) || std::binary_search(names.begin(), names.end(), plain)) continue;
        e.name = std::move(plain);
        renamed = true;
    }
    if (renamed)
        std::sort(entries.begin(), entries.end(), [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
}

std::string listing_html(std::string_view shown_path, const std::vector<dir_entry>& entries, bool has_parent) {
    std::string title = html_escape(shown_path);
    std::string page = format(page_head_fmt, title, title);
    if (has_parent) page += parent_row;
    for (const auto& e : entries) {
        std::string shown = e.is_dir ? e.name + "/" : e.name;
        // The trailing slash of a directory is added after encoding, so it stays a literal '/' in
        // the link.
        std::string href = url_encode(e.name) + (e.is_dir ? "/" : "");
        // 24 bytes hold the 20 decimal digits of the largest 64-bit size plus the NUL.
        char size[size_text_bytes];
        if (e.is_dir)
            std::snprintf(size, sizeof size, "%s", dir_size_text);
        else
            std::snprintf(size, sizeof size, "%llu", static_cast<unsigned long long>(e.size));
        page += format(row_fmt, href, html_escape(shown), size, format_http_date(e.mtime));
    }
    page += page_tail;
    return page;
}

}  // namespace files
