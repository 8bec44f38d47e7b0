/*
 * Tests how a media file's duration, size and bitrate are found from the native MP4 reader, the
 * file's size and the banner that ffmpeg prints. The pure parsers are checked against tables of
 * inputs and expected values. The BannerProbe tests run shell scripts that pose as ffmpeg and note
 * each start, so a test can see whether ffmpeg ran, which arguments it got and which stream was
 * read. The expectations fix the probe's order: the native reader first, ffmpeg only when that
 * gives no duration, then the native reader once more when the banner has no time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/media.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

namespace {

// The saturated value: "18446744073709552 kb/s" times 1000 passes 2^64 - 1, so that row expects
// kMax.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Big-endian: each shift brings the next byte down and the cast keeps only its low 8 bits, so 12
// becomes "\0\0\0\x0c".
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// The smallest movie box the native reader accepts: a version 0 header.
std::string tiny_mp4(std::uint32_t scale, std::uint32_t duration) {
    // The mvhd payload holds version and flags, creation time and modification time (all 0), then
    // the timescale and the duration, then 80 zero bytes for the rest of the header; 10000 units
    // at scale 1000 read as 10 s.
    std::string mvhd = be32(0) + be32(0) + be32(0) + be32(scale) + be32(duration) + std::string(80, '\0');
    // A box's size counts its own 8-byte size and type, so a 100-byte payload gives 108.
    mvhd = be32(static_cast<std::uint32_t>(8 + mvhd.size())) + "mvhd" + mvhd;
    // A 12-byte ftyp with only its "isom" brand, then a moov of 8 + 108 = 116 bytes: 128 bytes in
    // all.
    return be32(12) + "ftypisom" + be32(static_cast<std::uint32_t>(8 + mvhd.size())) + "moov" + mvhd;
}

}  // namespace

// The table shows the rule: leading blanks and a "+" pass, the unit must be exactly "kb/s" and
// text after it is ignored, and fractions and minus signs are refused. The value is multiplied by
// 1000 with saturation, but a number that does not fit 64 bits is refused.
TEST(Banner, BitrateSyntax) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"1205 kb/s", 1'205'000},
        {"  +12 kb/s  extra", 12'000},
        {"0 kb/s", 0},
        {"007\tkb/s", 7'000},
        {"12 kbit/s", std::nullopt},
        {"12 KB/s", std::nullopt},
        {"-12 kb/s", std::nullopt},
        {"12", std::nullopt},
        {"12.5 kb/s", std::nullopt},
        {"+ kb/s", std::nullopt},
        {"N/A", std::nullopt},
        {"N/A kb/s", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551615 kb/s", kMax},             // saturates
        {"18446744073709551 kb/s", 18'446'744'073'709'551'000u},
        {"18446744073709552 kb/s", kMax},
        {"18446744073709551616 kb/s", std::nullopt},     // beyond 64 bits
    };
    // Streaming the input names the failing row.
    for (const auto& [input, expected] : cases) EXPECT_EQ(parse_bitrate_kbps(input), expected) << input;
}

// Only the first line that holds "Duration:" (case-sensitive) counts. Each of the three fields is
// read as a loose number: "+1:-1:.5e1" gives 3600 - 60 + 5 = 3545 s. Reading stops at a fourth
// colon, so "05:99" gives 5. Hex digits or a missing field give no duration.
TEST(Banner, DurationLine) {
    struct Case {
        const char* text;
        std::optional<double> duration;
        std::optional<std::uint64_t> bitrate;
    };
    const Case cases[] = {
        {"Input #0, matroska,webm, from 'a.mkv':\n  Duration: 00:01:02.50, start: 0.000000, bitrate: "
         "1205 kb/s\n",
         62.5, 1'205'000},
        {"  Duration: 01:02:03.5, start: 0.0, bitrate: 1205 kb/s\r\n", 3723.5, 1'205'000},
        {"Duration: 00:00:00.00, bitrate: 64 kb/s", 0.0, 64'000},
        {"Duration: N/A, start: 0.0, bitrate: N/A", std::nullopt, std::nullopt},
        {"Duration: N/A, bitrate: 800 kb/s", std::nullopt, 800'000},
        {"Duration: 10.5, bitrate: 1 kb/s", std::nullopt, 1'000},
        {"Duration: 00:10", std::nullopt, std::nullopt},
        {"Duration: 00:00:05:99", 5.0, std::nullopt},
        {"Duration: 00 : 00 : 05 ,", 5.0, std::nullopt},
        {"Duration: +1:-1:.5e1", 3600.0 - 60.0 + 5.0, std::nullopt},
        {"Duration: 0:0:inf", INFINITY, std::nullopt},
        {"Duration: 00:00:0x5", std::nullopt, std::nullopt},
        {"Duration: ::", std::nullopt, std::nullopt},
        // The first line with "Duration:" decides, even with N/A values.
        {"Duration: N/A, bitrate: N/A\nDuration: 00:00:09.00, bitrate: 9 kb/s", std::nullopt,
         std::nullopt},
        // A "bitrate:" before "Duration:" does not count.
        {"bitrate: 5 kb/s Duration: 00:00:01.00, start: 0", 1.0, std::nullopt},
        {"xDuration:00:00:02.0,bitrate:7 kb/s", 2.0, 7'000},
        {"duration: 00:00:01.00", std::nullopt, std::nullopt},
        {"no banner here\n", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        // Unicode white space around the line and the pieces.
        {"\u3000Duration:\u00a000:00:03.00\u2009, bitrate: 3 kb/s\u0085", 3.0, 3'000},
    };
    for (const auto& c : cases) {
        auto r = parse_ffmpeg_banner(c.text);
        EXPECT_EQ(r.duration_seconds, c.duration) << c.text;
        EXPECT_EQ(r.bitrate_bps, c.bitrate) << c.text;
    }
    // NaN is checked apart from the table, since NaN never equals NaN and EXPECT_EQ on the
    // optionals would fail.
    auto nan = parse_ffmpeg_banner("Duration: 0:0:NaN").duration_seconds;
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

// The result is bytes * 8 / seconds, rounded: 1'250'000 * 8 / 10 = 1'000'000, 8 / 16 = 0.5 gives
// 1, and 8 / 17 ≈ 0.47 gives 0. A duration of zero, below zero or NaN, or a missing size, gives no
// value.
TEST(Banner, DerivedBitrate) {
    EXPECT_EQ(derived_bitrate(1'250'000, 10.0), 1'000'000u);
    EXPECT_EQ(derived_bitrate(1, 16.0), 1u);  // 0.5 rounds away from zero
    EXPECT_EQ(derived_bitrate(3, 48.0), 1u);
    EXPECT_EQ(derived_bitrate(1, 17.0), 0u);
    EXPECT_EQ(derived_bitrate(kMax, 1e-300), kMax);
    EXPECT_EQ(derived_bitrate(100, INFINITY), 0u);
    EXPECT_EQ(derived_bitrate(100, 0.0), std::nullopt);
    EXPECT_EQ(derived_bitrate(100, -1.0), std::nullopt);
    EXPECT_EQ(derived_bitrate(100, NAN), std::nullopt);
    EXPECT_EQ(derived_bitrate(std::nullopt, 10.0), std::nullopt);
}

class BannerProbe : public ::testing::Test {
protected:
    TempDir dir;
    // A fake ffmpeg that notes each start in calls and then runs body.
    std::string fake_ffmpeg(const std::string& body) {
        std::string p = dir.file("ffmpeg");
        // The start is noted before body runs, so it counts even when body exits with an error.
        write_script(p, "echo run >> '" + dir.file("calls") + "'\n" + body);
        return p;
    }
    int calls() {
        std::string c = read_file(dir.file("calls"));
        return static_cast<int>(std::count(c.begin(), c.end(), '\n'));
    }
};

// The native reader finds 10 s, so the banner's 1 s must not be used and ffmpeg must never start.
// The bitrate is derived from 128 bytes: 128 * 8 / 10 = 102.4, which rounds to 102.
TEST_F(BannerProbe, NativeDurationRunsNoFfmpeg) {
    const std::string mp4 = dir.file("a.mp4");
    write_file(mp4, tiny_mp4(1000, 10000));
    const std::string ffmpeg = fake_ffmpeg("echo 'Duration: 00:00:01.00, bitrate: 1 kb/s' >&2");
    auto info = probe_with_ffmpeg(ffmpeg, mp4);
    EXPECT_EQ(info.duration_seconds, 10.0);
    EXPECT_EQ(info.size_bytes, tiny_mp4(1000, 10000).size());
    EXPECT_EQ(info.bitrate_bps, std::llround(static_cast<double>(*info.size_bytes) * 8.0 / 10.0));
    EXPECT_EQ(calls(), 0);
}

TEST_F(BannerProbe, BannerArgumentsAndFallBacks) {
    const std::string input = dir.file("clip.bin");
    write_file(input, std::string(1'250'000, 'x'));
    const std::string args = dir.file("args");

    // The banner's values, read from standard error only; the exit status
    // plays no part; invalid UTF-8 is replaced.
    std::string ffmpeg = fake_ffmpeg("printf '%s|' \"$@\" > '" + args +
                                     "'\necho 'Duration: 00:00:01.00, bitrate: 9 kb/s'\n"
                                     "printf 'x\\377\\r\\n  Duration: 00:00:10.00, start: 0.0\\r\\n' >&2\n"
                                     "exit 1");
    auto info = probe_with_ffmpeg(ffmpeg, input);
    // "$@" joined with "|" shows the exact argument list.
    EXPECT_EQ(read_file(args), "-hide_banner|-i|" + input + "|");
    EXPECT_EQ(info.duration_seconds, 10.0);
    EXPECT_EQ(info.size_bytes, 1'250'000u);
    // 1'250'000 bytes * 8 / 10 s = 1'000'000.
    EXPECT_EQ(info.bitrate_bps, 1'000'000u);  // derived: no banner bitrate

    // No time in the banner: the native reader is asked again. This ffmpeg
    // turns the input into an MP4 meanwhile, so only the second read sees it;
    // the size is still the one taken first.
    const std::string mp4 = dir.file("ready.mp4");
    write_file(mp4, tiny_mp4(1000, 8000));
    // "$3" is the input path, the third argument after -hide_banner and -i.
    ffmpeg = fake_ffmpeg("cp '" + mp4 + "' \"$3\"\necho 'Duration: N/A, bitrate: N/A' >&2");
    info = probe_with_ffmpeg(ffmpeg, input);
    EXPECT_EQ(info.duration_seconds, 8.0);
    EXPECT_EQ(info.size_bytes, 1'250'000u);
    // 1'250'000 * 8 / 8 s: the size taken before ffmpeg ran, not the MP4's size.
    EXPECT_EQ(info.bitrate_bps, 1'250'000u);

    // An ffmpeg that cannot be started leaves the size (and what the native
    // reader finds).
    info = probe_with_ffmpeg(dir.file("no-such-ffmpeg"), mp4);
    EXPECT_EQ(info.duration_seconds, 8.0);
    info = probe_with_ffmpeg(dir.file("no-such-ffmpeg"), dir.file("junk"));
    EXPECT_EQ(info.size_bytes, std::nullopt);
    EXPECT_EQ(info.duration_seconds, std::nullopt);
    // "not media" is 9 bytes. With no duration, no bitrate can be derived.
    write_file(dir.file("junk"), "not media");
    info = probe_with_ffmpeg(dir.file("no-such-ffmpeg"), dir.file("junk"));
    EXPECT_EQ(info.size_bytes, 9u);
    EXPECT_EQ(info.duration_seconds, std::nullopt);
    EXPECT_EQ(info.bitrate_bps, std::nullopt);
}

TEST_F(BannerProbe, RealFfmpeg) {
    // Matroska and WebM: no movie box, so the banner answers.
    for (const char* name : {"clip.mkv", "clip.webm"}) {
        const std::string path = dir.file(name);
        // mpeg4 goes into the Matroska file and libvpx into the WebM one.
        ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v",
                                std::string(name).ends_with("webm") ? "libvpx" : "mpeg4", "-b:v",
                                "200k", path}));
        auto info = probe_with_ffmpeg(bundled_ffmpeg(), path);
        ASSERT_TRUE(info.duration_seconds) << name;
        EXPECT_NEAR(*info.duration_seconds, 2.0, 0.05) << name;
        EXPECT_EQ(info.size_bytes, read_file(path).size());
        EXPECT_TRUE(info.bitrate_bps && *info.bitrate_bps > 0) << name;
        EXPECT_EQ(*info.bitrate_bps % 1000, 0u) << name;  // the banner's kb/s
    }
    // A path that names no file: nothing at all.
    auto info = probe_with_ffmpeg(bundled_ffmpeg(), dir.file("missing.mkv"));
    EXPECT_EQ(info.duration_seconds, std::nullopt);
    EXPECT_EQ(info.size_bytes, std::nullopt);
    EXPECT_EQ(info.bitrate_bps, std::nullopt);
}
