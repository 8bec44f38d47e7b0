/*
 * Checks how ffprobe's JSON answer is read and turned into media facts, and how probing falls back
 * from ffprobe to ffmpeg's banner. deserialize_root turns text into a Root of optional Format and
 * Stream fields, or refuses it. media_info_from_root reduces a Root to a duration, a size and a
 * bit rate, and the first three tests drive these two directly. The ProbeChain tests run
 * probe_media with fake shell-script tools that log their arguments to a file, then with the real
 * bundled tools. The last test goes through the command host process, which speaks one JSON
 * request and one reply per line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/dispatcher.hpp"
#include "engine/media.hpp"
#include "engine/text.hpp"
#include "engine/tools.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

namespace {

using Text = std::optional<std::string>;
// Arguments follow the field order duration, size, bit rate, so F("2.5", "100", "8") is a duration
// of 2.5, a size of 100 and a bit rate of 8; S takes duration, then bit rate.
Format F(Text d, Text s, Text b) { return {std::move(d), std::move(s), std::move(b)}; }
Stream S(Text d, Text b) { return {std::move(d), std::move(b)}; }
constexpr std::nullopt_t none = std::nullopt;

// A balanced run of empty arrays, e.g. nested(2) is "[[]]"; at 100000 levels it checks that a
// skipped value of that depth is still accepted.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(FfprobeJson, AcceptedForms) {
    struct Case {
        std::string json;
        Root root;
    };
    // Besides objects, a Root may be written as an array [format, streams], a Format as [duration,
    // size, bit_rate] and a Stream as [duration, bit_rate]. A null in any place means that part is
    // absent, so "[null,null]" equals "{}".
    const Case cases[] = {
        {"{}", {}},
        {" \t\r\n{\"format\":null,\"streams\":null} \n", {}},
        {R"({"format":{"duration":"2.5","size":"100","bit_rate":"8"},"streams":[{"duration":"1","bit_rate":"2"},{}]})",
         {F("2.5", "100", "8"), std::vector{S("1", "2"), S(none, none)}}},
        // Keys compared after their escapes are resolved, letter case included.
        {R"({"form\u0061t":{"dur\u0061tion":"1\u002e5"},"Format":{"duration":1},"STREAMS":5})",
         {F("1.5", none, none), none}},
        // Other keys are skipped whatever they hold, any number of times, and
        // the keys of interest count only at their own level.
        {R"({"tags":{"format":[1,{"format":2}],"duration":3},"tags":null,"x":-1.5e5,"y":true,)"
         R"("format":{"tags":{"duration":3,"size":{}},"tags":[],"duration":null,"z":"é"},)"
         R"("streams":[{"disposition":{"default":1},"tags":{"bit_rate":false},"bit_rate":"64"}]})",
         {F(none, none, none), std::vector{S(none, "64")}}},
        {R"({"streams":[]})", {none, std::vector<Stream>{}}},
        {R"([{"duration":"4"},null])", {F("4", none, none), none}},
        {R"([["1","2","3"],[["5","6"],{"bit_rate":"7"},[null,null]]])",
         {F("1", "2", "3"), std::vector{S("5", "6"), S(none, "7"), S(none, none)}}},
        {"[null,null]", {}},
        {R"({"format":[null,null,null]})", {F(none, none, none), none}},
        {R"({"format":{"duration":"a\"b\\c\n"}})", {F("a\"b\\c\n", none, none), none}},
        // Deep nesting inside a skipped value.
        {"{\"x\":" + nested(100000) + ",\"format\":{}}", {F(none, none, none), none}},
    };
    for (const auto& c : cases) {
        auto root = deserialize_root(c.json);
        // Messages are cut to 200 characters because the nesting case is some 200000 characters
        // long.
        ASSERT_TRUE(root) << c.json.substr(0, 200);
        EXPECT_EQ(*root, c.root) << c.json.substr(0, 200);
    }
}

TEST(FfprobeJson, RefusedForms) {
    // Only an object or an array can be a Root; an empty, blank or scalar document is refused.
    const std::string cases[] = {
        "", " \n", "null", "\"x\"", "1", "true",
        // A key of interest twice, even after null.
        R"({"format":null,"format":{"duration":"1"}})",
        R"({"streams":[],"streams":[]})",
        R"({"format":{"size":"1","size":"1"}})",
        R"({"streams":[{"bit_rate":"1","bit_rate":null}]})",
        // Text fields take strings or null only.
        R"({"format":{"duration":12.5}})", R"({"streams":[{},{"duration":2}]})",
        R"({"format":{"size":true}})", R"({"format":{"bit_rate":{}}})", R"({"format":{"duration":[]}})",
        R"(["1",null])",
        // Wrong types and lengths of the sections.
        R"({"format":"x"})", R"({"format":1})", R"({"streams":{}})", R"({"streams":"x"})",
        R"({"streams":[null]})", R"({"streams":[1]})", R"({"streams":["x"]})",
        "[]", "[{}]", "[{},null,null]",
        R"({"format":["1","2"]})", R"({"format":["1","2","3","4"]})",
        R"({"streams":[["1"]]})", R"({"streams":[["1","2","3"]]})",
        // Strict syntax and nothing after the value.
        "{} x", "{}{}", "{},", R"({"a":1,})", "[null,null,]", "{/*c*/}", "{} // c", "{'a':1}",
        "\xEF\xBB\xBF{}", std::string("{}\0", 3), std::string("{}\0{", 4), "{}\xC2\xA0", "{\"a\":01}", "{\"a\":\"\t\"}",
        "{" + std::string(5000, ' '),
    };
    // Each case must give nullopt rather than a partly filled Root; the last one is an object left
    // open after 5000 spaces.
    for (const auto& json : cases) EXPECT_EQ(deserialize_root(json), std::nullopt) << json;
}

TEST(FfprobeJson, MediaInfoFromRoot) {
    struct Case {
        const char* json;
        std::optional<double> duration;
        std::optional<std::uint64_t> size;
        std::optional<std::uint64_t> bitrate;
    };
    // The format's duration must parse as a whole double, so a leading space, a comma or hex is
    // refused, while "1e400" gives infinity. Its size must be decimal digits with an optional plus
    // sign, leading zeros allowed, within 64 bits. A format duration that does not parse gives way
    // to the first stream duration that does. A format bit rate that does not parse gives way to
    // the sum of the streams' parsable rates, e.g. 100 + 23 = 123, and a sum of 0 gives no bit
    // rate.
    const Case cases[] = {
        {"{}", none, none, none},
        // Without a format section the streams are not consulted.
        {R"({"streams":[{"duration":"3","bit_rate":"5"}]})", none, none, none},
        {R"({"format":null,"streams":[{"duration":"3","bit_rate":"5"}]})", none, none, none},
        {R"({"format":{"duration":"N/A"},"streams":[{},{"duration":"N/A"},{"duration":"3.5"},{"duration":"9"}]})",
         3.5, none, none},
        {R"({"format":{"duration":" 2.0"},"streams":[{"duration":"4"}]})", 4.0, none, none},
        {R"({"format":{"duration":"-3","size":"+42"}})", -3.0, 42, none},
        {R"({"format":{"duration":"1e400","size":"007"}})", INFINITY, 7, none},
        {R"({"format":{"duration":"-Infinity","size":"-1"}})", -INFINITY, none, none},
        {R"({"format":{"duration":".5","size":"1.5"}})", 0.5, none, none},
        {R"({"format":{"duration":"5.","size":"1e3"}})", 5.0, none, none},
        {R"({"format":{"duration":"1,5","size":"18446744073709551616"}})", none, none, none},
        {R"({"format":{"duration":"0x10","size":"18446744073709551615"}})", none, 18446744073709551615u,
         none},
        // A format bit rate of 0 counts; the streams are not summed.
        {R"({"format":{"bit_rate":"0"},"streams":[{"bit_rate":"5"}]})", none, none, 0},
        {R"({"format":{"bit_rate":"N/A"},"streams":[{"bit_rate":"100"},{"bit_rate":"N/A"},{},{"bit_rate":"23"}]})",
         none, none, 123},
        {R"({"format":{},"streams":[{"bit_rate":"18446744073709551615"},{"bit_rate":"1"}]})", none, none, none},
        {R"({"format":{},"streams":[{"bit_rate":"18446744073709551615"},{"bit_rate":"2"}]})", none, none, 1},
        {R"({"format":{},"streams":[{"bit_rate":"0"},{"bit_rate":"0"}]})", none, none, none},
        {R"({"format":{},"streams":[]})", none, none, none},
    };
    for (const auto& c : cases) {
        auto root = deserialize_root(c.json);
        ASSERT_TRUE(root) << c.json;
        MediaInfo info = media_info_from_root(*root);
        EXPECT_EQ(info.duration_seconds, c.duration) << c.json;
        EXPECT_EQ(info.size_bytes, c.size) << c.json;
        EXPECT_EQ(info.bitrate_bps, c.bitrate) << c.json;
    }
    // NaN in any letter case and with a sign parses as NaN; since NaN never compares equal, these
    // cases use isnan and build the Root directly instead of going through JSON.
    for (const char* word : {"NAN", "nan", "-NaN"}) {
        auto info = media_info_from_root(Root{F(word, none, none), none});
        ASSERT_TRUE(info.duration_seconds) << word;
        EXPECT_TRUE(std::isnan(*info.duration_seconds)) << word;
    }
}

// Members are initialised in declaration order, so dir exists before calls_file names a file in
// it, and shell exists before app is built from it.
class ProbeChain : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    App app = shell;
    std::string calls_file = dir.file("calls");

    // A fake tool that notes its name and arguments in calls, then runs body.
    std::string fake(const std::string& name, const std::string& body) {
        std::string p = dir.file(name);
        // The script first appends one line to calls: the tool's name, then each argument after a
        // space. An argument holding a space, or an empty one, therefore shows exactly as passed.
        // Only then does body run, so even a killed or failing tool leaves its line.
        write_script(p, std::string(kShAppend) + "{ printf '" + name + "'; printf ' %s' \"$@\"; echo; } | append '" +
                            calls_file + "'\n" + body);
        return p;
    }
    // Empty when no tool has run since the file was last removed.
    std::string calls() { return std::filesystem::exists(calls_file) ? read_file(calls_file) : ""; }
    // Replaces the tool paths in the shared state, under its lock, so the next probe_media runs
    // these scripts.
    void use_tools(std::string ffmpeg, std::optional<std::string> ffprobe) {
        *shell->state()->tools.lock() = ToolPaths{std::move(ffmpeg), std::move(ffprobe)};
    }
    MediaInfo probe(const std::string& input) {
        auto r = probe_media(app, *shell->state(), input);
        // A failed result is reported and an empty MediaInfo returned, so the test can go on to
        // its other checks.
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : MediaInfo{};
    }
};

// ffmpeg's banner would give 9 s, so an answer of 2.5 shows that ffprobe's JSON was used and its
// stderr noise ignored.
TEST_F(ProbeChain, FfprobeAnswersWhateverItsFieldsHold) {
    const std::string ffmpeg = fake("ffmpeg", "echo 'Duration: 00:00:09.00, bitrate: 9 kb/s' >&2");
    use_tools(ffmpeg, fake("ffprobe", "echo noise >&2; printf '%s' '{\"format\":{\"duration\":\"2.5\","
                                      "\"size\":\"1000\",\"bit_rate\":\"3200\"}}'"));
    auto info = probe("in put.mkv");
    EXPECT_EQ(info.duration_seconds, 2.5);
    EXPECT_EQ(info.size_bytes, 1000u);
    EXPECT_EQ(info.bitrate_bps, 3200u);
    // The seven arguments, the input path unchanged; no fall-back.
    EXPECT_EQ(calls(), "ffprobe -v error -print_format json -show_format -show_streams in put.mkv\n");

    // A Root without values is an answer too.
    use_tools(ffmpeg, fake("ffprobe", "echo '{}'"));
    info = probe("x");
    EXPECT_FALSE(info.duration_seconds || info.size_bytes || info.bitrate_bps);
    // The log still holds the earlier ffprobe call, so the check looks only for an ffmpeg line
    // instead of comparing the whole log.
    EXPECT_EQ(calls().find("ffmpeg "), std::string::npos);
}

// An ffprobe run that fails, is killed, prints nothing, or prints JSON that deserialize_root
// refuses makes probe_media run ffmpeg -hide_banner -i and read its banner. "00:00:09.00" gives
// 9.0 seconds and "9 kb/s" gives 9000 bits per second, and the banner gives no size.
TEST_F(ProbeChain, FailedRunsFallBackToTheBanner) {
    const std::string ffmpeg = fake("ffmpeg", "echo 'Duration: 00:00:09.00, bitrate: 9 kb/s' >&2");
    const std::string failures[] = {
        "echo '{}'; exit 1",                                 // exit code
        "kill -9 $$",                                        // killed
        "exit 0",                                            // no output
        "printf '{\"format\":{\"duration\":\"\\377\"}}'",    // not UTF-8
        "echo '{\"format\":{\"duration\":9}}'",              // a number for a text
        "echo '{\"format\":null,\"format\":null}'",          // repeated key
        "echo '{} trailing'",
    };
    for (const auto& body : failures) {
        use_tools(ffmpeg, fake("ffprobe", body));
        // Cleared each round so that calls() holds only this round's two runs.
        std::filesystem::remove(calls_file);
        auto info = probe("");
        EXPECT_EQ(info.duration_seconds, 9.0) << body;
        EXPECT_EQ(info.bitrate_bps, 9000u) << body;
        EXPECT_EQ(info.size_bytes, std::nullopt) << body;
        // An empty path is still passed, as an empty last argument.
        EXPECT_EQ(calls(), "ffprobe -v error -print_format json -show_format -show_streams \n"
                           "ffmpeg -hide_banner -i \n")
            << body;
    }
    // An ffprobe that cannot be started.
    use_tools(ffmpeg, dir.file("no-such-ffprobe"));
    // The path names no file, so ffprobe cannot start, and ffmpeg's banner still answers.
    EXPECT_EQ(probe("x").duration_seconds, 9.0);
}

TEST_F(ProbeChain, PathWithNulNamesNoFile) {
    // The system would cut the path at the NUL and reach another file.
    const std::string mp4 = dir.file("a.mp4");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10", "-c:v", "mpeg4",
                            mp4}));
    use_tools(fake("ffmpeg", "echo 'Duration: 00:00:09.00' >&2"), fake("ffprobe", "echo '{}'"));
    // The NUL sits right after a real file's path.
    auto info = probe(mp4 + std::string(1, '\0') + "x");
    EXPECT_FALSE(info.duration_seconds || info.size_bytes || info.bitrate_bps);
    // Neither tool is run, yet the probe succeeds with an empty MediaInfo.
    EXPECT_EQ(calls(), "");
}

TEST_F(ProbeChain, RealTools) {
    const std::string mkv = dir.file("clip.mkv");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-f", "lavfi",
                            "-i", "sine=duration=2", "-c:v", "mpeg4", "-c:a", "aac", mkv}));
    // The file's length on disk, which the probe's size must match.
    const std::uint64_t size = read_file(mkv).size();

    // ffprobe found beside ffmpeg in the resource folder.
    shell->resource = build_dir();
    auto info = probe(mkv);
    ASSERT_TRUE(info.duration_seconds && info.bitrate_bps);
    EXPECT_NEAR(*info.duration_seconds, 2.0, 0.05);
    EXPECT_EQ(info.size_bytes, size);

    // Only ffmpeg in the resource folder: the banner answers.
    auto other = std::make_shared<RecordingShell>();
    const std::string res = dir.mkdirs("res");
    std::filesystem::create_symlink(bundled_ffmpeg(), res + "/ffmpeg");
    other->resource = res;
    auto fallback = probe_media(other, *other->state(), mkv);
    ASSERT_TRUE(fallback.ok());
    // The locator records what it found in the state: ffmpeg in res and no ffprobe.
    EXPECT_EQ(*other->state()->tools.lock(), (ToolPaths{res + "/ffmpeg", std::nullopt}));
    ASSERT_TRUE(fallback->duration_seconds && fallback->bitrate_bps);
    EXPECT_NEAR(*fallback->duration_seconds, 2.0, 0.05);
    // Unlike the fake runs on an empty path, this fallback still reports the file's size.
    EXPECT_EQ(fallback->size_bytes, size);

    // A missing input: ffprobe fails, the banner has no duration.
    info = probe(dir.file("missing.mp4"));
    EXPECT_FALSE(info.duration_seconds || info.size_bytes || info.bitrate_bps);

    // No tools at all: the locator's error is the answer.
    auto bare = std::make_shared<RecordingShell>();
    auto err = probe_media(bare, *bare->state(), mkv);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), kToolsNotFound);
}

TEST_F(ProbeChain, ThroughTheCommandHost) {
    const std::string mp4 = dir.file("clip.mp4");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v", "mpeg4",
                            mp4}));
    // Three requests, one JSON object per line: a real clip, a path that names no file, and no
    // inputPath at all. The path is escaped through nlohmann::json so that any character in the
    // temp path stays valid JSON.
    const std::string input = "{\"id\":1,\"cmd\":\"probe_media\",\"args\":{\"inputPath\":" +
                              nlohmann::json(mp4).dump() + "}}\n" +
                              "{\"id\":2,\"cmd\":\"probe_media\",\"args\":{\"inputPath\":\"/no/such\"}}\n"
                              "{\"id\":3,\"cmd\":\"probe_media\",\"args\":{}}\n";
    // The host reads requests from standard input and writes one reply line per request, in order.
    // It exits with 0 even though one request fails.
    auto r = run_program(ZELVO_COMMAND_HOST, {"--resource-dir", build_dir(), "--exe-dir", ""}, input);
    ASSERT_EQ(r.exit_code, 0);
    auto lines = text::split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u);
    auto reply = nlohmann::json::parse(lines[0]);
    // A parsed nlohmann::json object keeps its keys sorted, so the order duration_seconds,
    // size_bytes, bitrate_bps can only be seen in the reply's raw text.
    const std::string prefix = "{\"id\":1,\"ok\":{\"duration_seconds\":";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_NEAR(reply["ok"]["duration_seconds"].get<double>(), 2.0, 0.05);
    EXPECT_EQ(reply["ok"]["size_bytes"], read_file(mp4).size());
    EXPECT_GT(reply["ok"]["bitrate_bps"].get<std::uint64_t>(), 0u);
    // A missing file is not an error: the reply is ok, with every field null.
    EXPECT_EQ(lines[1], "{\"id\":2,\"ok\":{\"duration_seconds\":null,\"size_bytes\":null,\"bitrate_bps\":null}}");
    // A missing required argument gives an err reply that names both the key and the command.
    EXPECT_EQ(lines[2], "{\"id\":3,\"err\":\"invalid args `inputPath` for command `probe_media`: command "
                        "probe_media missing required key inputPath\"}");
}
