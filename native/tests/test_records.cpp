/*
 * Tests for the request reader, the command-argument readers and the compact JSON writers. A
 * ConvertRequest is read from either an object, keyed by field name, or a 13-element positional
 * array. Each refusal is checked as an exact reason text. The argument readers put a command and
 * key prefix in front of the reader's text. The writers' float form, string escaping and all-keys
 * record layout are compared byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "records/json_write.hpp"
#include "records/records.hpp"

using namespace zelvo;
using Json = nlohmann::json;

namespace {

// Holds the edge values the reader must accept: the largest u32 bitrate, the largest u8 pass
// count, a null optional, a non-ASCII path and an extra `unknown` key, which has to be ignored for
// the read to succeed.
const char* kFullRequest = R"({
  "input_path": "C:\\in è.mov", "output_path": "out.mkv", "container": "mkv", "hw": "auto",
  "vcodec": "h264", "acodec": "aac", "video_bitrate_kbps": 4294967295, "audio_bitrate_kbps": null,
  "rate_control": "vbr", "pass_count": 255, "framerate": "24000/1001",
  "trim_start_seconds": 5, "trim_end_seconds": 12.5, "unknown": [1, {"x": 2}]
})";

// Maps any accepted request to a marker that no reason text matches, so a case that should fail
// but is accepted shows up as a plain mismatch.
std::string reason(const std::string& text) {
    auto r = convert_request_from_value(Json::parse(text));
    return r ? std::string("<accepted>") : r.error();
}

}  // namespace

TEST(ConvertRequestReader, ObjectFormReadsEveryField) {
    auto r = convert_request_from_value(Json::parse(kFullRequest));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->input_path, "C:\\in è.mov");
    EXPECT_EQ(r->output_path, "out.mkv");
    EXPECT_EQ(r->video_bitrate_kbps, 4294967295u);
    EXPECT_FALSE(r->audio_bitrate_kbps);
    EXPECT_EQ(r->pass_count, 255);
    EXPECT_EQ(r->framerate, "24000/1001");
    EXPECT_EQ(r->trim_start_seconds, 5.0);
    EXPECT_EQ(r->trim_end_seconds, 12.5);

    auto minimal = convert_request_from_value(Json::parse(
        R"({"input_path":"","output_path":"","container":"","hw":"","vcodec":"","acodec":""})"));
    ASSERT_TRUE(minimal);
    // With only the six required strings present, every optional field must come back empty, not
    // zero.
    EXPECT_FALSE(minimal->rate_control || minimal->pass_count || minimal->video_bitrate_kbps ||
                 minimal->framerate || minimal->trim_start_seconds || minimal->trim_end_seconds);
}

TEST(ConvertRequestReader, ArrayFormMatchesObjectForm) {
    // Positions follow the object form's field order, with no `unknown` slot; the null in eighth
    // place is the audio bitrate.
    auto arr = convert_request_from_value(Json::parse(
        R"(["C:\\in è.mov","out.mkv","mkv","auto","h264","aac",4294967295,null,"vbr",255,"24000/1001",5,12.5])"));
    auto obj = convert_request_from_value(Json::parse(kFullRequest));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->input_path, obj->input_path);
    EXPECT_EQ(arr->video_bitrate_kbps, obj->video_bitrate_kbps);
    EXPECT_EQ(arr->pass_count, obj->pass_count);
    EXPECT_EQ(arr->trim_start_seconds, obj->trim_start_seconds);
    EXPECT_EQ(arr->trim_end_seconds, obj->trim_end_seconds);
}

TEST(ConvertRequestReader, EveryReasonText) {
    const std::string req6 =
        R"("input_path":"a","output_path":"b","container":"mp4","hw":"auto","vcodec":"h264","acodec":"aac")";
    struct Case { std::string in, reason; };
    for (const Case& c : std::vector<Case>{
             {"{" + req6 + R"(,"video_bitrate_kbps":4294967296})",
              "invalid value: integer `4294967296`, expected u32"},
             {"{" + req6 + R"(,"video_bitrate_kbps":-1})", "invalid value: integer `-1`, expected u32"},
             {"{" + req6 + R"(,"video_bitrate_kbps":2500.0})",
              "invalid type: floating point `2500.0`, expected u32"},
             {"{" + req6 + R"(,"video_bitrate_kbps":"2500"})",
              "invalid type: string \"2500\", expected u32"},
             {"{" + req6 + R"(,"video_bitrate_kbps":1e30})",
              "invalid type: floating point `1e+30`, expected u32"},
             {"{" + req6 + R"(,"pass_count":1.5})", "invalid type: floating point `1.5`, expected u8"},
             {"{" + req6 + R"(,"pass_count":256})", "invalid value: integer `256`, expected u8"},
             {"{" + req6 + R"(,"pass_count":true})", "invalid type: boolean `true`, expected u8"},
             {"{" + req6 + R"(,"trim_start_seconds":"5"})", "invalid type: string \"5\", expected f64"},
             {"{" + req6 + R"(,"trim_end_seconds":[]})", "invalid type: sequence, expected f64"},
             {"{" + req6 + R"(,"rate_control":{}})", "invalid type: map, expected a string"},
             {"{" + req6 + R"(,"framerate":25})", "invalid type: integer `25`, expected a string"},
             {R"({"input_path":"a","output_path":"b","container":"mp4","hw":null,"vcodec":"h264","acodec":"aac"})",
              "invalid type: null, expected a string"},
             {R"({"inputPath":"a","output_path":"b","container":"mp4","hw":"x","vcodec":"h264","acodec":"aac"})",
              "missing field `input_path`"},
             {R"({"input_path":"a","output_path":"b","container":"mp4","hw":"x","acodec":"aac"})",
              "missing field `vcodec`"},
             // acodec sorts before input_path: its fault is met first.
             {R"({"input_path":1,"acodec":2})", "invalid type: integer `2`, expected a string"},
             // A bad value wins over a missing field.
             {R"({"pass_count":-4})", "invalid value: integer `-4`, expected u8"},
             {R"({"input_path":"a\"\\\n\u0001"})", "missing field `output_path`"},
             {R"({"acodec":"x\"y\\z\n\u0001"})", "missing field `input_path`"},
             {R"({"hw":"\"\\\n\t\u0001","acodec":5})", "invalid type: integer `5`, expected a string"},
             {R"({"acodec":"\"\\\n\t\u0001é"})", "missing field `input_path`"},
             {"[]", "invalid length 0, expected struct ConvertRequest with 13 elements"},
             {R"(["a","b","c","d","e","f",1,2,"v",2,"25",1])",
              "invalid length 12, expected struct ConvertRequest with 13 elements"},
             {R"(["a","b","c","d","e","f",1,2,"v",2,"25",1,2,null])",
              "invalid length 14, expected fewer elements in array"},
             {R"(["a","b",3,"d","e"])", "invalid type: integer `3`, expected a string"},
             {"null", "invalid type: null, expected struct ConvertRequest"},
             {"\"req\"", "invalid type: string \"req\", expected struct ConvertRequest"},
             {"7", "invalid type: integer `7`, expected struct ConvertRequest"},
             {"-7.25", "invalid type: floating point `-7.25`, expected struct ConvertRequest"},
             {"false", "invalid type: boolean `false`, expected struct ConvertRequest"},
         })
        EXPECT_EQ(reason(c.in), c.reason) << c.in;
}

TEST(ConvertRequestReader, StringFoundPartEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(describe_json_value(Json("a\"b\\c\nd\te\x01" "è")),
              "string \"a\\\"b\\\\c\\nd\\te\\u{1}è\"");
}

TEST(CommandArguments, RefusalTexts) {
    auto args = Json::parse(R"({"inputPath": 5, "timestampSeconds": "x"})");
    // Every argument refusal reads "invalid args `key` for command `cmd`: " followed by the cause.
    EXPECT_EQ(read_string_arg(args, "trim_snapshot", "inputPath").error(),
              "invalid args `inputPath` for command `trim_snapshot`: invalid type: integer `5`, "
              "expected a string");
    EXPECT_EQ(read_f64_arg(args, "trim_snapshot", "timestampSeconds").error(),
              "invalid args `timestampSeconds` for command `trim_snapshot`: invalid type: string "
              "\"x\", expected f64");
    EXPECT_EQ(read_request_arg(Json::object(), "start_conversion", "request").error(),
              "invalid args `request` for command `start_conversion`: command start_conversion "
              "missing required key request");
    // An args value that is not an object gets the same missing-key cause as an object without the
    // key.
    EXPECT_EQ(read_string_arg(Json::array(), "probe_media", "inputPath").error(),
              "invalid args `inputPath` for command `probe_media`: command probe_media missing "
              "required key inputPath");
    // A present but invalid request passes the reader's own reason through after the prefix.
    EXPECT_EQ(read_request_arg(Json::parse(R"({"request": {}})"), "start_conversion", "request").error(),
              "invalid args `request` for command `start_conversion`: missing field `input_path`");
    // An integer JSON number is accepted where an f64 is asked for.
    EXPECT_EQ(*read_f64_arg(Json::parse(R"({"timestampSeconds": 3})"), "c", "timestampSeconds"), 3.0);
}

TEST(JsonWriters, FloatForm) {
    struct Case { double v; const char* out; };
    // Whole values keep a ".0", and digits are the shortest that round-trip, as 0.1 + 0.2 shows.
    // Exponent form starts at 1e16, written "1e+16", while 9999999999999998.0 just below stays
    // fixed. Small values like 1.5e-6 get a bare negative exponent, yet 0.00001 stays fixed.
    for (const Case& c : std::vector<Case>{
             {50, "50.0"}, {0, "0.0"}, {-0.0, "-0.0"}, {0.25, "0.25"}, {1e16, "1e+16"},
             {1.5e-6, "1.5e-6"}, {0.00001, "0.00001"}, {9999999999999998.0, "9999999999999998.0"},
             {0.1 + 0.2, "0.30000000000000004"}, {-12.5, "-12.5"}, {1.7976931348623157e308,
             "1.7976931348623157e+308"}, {5e-324, "5e-324"}, {123456.789, "123456.789"},
         })
        EXPECT_EQ(zelvo::json::format_float(c.v), c.out) << c.v;
}

TEST(JsonWriters, RecordsAreCompactWithEveryKey) {
    // Every key is written even when empty: unset optionals become null and an empty list becomes
    // [].
    EXPECT_EQ(serialize_media_info({}),
              R"({"duration_seconds":null,"size_bytes":null,"bitrate_bps":null})");
    // The largest u64 size is written in full, not as a float.
    EXPECT_EQ(serialize_media_info({12.5, 18446744073709551615u, 0}),
              R"({"duration_seconds":12.5,"size_bytes":18446744073709551615,"bitrate_bps":0})");
    EXPECT_EQ(serialize_ffmpeg_info({}),
              R"({"available":false,"version":null,"hwaccels":[],"encoders":[]})");
    EXPECT_EQ(serialize_ffmpeg_info({true, "v \"1\"", {"cuda", "qsv"}, {"=", "libx264"}}),
              R"({"available":true,"version":"v \"1\"","hwaccels":["cuda","qsv"],"encoders":["=","libx264"]})");
    // NaN and infinity cannot appear in JSON, so they are written as null, just like an empty
    // optional.
    EXPECT_EQ(serialize_progress({std::nan(""), std::numeric_limits<double>::infinity(), std::nullopt}),
              R"({"percent":null,"out_time_seconds":null,"speed":null})");
    // Speed is written verbatim, leading space included, while percent 50 gains ".0" from the
    // float form.
    EXPECT_EQ(serialize_progress({50, 12.5, " 1.25x"}),
              R"({"percent":50.0,"out_time_seconds":12.5,"speed":" 1.25x"})");
}

TEST(JsonWriters, StringEscapes) {
    EXPECT_EQ(serialize_text("a\"b\\c\nd\re\tf\bg\fh\x01\x1f" "è</script>\xE2\x80\xA8"),
              "\"a\\\"b\\\\c\\nd\\re\\tf\\bg\\fh\\u0001\\u001fè</script>\xE2\x80\xA8\"");
    EXPECT_EQ(serialize_text("C:\\Temp\\qoro_trim_1_0.jpg"), R"("C:\\Temp\\qoro_trim_1_0.jpg")");
    // What the writer produces reads back as the same text.
    const std::string tricky = "\"\\\n\x7f\x01 è ✓";
    // The bytes 0x7f and 0x01 and multibyte characters must survive a parse of the writer's output
    // unchanged.
    EXPECT_EQ(Json::parse(serialize_text(tricky)).get<std::string>(), tricky);
}
