// The window shell's pure pieces: byte ranges, the link scope, asset
// addresses, content types, the event payload literal and the embedded files.
#include <gtest/gtest.h>

#include <string>

#include "lib/embedded.hpp"
#include "lib/web_util.hpp"
#include "support/support.hpp"

namespace zelvo::web {
namespace {

using Kind = RangeRequest::Kind;

// first and last are checked only for Partial results; for other kinds they are zero placeholders.
struct RangeCase {
    const char* header;  // nullptr: no header
    std::uint64_t size;
    Kind kind;
    std::uint64_t first, last;
};

// Ends are inclusive and clamped to size-1: with size 1000, "900-5000" becomes 900-999, and the
// suffix "-100" means the last 100 bytes, 900-999. A start at or past the end, "-0", any range on
// an empty file, and an overflowing start are Unsatisfiable; an overflowing end is clamped.
// Inverted, multiple, non-numeric, half-missing, empty or other-unit headers give Full. The unit
// ignores case, but no space may come before '='; spaces around the numbers are allowed.
TEST(RangeParser, Table) {
    const RangeCase cases[] = {
        {nullptr, 1000, Kind::Full, 0, 0},
        {"bytes=0-", 1000, Kind::Partial, 0, 999},
        {"bytes=0-0", 1000, Kind::Partial, 0, 0},
        {"bytes=100-199", 1000, Kind::Partial, 100, 199},
        {"bytes=900-5000", 1000, Kind::Partial, 900, 999},
        {"bytes=999-", 1000, Kind::Partial, 999, 999},
        {"bytes=-100", 1000, Kind::Partial, 900, 999},
        {"bytes=-5000", 1000, Kind::Partial, 0, 999},
        {"BYTES = 5-9", 1000, Kind::Full, 0, 0},  // "bytes=" must be written as such
        {"Bytes=5-9", 1000, Kind::Partial, 5, 9},
        {"bytes= 5 - 9 ", 1000, Kind::Partial, 5, 9},
        {"bytes=1000-", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=5000-6000", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=-1", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 1000, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-99999999999999999999999", 1000, Kind::Partial, 0, 999},
        {"bytes=9-5", 1000, Kind::Full, 0, 0},
        {"bytes=0-1,5-9", 1000, Kind::Full, 0, 0},
        {"bytes=a-b", 1000, Kind::Full, 0, 0},
        {"bytes=-", 1000, Kind::Full, 0, 0},
        {"bytes=5", 1000, Kind::Full, 0, 0},
        {"items=0-5", 1000, Kind::Full, 0, 0},
        {"", 1000, Kind::Full, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        // A null header becomes nullopt, a different input from the empty-string case in the
        // table.
        auto r = parse_range(c.header ? std::optional<std::string_view>(c.header) : std::nullopt, c.size);
        EXPECT_EQ(r.kind, c.kind);
        if (c.kind == Kind::Partial) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.last, c.last);
        }
    }
}

// http and https pass in any case, but only when followed by "//". mailto and tel pass too. Any
// other scheme fails, as do a leading or embedded space, a newline, DEL and the empty string.
TEST(LinkScope, OnlyTheFourSchemes) {
    for (const char* ok : {"https://zelvo.example/", "http://x", "HTTPS://X.ORG/a?b#c",
                           "mailto:someone@example.org", "tel:+390000", "Tel:123"})
        EXPECT_TRUE(link_in_scope(ok)) << ok;
    for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "http:x",
                           "https:/x", "zelvo://app/index.html", "", "data:text/html,hi",
                           "https://x/ -flag", "https://x/\n", "https://x\x7f", " https://x"})
        EXPECT_FALSE(link_in_scope(no)) << no;
}

// The target must be "/", exactly the 32-character token, "/", then an absolute path. The
// remainder is returned unchanged, with no percent decoding ("%25", '#' and '?' stay literal). A
// missing, short, long, altered or split token, a relative or empty path, an embedded NUL or a
// prefix before the first '/' gives nullopt.
TEST(AssetAddress, TokenAndPath) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string t = "/" + token + "/";
    EXPECT_EQ(asset_path_from_request(t + "/home/a b/v.mp4", token), "/home/a b/v.mp4");
    EXPECT_EQ(asset_path_from_request(t + "/tmp/100%25 #1?.mp4", token), "/tmp/100%25 #1?.mp4");
    EXPECT_EQ(asset_path_from_request(t + "/caff\xc3\xa8.mp4", token), "/caff\xc3\xa8.mp4");
    EXPECT_EQ(asset_path_from_request(t + "/", token), "/");  // a folder: refused when served
    // Refused: no token, a wrong or partial token, a relative or empty path, NUL.
    for (const std::string& bad :
         {std::string("//tmp/x"), std::string("/tmp/x"), "/" + token, t, t + "tmp/x",
          "/" + token.substr(0, 31) + "//tmp/x", "/" + token + "0//tmp/x",
          "/f" + token.substr(1) + "//tmp/x", t + std::string("/tmp/x\0y", 8), std::string(""),
          "x/" + token + "//tmp/x", "/" + token.substr(0, 16) + "/" + token.substr(16) + "/x"})
        EXPECT_FALSE(asset_path_from_request(bad, token).has_value()) << bad;
}

// Extensions ignore case ("MP4"). A dot in a folder name does not count ("/v.d/noext"), and a name
// that is only ".mp4" has no extension, so both fall back to octet-stream.
TEST(ContentTypes, AssetsAndPageFiles) {
    EXPECT_EQ(asset_content_type("/v/a.MP4"), "video/mp4");
    EXPECT_EQ(asset_content_type("/tmp/qoro_trim_1_2.jpg"), "image/jpeg");
    EXPECT_EQ(asset_content_type("/v/a.mkv"), "video/x-matroska");
    EXPECT_EQ(asset_content_type("/v/a.webm"), "video/webm");
    EXPECT_EQ(asset_content_type("/v/a.mov"), "video/quicktime");
    EXPECT_EQ(asset_content_type("/v.d/noext"), "application/octet-stream");
    EXPECT_EQ(asset_content_type("/v/.mp4"), "application/octet-stream");
    EXPECT_EQ(page_content_type("/index.html"), "text/html");
    EXPECT_EQ(page_content_type("/main.js"), "text/javascript");
    EXPECT_EQ(page_content_type("/vendor/bootstrap-icons/fonts/bootstrap-icons.woff2"), "font/woff2");
    EXPECT_EQ(page_content_type("/vendor/bootstrap-icons/fonts/bootstrap-icons.woff"), "font/woff");
}

TEST(JsStringLiteral, NothingBreaksOut) {
    EXPECT_EQ(js_string_literal(""), "\"\"");
    EXPECT_EQ(js_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(js_string_literal("</script><!--"), "\"\\u003c/script\\u003e\\u003c!--\"");
    EXPECT_EQ(js_string_literal("\n\r\t\x01\x7f"), "\"\\u000a\\u000d\\u0009\\u0001\\u007f\"");
    EXPECT_EQ(js_string_literal("\xe2\x80\xa8\xe2\x80\xa9"), "\"\\u2028\\u2029\"");
    EXPECT_EQ(js_string_literal("\xc3\xa8"), "\"\\u00e8\"");
    EXPECT_EQ(js_string_literal("\xf0\x9f\x8e\xac"), "\"\\ud83c\\udfac\"");  // U+1F3AC
    // The literal is split into two strings so that "b" is not read as part of the \xff escape.
    EXPECT_EQ(js_string_literal("a\xff" "b"), "\"a\\ufffdb\"");
}

// 32 lower-case hex digits, 128 bits. constant_time_equal must also be false for strings of
// different lengths.
TEST(RandomToken, FreshHex128) {
    auto a = random_token(), b = random_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(constant_time_equal(*a, *a));
    EXPECT_FALSE(constant_time_equal(*a, *b));
    EXPECT_FALSE(constant_time_equal(*a, a->substr(1)));
}

// Each embedded URL must decode to exactly the bytes of its source file, and the .css, .js and
// .json entries must be stored smaller than their original size.
TEST(EmbeddedFiles, TwelveFilesIdenticalToTheirSources) {
    const std::string src = test::source_dir();
    const std::string nm = src + "/node_modules/";
    const std::pair<const char*, std::string> files[] = {
        {"/index.html", src + "/src/index.html"},
        {"/styles.css", src + "/src/styles.css"},
        {"/main.js", src + "/src/main.js"},
        {"/assets/img/ZelvoConverter.png", src + "/src/assets/img/ZelvoConverter.png"},
        {"/vendor/bootstrap/bootstrap.min.css", nm + "bootstrap/dist/css/bootstrap.min.css"},
        {"/vendor/bootstrap/bootstrap.bundle.min.js", nm + "bootstrap/dist/js/bootstrap.bundle.min.js"},
        {"/vendor/bootstrap-icons/bootstrap-icons.css", nm + "bootstrap-icons/font/bootstrap-icons.css"},
        {"/vendor/bootstrap-icons/bootstrap-icons.min.css", nm + "bootstrap-icons/font/bootstrap-icons.min.css"},
        {"/vendor/bootstrap-icons/bootstrap-icons.scss", nm + "bootstrap-icons/font/bootstrap-icons.scss"},
        {"/vendor/bootstrap-icons/bootstrap-icons.json", nm + "bootstrap-icons/font/bootstrap-icons.json"},
        {"/vendor/bootstrap-icons/fonts/bootstrap-icons.woff2", nm + "bootstrap-icons/font/fonts/bootstrap-icons.woff2"},
        {"/vendor/bootstrap-icons/fonts/bootstrap-icons.woff", nm + "bootstrap-icons/font/fonts/bootstrap-icons.woff"},
    };
    EXPECT_EQ(embedded::kFileCount, 12u);
    for (const auto& [url, path] : files) {
        SCOPED_TRACE(url);
        const embedded::File* f = embedded::find(url);
        ASSERT_NE(f, nullptr);
        auto content = embedded::content(*f);
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(*content, test::read_file(path));
        const std::string_view u = url;
        if (u.ends_with(".css") || u.ends_with(".js") || u.ends_with(".json")) {
            EXPECT_LT(f->size, f->original_size) << "stored compressed";
        }
    }
}

// A query or fragment is ignored and "/" means index.html. Lookup is case-sensitive, needs the
// leading '/', does no "../" normalisation, and does not match folders.
TEST(EmbeddedFiles, LookupByPathAlone) {
    const embedded::File* font = embedded::find("/vendor/bootstrap-icons/fonts/bootstrap-icons.woff2");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(embedded::find("/vendor/bootstrap-icons/fonts/bootstrap-icons.woff2?dd67030699838ea613ee6dbda90effa6"), font);
    EXPECT_EQ(embedded::find("/index.html#top"), embedded::find("/index.html"));
    EXPECT_EQ(embedded::find("/"), embedded::find("/index.html"));
    for (const char* missing : {"/nope.html", "/INDEX.HTML", "index.html", "/src/index.html",
                                "/vendor/bootstrap/", "/../index.html"})
        EXPECT_EQ(embedded::find(missing), nullptr) << missing;
}

}  // namespace
}  // namespace zelvo::web
