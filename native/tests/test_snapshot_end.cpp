// Snapshots of streams whose seek lands away from key frames (MPEG transport
// streams), next to MP4 and Matroska: the frame shown is the one
// ffmpeg gives when it decodes the whole input from its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "engine/media.hpp"
#include "engine/text.hpp"
#include "engine/tools.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Each frame carries its number in eight bars across the picture: bar i is
// bright when bit i of the number is set.
constexpr const char* kNumberedFrames =
    "nullsrc=s=128x32:r=25:d=6,format=gray,geq=lum='255*mod(floor(N/pow(2\\,floor(X*8/W)))\\,2)'";

// The numbers of the frames ffmpeg gives for these input arguments.
std::vector<int> frame_numbers(std::vector<std::string> args) {
    args.insert(args.begin(), {"-v", "error"});
    for (const char* a : {"-vf", "scale=8:1:flags=area,format=gray", "-f", "rawvideo", "-"}) args.push_back(a);
    const auto r = run_program(bundled_ffmpeg(), args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size() % 8, 0u);
    std::vector<int> numbers;
    for (std::size_t at = 0; at + 8 <= r.out.size(); at += 8) {
        int n = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (static_cast<unsigned char>(r.out[at + bit]) > 127) n |= 1 << bit;
        numbers.push_back(n);
    }
    return numbers;
}

std::string seconds_text(double s) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed, 3);
    return std::string(buf, r.ptr);
}

// Saves TMPDIR and puts it back.
class TmpdirGuard {
public:
    TmpdirGuard() {
        if (const char* t = std::getenv("TMPDIR")) saved_ = t;
    }
    ~TmpdirGuard() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace

class SnapshotSeek : public ::testing::Test {
protected:
    TempDir dir;
    TmpdirGuard guard;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    App app = shell;

    void use_ffmpeg(const std::string& ffmpeg) { *shell->state()->tools.lock() = ToolPaths{ffmpeg, std::nullopt}; }
    // A temporary folder of its own, so that nothing comes from the cache.
    std::string fresh_tmp(const std::string& name) {
        const std::string tmp = dir.mkdirs("tmp/" + name);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        return tmp;
    }
    Expected<std::string> snap(const std::string& input, double ts) {
        return trim_snapshot(app, *shell->state(), input, ts);
    }
};

// Key frames every second, every two seconds and only at the start, in a
// transport stream, MP4 and Matroska; a transport stream with timestamps
// from ten seconds on and sound that starts a little after the picture (so
// that the picture's times do not depend on which start they count from), and one cut off between two key frames. At each time the answer is the frame that decoding the
// whole input gives at that time, and the last frame at or past the end.
TEST_F(SnapshotSeek, TheFrameAtTheTimeWhateverTheKeyFrames) {
    use_ffmpeg(bundled_ffmpeg());
    const auto x264 = [](int gop) {
        return std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                        "-g", std::to_string(gop), "-keyint_min", std::to_string(gop),
                                        "-sc_threshold", "0"};
    };
    const auto make = [&](const std::string& name, std::vector<std::string> extra, int gop) {
        const std::string path = dir.file(name);
        std::vector<std::string> args{"-f", "lavfi", "-i", kNumberedFrames};
        const auto codec = x264(gop);
        args.insert(args.end(), codec.begin(), codec.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path);
        EXPECT_TRUE(run_ffmpeg(args)) << name;
        return path;
    };

    std::vector<std::string> inputs;
    for (const auto& [gop, what] : {std::pair{25, "1s"}, {50, "2s"}, {150, "whole"}})
        for (const char* ext : {".ts", ".mp4", ".mkv"}) inputs.push_back(make(std::string("key ") + what + ext, {}, gop));
    const std::string with_sound = dir.file("sound and offset.ts");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", kNumberedFrames, "-itsoffset", "0.1", "-f", "lavfi", "-i",
                            "sine=duration=6", "-c:v",
                            "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "50", "-keyint_min", "50",
                            "-sc_threshold", "0", "-c:a", "aac", "-output_ts_offset", "10", with_sound}));
    inputs.push_back(with_sound);
    const std::string cut = dir.file("cut between key frames.ts");
    ASSERT_TRUE(run_ffmpeg({"-ss", "1", "-i", dir.file("key 2s.ts"), "-c", "copy", cut}));
    inputs.push_back(cut);

    // Start, middle, the last second, just before the end (shown as the end
    // once rounded to half a second), the end, past the end.
    const double times[] = {0, 3, 5.5, 5.8, 6, 100};
    int row = 0;
    for (const std::string& input : inputs) {
        const std::vector<int> all = frame_numbers({"-i", input});
        ASSERT_FALSE(all.empty()) << input;
        EXPECT_EQ(all.back(), 149) << input;
        std::map<double, int> wanted;
        for (const double at : times) {
            SCOPED_TRACE(input + " at " + std::to_string(at));
            const double seconds = snapshot_time(at);
            if (!wanted.count(seconds)) {
                const auto exact = frame_numbers({"-i", input, "-ss", seconds_text(seconds), "-frames:v", "1"});
                wanted[seconds] = exact.empty() ? all.back() : exact.front();
            }
            const std::string tmp = fresh_tmp(std::to_string(row++));
            auto r = snap(input, at);
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, tmp + "/" + snapshot_cache_name(path_hash(input), snapshot_millis(seconds)));
            const auto shown = frame_numbers({"-i", *r});
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown.front(), wanted[seconds]);
            // Nothing is left beside the frame.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp), {}), 1);
        }
    }
}

// When no frame comes, the search back ends at the start of the input, then
// tries the first and the last frame, and the answer says there is none; a
// failing ffmpeg ends it at once with its words.
TEST_F(SnapshotSeek, TheSearchBackEnds) {
    // Five transport-stream packets: sync byte, then padding.
    std::string packets;
    for (int i = 0; i < 5; ++i) packets += '\x47' + std::string(187, '\xff');
    const std::string input = dir.file("stream.ts");
    write_file(input, packets);
    const std::string runs = dir.file("runs");
    write_script(dir.file("quiet-ffmpeg"), "echo \"$*\" >> '" + runs + "'\nexit 0");
    write_script(dir.file("failing-ffmpeg"), "echo \"$*\" >> '" + runs + "'\necho '  it broke ' >&2\nexit 1");
    const auto count_runs = [&] {
        const auto n = text::split_lines(std::filesystem::exists(runs) ? read_file(runs) : "").size();
        std::filesystem::remove(runs);
        return n;
    };

    use_ffmpeg(dir.file("quiet-ffmpeg"));
    const struct {
        double at;
        std::size_t runs;
    } cases[] = {
        {0, 3},    // from the start, the first frame, the last frame
        {3, 4},    // one second back first
        {1e9, 11}, // eight steps back, never further than four and a half hours
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        const std::string tmp = fresh_tmp("quiet " + std::to_string(c.at));
        auto r = snap(input, c.at);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kNoFrameText);
        EXPECT_EQ(count_runs(), c.runs);
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }

    use_ffmpeg(dir.file("failing-ffmpeg"));
    const std::string tmp = fresh_tmp("failing");
    auto r = snap(input, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "it broke");
    EXPECT_EQ(count_runs(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}
