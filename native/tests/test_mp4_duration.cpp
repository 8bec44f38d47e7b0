#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "engine/media.hpp"
#include "engine/text.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Hand-built boxes, big-endian as in the files.
std::string be32(std::uint64_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}
std::string be64(std::uint64_t v) { return be32(v >> 32) + be32(v & 0xffffffffu); }

std::string box(std::string_view type, std::string_view payload) {
    return be32(8 + payload.size()) + std::string(type) + std::string(payload);
}
std::string box64(std::string_view type, std::string_view payload) {
    return be32(1) + std::string(type) + be64(16 + payload.size()) + std::string(payload);
}
// A version byte and three flag bytes.
std::string full(int version) { return std::string(1, static_cast<char>(version)) + std::string(3, '\0'); }

std::string mvhd0(std::uint32_t scale, std::uint32_t duration) {
    // creation and modification times, then scale and duration, then the rest
    return box("mvhd", full(0) + be32(0) + be32(0) + be32(scale) + be32(duration) + std::string(80, '\0'));
}
std::string mvhd1(std::uint32_t scale, std::uint64_t duration) {
    return box("mvhd", full(1) + be64(0) + be64(0) + be32(scale) + be64(duration) + std::string(80, '\0'));
}
std::string tkhd0(std::uint32_t duration) {
    return box("tkhd", full(0) + be32(0) + be32(0) + be32(1) + be32(0) + be32(duration) + std::string(60, '\0'));
}
std::string tkhd1(std::uint64_t duration) {
    return box("tkhd", full(1) + be64(0) + be64(0) + be32(1) + be32(0) + be64(duration) + std::string(60, '\0'));
}
std::string trak(std::string_view children) { return box("trak", children); }
std::string mvex_mehd(int version, std::uint64_t duration) {
    return box("mvex", box("mehd", full(version) + (version == 1 ? be64(duration) : be32(duration))));
}
std::string moov(std::string_view children) { return box("moov", children); }

std::string write_temp(const TempDir& dir, std::string_view name, std::string_view bytes) {
    std::string p = dir.file(name);
    write_file(p, bytes);
    return p;
}

}  // namespace

TEST(MoovParse, HeadersAndWalkRules) {
    struct Case {
        const char* what;
        std::string box;
        std::optional<double> expected;
    };
    const std::string trak3 = trak(be32(3) + "junk");  // a child of size 3
    const Case cases[] = {
        {"mvhd v0", moov(mvhd0(1000, 10000)), 10.0},
        {"mvhd v1, 64-bit duration", moov(mvhd1(1000, 5'000'000'000'000ull)), 5'000'000'000.0},
        {"64-bit movie box header", box64("moov", mvhd0(600, 900)), 1.5},
        {"fragmented: mehd v0", moov(mvhd0(1000, 0) + mvex_mehd(0, 5000)), 5.0},
        {"fragmented: mehd v1", moov(mvhd0(1000, 0) + mvex_mehd(1, 7000)), 7.0},
        {"largest track", moov(mvhd0(1000, 0) + trak(tkhd0(3000)) + trak(tkhd1(4500))), 4.5},
        {"header duration first", moov(mvhd0(1000, 2000) + mvex_mehd(0, 5000) + trak(tkhd0(9000))), 2.0},
        {"mehd before tracks", moov(mvhd0(1000, 0) + trak(tkhd0(9000)) + mvex_mehd(0, 5000)), 5.0},
        {"the later mvhd counts", moov(mvhd0(1000, 2000) + mvhd0(100, 2000)), 20.0},
        {"mvhd after the values", moov(trak(tkhd0(3000)) + mvhd0(1000, 0)), 3.0},
        {"mvhd v2 ignored", moov(box("mvhd", full(2) + std::string(40, '\0'))), std::nullopt},
        {"mvhd v2 keeps an earlier one",
         moov(mvhd0(1000, 2000) + box("mvhd", full(2) + std::string(40, '\0'))), 2.0},
        {"short mvhd v0", moov(box("mvhd", full(0) + std::string(15, '\1'))), std::nullopt},
        {"time scale 0", moov(mvhd0(0, 1000)), std::nullopt},
        {"no mvhd", moov(trak(tkhd0(3000))), std::nullopt},
        {"all durations 0", moov(mvhd0(1000, 0) + mvex_mehd(0, 0) + trak(tkhd0(0))), std::nullopt},
        {"mehd v2 discards an earlier mvex",
         moov(mvhd0(1000, 0) + mvex_mehd(0, 5000) + mvex_mehd(2, 5000) + trak(tkhd0(3000))), 3.0},
        {"short mehd v1 discards",
         moov(mvhd0(1000, 0) + mvex_mehd(0, 5000) + box("mvex", box("mehd", full(1) + be32(9))) +
              trak(tkhd0(3000))),
         3.0},
        {"mvex without mehd keeps the value",
         moov(mvhd0(1000, 0) + mvex_mehd(0, 5000) + box("mvex", box("trex", std::string(24, '\0')))), 5.0},
        {"only the first tkhd of a track",
         moov(mvhd0(1000, 0) + trak(box("tkhd", full(3) + std::string(80, '\0')) + tkhd0(9000))),
         std::nullopt},
        {"tkhd v1 needs 36 bytes",
         moov(mvhd0(1000, 0) + trak(box("tkhd", full(1) + std::string(31, '\1')))), std::nullopt},
        {"child size 3 in moov", moov(mvhd0(1000, 2000) + be32(3) + "abcd"), std::nullopt},
        {"child size 0 in moov", moov(mvhd0(1000, 2000) + be32(0) + "free"), std::nullopt},
        {"child size 3 in trak ends that track only",
         moov(mvhd0(1000, 0) + trak3 + trak(tkhd0(2000))), 2.0},
        {"size 0 in trak spoils the movie box",
         moov(mvhd0(1000, 2000) + trak(be32(0) + "free")), std::nullopt},
        {"cut-off 64-bit size in trak", moov(mvhd0(1000, 2000) + trak(be32(1) + "tkhd" + "1234")),
         std::nullopt},
        {"cut-off 64-bit size in moov", moov(mvhd0(1000, 2000) + be32(1) + "free" + "1234"),
         std::nullopt},
        {"child past the end ends the walk", moov(mvhd0(1000, 2000) + be32(500) + "free"), 2.0},
        {"child past the end is not read", moov(mvhd0(1000, 2000) + be32(500) + "mvhd" + full(0)), 2.0},
        {"trak child past its end", moov(mvhd0(1000, 0) + trak(be32(200) + "tkhd" + full(0))),
         std::nullopt},
        {"other boxes passed over", moov(box("udta", box("mvhd", "x")) + mvhd0(10, 25)), 2.5},
    };
    for (const auto& c : cases) {
        auto d = parse_moov_duration(c.box);
        EXPECT_EQ(d, c.expected) << c.what;
    }

    // The box must be exactly one movie box with room for a child.
    std::string ok = moov(mvhd0(1000, 10000));
    EXPECT_EQ(parse_moov_duration(ok + "x"), std::nullopt);
    EXPECT_EQ(parse_moov_duration(ok.substr(0, ok.size() - 1)), std::nullopt);
    std::string other = ok;
    other.replace(4, 4, "free");
    EXPECT_EQ(parse_moov_duration(other), std::nullopt);
    EXPECT_EQ(parse_moov_duration(be32(8) + "moov"), std::nullopt);
    EXPECT_EQ(parse_moov_duration(be32(12) + "moov" + "abcd"), std::nullopt);
    EXPECT_EQ(parse_moov_duration(be32(16) + "moov" + be32(8) + "free"), std::nullopt);
    EXPECT_EQ(parse_moov_duration(""), std::nullopt);
    EXPECT_EQ(parse_moov_duration(be32(0) + "moov"), std::nullopt);
}

TEST(MoovSearch, CandidateRules) {
    auto at = [](std::uint64_t offset, std::uint64_t size) { return MoovCandidate{offset, size}; };
    // First plausible in the head, last in the tail.
    const std::string two = "xx" + be32(8) + "moov" + "yy" + be32(20) + "moov";
    EXPECT_EQ(find_moov_box(two, false), at(2, 8));
    EXPECT_EQ(find_moov_box(two, true), at(12, 20));
    // Sizes 0 and 2..7 are skipped, an occurrence without room for a size too.
    EXPECT_EQ(find_moov_box("moov" + be32(0) + "moov" + be32(7) + "moov" + be32(9) + "moov", false),
              at(20, 9));
    // A 64-bit size: below 16 skipped; taken otherwise, unchecked against the buffer.
    EXPECT_EQ(find_moov_box(be32(1) + "moov" + be64(15) + be32(1) + "moov" + be64(1ull << 40), false),
              at(16, 1ull << 40));
    // A cut-off 64-bit size ends the whole search when its turn comes.
    const std::string cut = be32(8) + "moov" + "...." + be32(1) + "moov" + "1234567";
    EXPECT_EQ(find_moov_box(cut, false), at(0, 8));
    EXPECT_EQ(find_moov_box(cut, true), std::nullopt);
    EXPECT_EQ(find_moov_box(cut + "8", true), at(12, 0x3132333435363738ull));
    // Overlapping and byte-by-byte occurrences.
    EXPECT_EQ(find_moov_box(be32(8) + "moovmoov", false), at(0, 8));
    EXPECT_EQ(find_moov_box(be32(8) + "moovmoov", true), at(4, 0x6d6f6f76));
    EXPECT_EQ(find_moov_box("moov", false), std::nullopt);
    EXPECT_EQ(find_moov_box(std::string_view("\0\0\0\x08moo", 7), false), std::nullopt);
    EXPECT_EQ(find_moov_box(std::string(64, 'm'), false), std::nullopt);
}

class Mp4FileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string file(std::string_view name, std::string_view bytes) { return write_temp(dir, name, bytes); }
    static std::string mdat(std::size_t payload) { return box("mdat", std::string(payload, '\0')); }
};

TEST_F(Mp4FileTest, WindowsAndLimits) {
    const std::string good = moov(mvhd0(1000, 7000));  // 7 s
    constexpr std::size_t MiB = 1024 * 1024;

    EXPECT_EQ(mp4_duration(dir.file("missing.mp4")), std::nullopt);
    EXPECT_EQ(mp4_duration(dir.path()), std::nullopt);  // a folder
    EXPECT_EQ(mp4_duration(file("15.mp4", std::string(15, 'x'))), std::nullopt);
    EXPECT_EQ(mp4_duration(file("small.mp4", box("ftyp", "isom") + good)), 7.0);

    // Behind a long media box: the tail finds it; it ends exactly at the end.
    const std::string far = file("far.mp4", box("ftyp", "isom") + mdat(9 * MiB) + good);
    EXPECT_EQ(mp4_duration(far), 7.0);

    // A stray "moov" in the head with a plausible size is final, even though a
    // good box waits at the end.
    std::string stray_media = std::string(100, '\0') + be32(64) + "moov" + std::string(9 * MiB, '\0');
    EXPECT_EQ(mp4_duration(file("stray.mp4", box("mdat", stray_media) + good)), std::nullopt);
    // A stray size past the end of the file sends the search to the tail.
    stray_media.replace(100, 4, be32(32 * MiB));
    EXPECT_EQ(mp4_duration(file("stray2.mp4", box("mdat", stray_media) + good)), 7.0);

    // Starts in the head, ends past 4 MiB: read from the file in one piece.
    const std::string long_moov =
        moov(mvhd0(1000, 3000) + box("free", std::string(5 * MiB, '\0')) + trak(tkhd0(1)));
    EXPECT_EQ(mp4_duration(file("long.mp4", box("ftyp", "isom") + long_moov)), 3.0);

    // In the tail, the last occurrence comes first: a cut-off 64-bit size
    // there ends the search although a good box stands before it.
    EXPECT_EQ(mp4_duration(file("cut.mp4", mdat(5 * MiB) + good + be32(1) + "moov" + "1234567")),
              std::nullopt);
    // A tail box claiming more than the file holds.
    EXPECT_EQ(mp4_duration(file("over.mp4", mdat(5 * MiB) + be32(100) + "moov" + "x")), std::nullopt);
}

TEST_F(Mp4FileTest, LargestMovieBox) {
    // A movie box of exactly 64 MiB is read; one byte more sends the head to
    // the tail, where a small box says 7 s. The filler is left as a hole.
    const std::string tail = moov(mvhd0(1000, 7000));
    for (std::uint64_t size : {kMaxMoovBox, kMaxMoovBox + 1}) {
        const std::string head = mvhd0(1000, 10000);
        const std::uint64_t filler = size - 8 - head.size() - 8;
        const std::string path = dir.file("big.mp4");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << be32(size) << "moov" << head << be32(8 + filler) << "free";
        out.seekp(static_cast<std::streamoff>(size));
        out << tail;
        out.close();
        EXPECT_EQ(mp4_duration(path), size == kMaxMoovBox ? 10.0 : 7.0) << size;
    }
}

// Real files made by ffmpeg: the native reader agrees with ffprobe.
class Mp4RealMedia : public ::testing::Test {
protected:
    static inline TempDir* dir = nullptr;
    static void SetUpTestSuite() { dir = new TempDir(); }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::optional<double> ffprobe_duration(const std::string& path) {
        auto r = run_program(bundled_ffprobe(), {"-v", "error", "-show_entries", "format=duration",
                                                 "-of", "default=nw=1:nk=1", path});
        if (r.exit_code != 0) return std::nullopt;
        return text::parse_float(text::trim(r.out));
    }
};

TEST_F(Mp4RealMedia, AgreesWithFfprobe) {
    const std::vector<std::string> src = {"-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=25",
                                          "-f", "lavfi", "-i", "sine=duration=2"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"start.mp4", {"-c:v", "mpeg4", "-c:a", "aac", "-movflags", "+faststart"}},
        {"end.mp4", {"-c:v", "mpeg4", "-c:a", "aac"}},
        {"clip.mov", {"-c:v", "mpeg4", "-c:a", "aac"}},
        {"video-only.mp4", {"-c:v", "mpeg4", "-an"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = src;
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(dir->file(c.name));
        ASSERT_TRUE(run_ffmpeg(args)) << c.name;
        auto native = mp4_duration(dir->file(c.name));
        auto probed = ffprobe_duration(dir->file(c.name));
        ASSERT_TRUE(native && probed) << c.name;
        EXPECT_NEAR(*native, *probed, 0.05) << c.name;
    }

    // Larger than 8 MiB with the movie box at the end (noisy MJPEG is big).
    const std::string big = dir->file("big.mp4");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i",
                            "testsrc=duration=2:size=480x360:rate=25,noise=alls=60:allf=t",
                            "-c:v", "mjpeg", "-q:v", "2", big}));
    const std::string bytes = read_file(big);
    ASSERT_GT(bytes.size(), 8u * 1024 * 1024);
    ASSERT_GT(bytes.rfind("moov"), bytes.size() - kMoovWindow);
    ASSERT_EQ(bytes.substr(0, kMoovWindow).find("moov"), std::string::npos);
    auto native = mp4_duration(big);
    ASSERT_TRUE(native);
    EXPECT_NEAR(*native, *ffprobe_duration(big), 0.05);

    // Matroska and WebM have no movie box.
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10", "-c:v",
                            "mpeg4", dir->file("clip.mkv")}));
    EXPECT_EQ(mp4_duration(dir->file("clip.mkv")), std::nullopt);
}
