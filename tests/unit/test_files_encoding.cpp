// Accept-Encoding as the file server reads it, the choice among a file's
// stored forms, and the listing of lone gzip files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "webkvd/files/encoding.hpp"
#include "webkvd/files/listing.hpp"
#include "webkvd/files/serve.hpp"

using files::accepted_codings;
using files::coding;

namespace {

constexpr int unlisted = accepted_codings::unlisted;

accepted_codings read(const std::vector<std::string>& lines) {
    accepted_codings a;
    for (const auto& l : lines) files::add_accept_encoding(l, a);
    return a;
}

}  // namespace

TEST(FilesEncoding, WeightsReadFromTheList) {
    struct row {
        std::vector<std::string> lines;
        int br, gzip, identity, any;
    };
    const std::vector<row> rows = {
        {{""}, unlisted, unlisted, unlisted, unlisted},
        {{"gzip"}, unlisted, 1000, unlisted, unlisted},
        {{"gzip, deflate, br"}, 1000, 1000, unlisted, unlisted},
        {{"br;q=0.5,gzip;q=0.25"}, 500, 250, unlisted, unlisted},
        {{"GZip ; Q=0.8 , BR"}, 1000, 800, unlisted, unlisted},
        {{"x-gzip;q=0.3"}, unlisted, 300, unlisted, unlisted},
        {{"*;q=0, identity"}, unlisted, unlisted, 1000, 0},
        {{"gzip;q=1.000", "br;q=0.001"}, 1, 1000, unlisted, unlisted},
        {{"gzip;q=0."}, unlisted, 0, unlisted, unlisted},
        {{"br;level=4;q=0.7"}, 700, unlisted, unlisted, unlisted},
        // Listed twice: the lower weight, so a refusal anywhere holds.
        {{"gzip", "gzip;q=0"}, unlisted, 0, unlisted, unlisted},
        {{"br;q=0, br;q=0.9"}, 0, unlisted, unlisted, unlisted},
        // Weights that are no qvalue: the element is ignored.
        {{"gzip;q=1.5"}, unlisted, unlisted, unlisted, unlisted},
        {{"gzip;q=1.01"}, unlisted, unlisted, unlisted, unlisted},
        {{"gzip;q=0.1234"}, unlisted, unlisted, unlisted, unlisted},
        {{"gzip;q=-1"}, unlisted, unlisted, unlisted, unlisted},
        {{"gzip;q="}, unlisted, unlisted, unlisted, unlisted},
        {{"gzip;q=.5"}, unlisted, unlisted, unlisted, unlisted},
        {{"gzip;q=0.5x"}, unlisted, unlisted, unlisted, unlisted},
        // Not the names served here, or not names at all.
        {{"gzipx, xbr, deflate, compress"}, unlisted, unlisted, unlisted, unlisted},
        {{" , ;q=0, ,"}, unlisted, unlisted, unlisted, unlisted},
        {{"g zip"}, unlisted, unlisted, unlisted, unlisted},
    };
    for (const auto& r : rows) {
        accepted_codings a = read(r.lines);
        std::string shown = r.lines.empty() ? "" : r.lines.front();
        EXPECT_EQ(a.br, r.br) << shown;
        EXPECT_EQ(a.gzip, r.gzip) << shown;
        EXPECT_EQ(a.identity, r.identity) << shown;
        EXPECT_EQ(a.any, r.any) << shown;
    }
}

TEST(FilesEncoding, ChoiceAmongTheFormsPresent) {
    struct row {
        const char* value;  // null: no Accept-Encoding line
        coding both, gzip_only, br_only;  // with FILE.br and FILE.gz, FILE.gz only, FILE.br only
    };
    const coding I = coding::identity, G = coding::gzip, B = coding::br;
    const std::vector<row> rows = {
        {nullptr, I, I, I},
        {"gzip", G, G, I},
        {"br", B, I, B},
        {"gzip, br", B, G, B},         // a tie goes to br
        {"br;q=0.5, gzip", G, G, B},   // the higher weight wins
        {"br;q=0.9, gzip;q=0.8", B, G, B},
        {"*", B, G, B},
        {"*;q=0", I, I, I},
        {"gzip;q=0, *", B, I, B},      // a coding's own weight before that of "*"
        {"br;q=0, *;q=0.1", G, G, I},
        {"gzip;q=0.5, identity", I, I, I},  // identity asked for by name, with more weight
        {"gzip, identity;q=0.5", G, G, I},
        {"gzip;q=0.5, identity;q=0.5", G, G, I},
        {"identity;q=0", I, I, I},      // nothing acceptable: the file as it is
        {"", I, I, I},
    };
    for (const auto& r : rows) {
        accepted_codings a = r.value ? read({r.value}) : accepted_codings{};
        const char* shown = r.value ? r.value : "(none)";
        EXPECT_EQ(files::choose_coding(a, true, true), r.both) << shown;
        EXPECT_EQ(files::choose_coding(a, false, true), r.gzip_only) << shown;
        EXPECT_EQ(files::choose_coding(a, true, false), r.br_only) << shown;
        EXPECT_EQ(files::choose_coding(a, false, false), coding::identity) << shown;
    }
}

TEST(FilesEncoding, EveryAcceptEncodingLineCounts) {
    net::http_message m;
    m.headers = {{"Accept-Encoding", "br;q=0"}, {"Host", "x"}, {"accept-encoding", "gzip;q=0.4, br"}};
    accepted_codings a = files::read_accept_encoding(m);
    EXPECT_EQ(a.br, 0);
    EXPECT_EQ(a.gzip, 400);
    EXPECT_EQ(files::choose_coding(a, true, true), coding::gzip);
}

TEST(FilesListing, LoneGzipFilesShowUnderTheirPlainNames) {
    auto entry = [](const char* name, bool dir = false) {
        files::dir_entry e;
        e.name = name;
        e.is_dir = dir;
        return e;
    };
    std::vector<files::dir_entry> entries = {
        entry("a.css.gz"),  entry("b.js"),        entry("b.js.gz"),    entry("d.gz", true),
        entry("p.cgi.gz"),  entry("q.shtml.gz"),  entry(".gz"),        entry("z.html.gz"),
        entry("z.html.gz.gz"),
    };
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    files::list_gzip_only_as_plain(entries, files::may_stand_for);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // b.js.gz stays (b.js is there), a directory stays, programs and pages
    // stay, and z.html.gz.gz stays as z.html.gz is there too.
    const std::vector<std::string> want = {".gz",      "a.css",      "b.js",         "b.js.gz", "d.gz",
                                           "p.cgi.gz", "q.shtml.gz", "z.html",       "z.html.gz.gz"};
    EXPECT_EQ(names, want);
}
