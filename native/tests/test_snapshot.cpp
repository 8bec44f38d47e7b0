#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/media.hpp"
#include "engine/text.hpp"
#include "engine/tools.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

namespace {

std::string counting(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// A name made for one rendering of the frame cached at cache: the cache
// name without ".jpg", a dot, six letters or digits, ".jpg".
bool is_fresh_name(const std::string& name, const std::string& cache) {
    const std::string stem = cache.substr(0, cache.size() - 4) + ".";
    if (name.size() != stem.size() + 10 || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - 4, 4, ".jpg") != 0)
        return false;
    return std::all_of(name.begin() + static_cast<long>(stem.size()), name.end() - 4,
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

TEST(SipHash, ReferenceVectors) {
    // SipHash-2-4 of the reference implementation: key 00..0f, message 00..n-1.
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    const std::pair<std::size_t, std::uint64_t> sip24[] = {
        {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
        {8, 0x93f5f5799a932462ull},  {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
        {63, 0x958a324ceb064572ull},
    };
    for (auto [n, want] : sip24) EXPECT_EQ(siphash(k0, k1, counting(n), 2, 4), want) << n;

    // SipHash-1-3 with a zero key, computed independently by CPython, whose
    // bytes hash is that function when randomisation is off:
    //   PYTHONHASHSEED=0 python3 -c 'print(hash(bytes(range(9))) % 2**64)'
    const std::pair<std::string, std::uint64_t> sip13[] = {
        {"\xff", 3476900567878811119ull},
        {"abc\xff", 17224545590736200989ull},
        {counting(7), 3389392686435873370ull},
        {counting(8), 16921169381604339434ull},
        {counting(9), 8471974163824919394ull},
        {counting(64), 8493894268803903686ull},
    };
    for (const auto& [m, want] : sip13) EXPECT_EQ(siphash13(m), want) << m.size();
}

TEST(SnapshotName, TimeRoundingAndNames) {
    struct Case {
        double ts;
        const char* seek;
        std::uint64_t millis;
    };
    const Case cases[] = {
        {-3, "0.000", 0},       {1.25, "1.500", 1500},   {1.24, "1.000", 1000},
        {0.75, "1.000", 1000},  {0.2, "0.000", 0},       {0.25, "0.500", 500},
        {10.1, "10.000", 10000}, {10.2, "10.000", 10000}, {12.5, "12.500", 12500},
        {-0.0, "-0.000", 0},    {NAN, "0.000", 0},       {INFINITY, "0.000", 0},
        {-INFINITY, "0.000", 0}, {-0.1, "0.000", 0},
    };
    for (const auto& c : cases) {
        const double t = snapshot_time(c.ts);
        EXPECT_EQ(snapshot_args(t, "in", "out")[5], c.seek) << c.ts;
        EXPECT_EQ(snapshot_millis(t), c.millis) << c.ts;
    }
    EXPECT_EQ(snapshot_millis(snapshot_time(1e300)), std::numeric_limits<std::uint64_t>::max());

    EXPECT_EQ(snapshot_args(1.5, "/in put.mkv", "/tmp/o.jpg"),
              (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "error", "-ss", "1.500", "-i",
                                        "/in put.mkv", "-frames:v", "1", "-vf", "scale='min(960,iw)':-2",
                                        "-q:v", "4", "/tmp/o.jpg"}));

    // Hand-checked names (CPython as above, over the path's bytes and 0xFF).
    EXPECT_EQ(snapshot_cache_name(path_hash(""), 0), "qoro_trim_3476900567878811119_0.jpg");
    EXPECT_EQ(snapshot_cache_name(path_hash("/tmp/a.mp4"), 1500),
              "qoro_trim_13367715640570025662_1500.jpg");
    EXPECT_EQ(snapshot_cache_name(path_hash("/tmp/\xc3\xa8.mp4"), 10000),
              "qoro_trim_7633056078441334685_10000.jpg");
    EXPECT_NE(path_hash("/tmp/A.mp4"), path_hash("/tmp/a.mp4"));
    EXPECT_NE(path_hash(" /tmp/a.mp4"), path_hash("/tmp/a.mp4"));
}

// Each test gets its own temporary folder, so the cache starts empty and
// nothing is left in the system's.
class Snapshot : public ::testing::Test {
protected:
    TempDir dir;
    std::optional<std::string> saved_tmpdir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    App app = shell;

    void SetUp() override {
        if (const char* t = std::getenv("TMPDIR")) saved_tmpdir = t;
        ::setenv("TMPDIR", dir.mkdirs("tmp").c_str(), 1);
    }
    void TearDown() override {
        if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    std::string tmp() const { return dir.file("tmp"); }
    void use_ffmpeg(const std::string& ffmpeg) { *shell->state()->tools.lock() = ToolPaths{ffmpeg, std::nullopt}; }
    // A fake ffmpeg that notes each start, then runs body.
    std::string fake(const std::string& body) {
        std::string p = dir.file("fake-ffmpeg");
        write_script(p, "echo run >> '" + dir.file("calls") + "'\n" + body);
        return p;
    }
    int calls() const {
        if (!std::filesystem::exists(dir.file("calls"))) return 0;
        std::string c = read_file(dir.file("calls"));
        return static_cast<int>(std::count(c.begin(), c.end(), '\n'));
    }
    Expected<std::string> snap(const std::string& input, double ts) {
        return trim_snapshot(app, *shell->state(), input, ts);
    }
    std::string expected_path(const std::string& input, std::uint64_t millis) const {
        return tmp() + "/" + snapshot_cache_name(path_hash(input), millis);
    }
    static std::pair<int, int> jpeg_size(const std::string& path) {
        auto r = run_program(bundled_ffprobe(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "stream=codec_name,width,height", "-of", "json", path});
        auto s = nlohmann::json::parse(r.out)["streams"][0];
        EXPECT_EQ(s["codec_name"], "mjpeg");
        return {s["width"].get<int>(), s["height"].get<int>()};
    }
};

TEST_F(Snapshot, RendersAndCaches) {
    use_ffmpeg(bundled_ffmpeg());
    const std::string wide = dir.file("wide clip.mp4");
    const std::string narrow = dir.file("n\xc3\xa8.mkv");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=1280x718:rate=10", "-c:v", "mpeg4",
                            wide}));
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=320x240:rate=10", "-c:v", "mpeg4",
                            narrow}));

    auto first = snap(wide, 1.25);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, expected_path(wide, 1500));
    EXPECT_EQ(jpeg_size(*first), std::make_pair(960, 538));  // 718 * 0.75 = 538.5, made even

    auto small = snap(narrow, 2.0);
    ASSERT_TRUE(small.ok()) << small.error();
    EXPECT_EQ(*small, expected_path(narrow, 2000));
    EXPECT_EQ(jpeg_size(*small), std::make_pair(320, 240));

    // The same half second again comes from the folder, without ffmpeg.
    use_ffmpeg(fake("exit 1"));
    auto again = snap(wide, 1.4);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(calls(), 0);
    // Another time is rendered, and this ffmpeg fails without a word.
    auto other = snap(wide, 1.9);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "ffmpeg fallito");
    EXPECT_EQ(calls(), 1);
}

TEST_F(Snapshot, Failures) {
    // No tools: the locator's error comes before the input check.
    auto r = snap(dir.file("missing.mp4"), 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kToolsNotFound);

    use_ffmpeg(bundled_ffmpeg());
    write_file(dir.file("real.mp4"), "x");
    for (const std::string& bad : {dir.file("missing.mp4"), dir.path(), dir.file("missing.mp4") + " ",
                                   dir.file("real.mp4") + std::string(1, '\0') + "x"}) {
        r = snap(bad, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "File di input non valido") << bad;
    }

    // ffmpeg's own error text, trimmed, for a file that is no video.
    const std::string text_file = dir.file("notes.txt");
    write_file(text_file, "just some words\n");
    r = snap(text_file, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(text::trim(r.error()), r.error());
    EXPECT_NE(r.error().find("notes.txt"), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(expected_path(text_file, 0)));

    // A blank path passes the input check and reaches ffmpeg unchanged.
    const std::string args = dir.file("args");
    use_ffmpeg(fake("printf '%s|' \"$@\" > '" + args + "'\nprintf '\\n  bad \\377 input \\r\\n' >&2\nexit 3"));
    r = snap("  ", -3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "bad \xEF\xBF\xBD input");
    // The frame is written under a fresh name beside its cache name; left
    // empty, that file is gone again.
    const std::string seen = read_file(args);
    const std::string fixed = "-y|-hide_banner|-loglevel|error|-ss|0.000|-i|  |-frames:v|1|-vf|"
                              "scale='min(960,iw)':-2|-q:v|4|";
    ASSERT_EQ(seen.substr(0, fixed.size()), fixed);
    const std::string fresh = seen.substr(fixed.size(), seen.size() - fixed.size() - 1);
    EXPECT_TRUE(is_fresh_name(fresh, expected_path("  ", 0))) << fresh;
    EXPECT_FALSE(std::filesystem::exists(fresh));
    use_ffmpeg(fake("kill -9 $$"));
    r = snap("", 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ffmpeg fallito");

    // Exit code 0 without a file: the last frame is asked for; when that
    // gives none either, the answer says so, names no file and leaves none,
    // and the next request renders again.
    std::filesystem::remove(dir.file("calls"));
    use_ffmpeg(fake("printf '%s|' \"$@\" >> '" + args + ".all'\necho >> '" + args + ".all'\nexit 0"));
    r = snap(text_file, 99);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNoFrameText);
    EXPECT_EQ(calls(), 2);
    const std::string all_runs = read_file(args + ".all");
    const auto runs = text::split_lines(all_runs);
    ASSERT_EQ(runs.size(), 2u);
    const std::string last = "-y|-hide_banner|-loglevel|error|-noaccurate_seek|-sseof|-1|-i|" + text_file +
                             "|-vf|scale='min(960,iw)':-2|-q:v|4|-fps_mode|passthrough|-update|1|";
    ASSERT_EQ(runs[1].substr(0, last.size()), last);
    const std::string fresh_again(runs[1].substr(last.size(), runs[1].size() - last.size() - 1));
    EXPECT_EQ(runs[0], "-y|-hide_banner|-loglevel|error|-ss|99.000|-i|" + text_file +
                           "|-frames:v|1|-vf|scale='min(960,iw)':-2|-q:v|4|" + fresh_again + "|");
    EXPECT_TRUE(is_fresh_name(fresh_again, expected_path(text_file, 99000))) << fresh_again;
    EXPECT_FALSE(std::filesystem::exists(fresh_again));
    EXPECT_FALSE(std::filesystem::exists(expected_path(text_file, 99000)));
    ASSERT_FALSE(snap(text_file, 99).ok());
    EXPECT_EQ(calls(), 4);
    // The last frame's run fails: its error text is the answer.
    use_ffmpeg(fake("case \"$*\" in *-sseof*) echo 'no last frame' >&2; exit 1;; esac\nexit 0"));
    r = snap(text_file, 98);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no last frame");

    use_ffmpeg(dir.file("no-such-ffmpeg"));
    r = snap(text_file, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Impossibile avviare ffmpeg: No such file or directory (os error 2)");
}

// A frame asked for at or past the last one shows the video's last frame:
// the clips are red and then blue for their last second, one of them with a
// tone that goes on after the picture has ended.
TEST_F(Snapshot, FramesAtTheEndShowTheLastFrame) {
    use_ffmpeg(bundled_ffmpeg());
    const std::string picture = "color=c=red:s=320x240:r=25:d=5[a];color=c=blue:s=320x240:r=25:d=1[b];[a][b]concat";
    const std::string plain = dir.file("plain.mp4");
    const std::string longer_sound = dir.file("longer sound.mkv");
    ASSERT_TRUE(run_ffmpeg({"-filter_complex", picture, "-c:v", "libx264", "-pix_fmt", "yuv420p", plain}));
    ASSERT_TRUE(run_ffmpeg({"-filter_complex", picture, "-f", "lavfi", "-i", "sine=duration=8", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", longer_sound}));
    // The colour of a frame, averaged down to one pixel.
    const auto rgb = [](const std::string& jpeg) {
        auto r = run_program(bundled_ffmpeg(), {"-v", "error", "-i", jpeg, "-vf", "scale=1:1", "-f", "rawvideo",
                                                "-pix_fmt", "rgb24", "-"});
        EXPECT_EQ(r.out.size(), 3u) << jpeg;
        std::vector<int> out;
        for (unsigned char c : r.out) out.push_back(c);
        return out;
    };
    const auto is_blue = [](const std::vector<int>& c) { return c.size() == 3 && c[2] > 200 && c[0] < 60; };
    const auto is_red = [](const std::vector<int>& c) { return c.size() == 3 && c[0] > 200 && c[2] < 60; };

    const struct {
        const std::string& input;
        double at;
        std::uint64_t millis;
    } cases[] = {
        {plain, 5.8, 6000}, {plain, 6.0, 6000}, {plain, 100, 100000},
        {longer_sound, 6.0, 6000}, {longer_sound, 7.9, 8000}, {longer_sound, 8.0, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " at " + std::to_string(c.at));
        auto r = snap(c.input, c.at);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, expected_path(c.input, c.millis));
        ASSERT_TRUE(platform::is_regular_file(*r));
        EXPECT_EQ(jpeg_size(*r), std::make_pair(320, 240));
        EXPECT_TRUE(is_blue(rgb(*r)));
    }
    // Inside the video the frame at the time is shown, as before.
    auto inside = snap(longer_sound, 2);
    ASSERT_TRUE(inside.ok()) << inside.error();
    EXPECT_TRUE(is_red(rgb(*inside)));
}

TEST_F(Snapshot, ThroughTheCommandHost) {
    const std::string clip = dir.file("clip.mp4");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=10", "-c:v", "mpeg4", clip}));
    const std::string path_json = nlohmann::json(clip).dump();
    const std::string input =
        "{\"id\":1,\"cmd\":\"trim_snapshot\",\"args\":{\"inputPath\":" + path_json + ",\"timestampSeconds\":1}}\n" +
        "{\"id\":2,\"cmd\":\"trim_snapshot\",\"args\":{\"inputPath\":" + path_json + "}}\n" +
        "{\"id\":3,\"cmd\":\"trim_snapshot\",\"args\":{\"inputPath\":\"/no/such\",\"timestampSeconds\":1}}\n";
    auto r = run_program(ZELVO_COMMAND_HOST, {"--resource-dir", build_dir(), "--exe-dir", ""}, input);
    ASSERT_EQ(r.exit_code, 0);
    auto lines = text::split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"id\":1,\"ok\":" + nlohmann::json(expected_path(clip, 1000)).dump() + "}");
    EXPECT_TRUE(platform::is_regular_file(expected_path(clip, 1000)));
    EXPECT_EQ(lines[1], "{\"id\":2,\"err\":\"invalid args `timestampSeconds` for command `trim_snapshot`: "
                        "command trim_snapshot missing required key timestampSeconds\"}");
    EXPECT_EQ(lines[2], "{\"id\":3,\"err\":\"File di input non valido\"}");
}

// Frame names are predictable and the temporary folder is often shared: what
// another account put under a frame's name is never answered as the frame,
// never followed and never written through. The program runs as one account
// (the command host under setpriv) and the names are planted for another,
// in a folder of the program's account and in a sticky folder open to all.
// The host and ffmpeg run from copies in the test's folder, which that
// account may enter wherever the build is (a home of mode 700, say).
TEST(SnapshotPlanted, NamesOfOthersAreNeitherTakenNorFollowed) {
    if (::geteuid() != 0 || !platform::is_regular_file("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to act as two other accounts";
    constexpr uid_t kUser = 64001, kOther = 64002;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string host = dir.file("zelvo-command-host"), ffmpeg = dir.file("ffmpeg");
    for (const auto& [from, to] :
         {std::pair{std::string(ZELVO_COMMAND_HOST), host}, std::pair{bundled_ffmpeg(), ffmpeg}}) {
        std::filesystem::copy_file(from, to);
        ASSERT_EQ(::chmod(to.c_str(), 0755), 0) << to;
    }
    const std::string clip = dir.file("clip.mp4");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=10", "-c:v", "mpeg4", clip}));
    ::chmod(clip.c_str(), 0644);
    // The resource folder: an ffmpeg that notes each run, then renders.
    const std::string calls = dir.file("calls");
    write_file(calls, "");
    ASSERT_EQ(::chown(calls.c_str(), kUser, kUser), 0);
    write_script(dir.mkdirs("res/ffmpeg") + "/ffmpeg",
                 "echo \"$@\" >> '" + calls + "'\nexec '" + ffmpeg + "' \"$@\"");
    // One of the user's own files, which a link might lead to.
    const std::string victim = dir.file("victim.txt");
    write_file(victim, "the user's notes");
    ASSERT_EQ(::chown(victim.c_str(), kUser, kUser), 0);

    enum class Plant { Nothing, OthersFile, LinkToUsersFile, DanglingLink, HardLinkToUsersFile };
    struct Case {
        Plant plant;
        const char* what;
        double seconds;
    };
    const Case cases[] = {
        {Plant::Nothing, "nothing", 0},
        {Plant::OthersFile, "a file of another account", 0.5},
        {Plant::LinkToUsersFile, "a link to the user's file", 1},
        {Plant::DanglingLink, "a link to a missing file", 1.5},
        {Plant::HardLinkToUsersFile, "a second name of the user's file", 2},
    };

    for (const bool sticky : {false, true}) {
        SCOPED_TRACE(sticky ? "sticky folder" : "the user's own folder");
        const std::string tmp = dir.mkdirs(sticky ? "sticky" : "private");
        if (sticky) {
            ::chmod(tmp.c_str(), 01777);
        } else {
            ASSERT_EQ(::chown(tmp.c_str(), kUser, kUser), 0);
            ::chmod(tmp.c_str(), 0700);
        }
        const std::string dangling_target = dir.file(sticky ? "made-through-link-s" : "made-through-link-p");
        auto cache_of = [&](const Case& c) {
            return tmp + "/" + snapshot_cache_name(path_hash(clip), snapshot_millis(c.seconds));
        };
        std::string input;
        for (const Case& c : cases) {
            const std::string name = cache_of(c);
            switch (c.plant) {
            case Plant::Nothing: break;
            case Plant::OthersFile:
                write_file(name, "planted");
                ASSERT_EQ(::chown(name.c_str(), kOther, kOther), 0);
                break;
            case Plant::LinkToUsersFile:
                ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
                ASSERT_EQ(::lchown(name.c_str(), kOther, kOther), 0);
                break;
            case Plant::DanglingLink:
                ASSERT_EQ(::symlink(dangling_target.c_str(), name.c_str()), 0);
                ASSERT_EQ(::lchown(name.c_str(), kOther, kOther), 0);
                break;
            case Plant::HardLinkToUsersFile:
                ASSERT_EQ(::link(victim.c_str(), name.c_str()), 0);
                break;
            }
            // Each frame asked for twice.
            const std::string call = "{\"id\":0,\"cmd\":\"trim_snapshot\",\"args\":{\"inputPath\":" +
                                     nlohmann::json(clip).dump() +
                                     ",\"timestampSeconds\":" + std::to_string(c.seconds) + "}}\n";
            input += call + call;
        }
        write_file(calls, "");
        auto r = run_program("/usr/bin/setpriv",
                             {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                              "--clear-groups", "/usr/bin/env", "TMPDIR=" + tmp, host,
                              "--resource-dir", dir.file("res"), "--exe-dir", ""},
                             input);
        ASSERT_EQ(r.exit_code, 0);
        const auto lines = text::split_lines(r.out);
        ASSERT_EQ(lines.size(), 2 * std::size(cases)) << r.out;
        const std::string calls_text = read_file(calls);
        const auto runs = text::split_lines(calls_text);

        std::size_t line = 0, expected_runs = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string cache = cache_of(c);
            auto answer = [&](std::size_t i) {
                auto v = nlohmann::json::parse(lines[i]);
                return v.contains("ok") ? v["ok"].get<std::string>() : "error: " + v.dump();
            };
            const std::string first = answer(line++), second = answer(line++);
            // What only this user may replace is replaced: the program's own
            // folder, or a name of the user's own in the sticky folder.
            const bool replaceable = !sticky || c.plant == Plant::Nothing || c.plant == Plant::HardLinkToUsersFile;
            if (replaceable) {
                EXPECT_EQ(first, cache);
                EXPECT_EQ(second, cache);  // the program's own frame: from the folder
                expected_runs += 1;
            } else {
                EXPECT_TRUE(is_fresh_name(first, cache)) << first;
                EXPECT_TRUE(is_fresh_name(second, cache)) << second;
                EXPECT_NE(first, second);  // the planted name is never taken for the frame
                expected_runs += 2;
            }
            for (const std::string& frame : {first, second}) {
                struct stat st {};
                ASSERT_EQ(::lstat(frame.c_str(), &st), 0) << frame;
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, kUser);
                EXPECT_EQ(st.st_nlink, 1u);
                EXPECT_EQ(read_file(frame).substr(0, 2), "\xFF\xD8") << "not a JPEG";
            }
            if (!replaceable) {
                struct stat st {};
                ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, kOther);
                if (c.plant == Plant::OthersFile) EXPECT_EQ(read_file(cache), "planted");
                else EXPECT_TRUE(S_ISLNK(st.st_mode));
            }
        }
        EXPECT_EQ(read_file(victim), "the user's notes");
        EXPECT_FALSE(std::filesystem::exists(dangling_target)) << "written through a link";
        EXPECT_EQ(runs.size(), expected_runs);
    }
}
