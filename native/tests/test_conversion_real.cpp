// Conversions with the bundled ffmpeg on media generated at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "conversion_fake.hpp"
#include "engine/conversion.hpp"
#include "engine/temp_folder.hpp"
#include "engine/text.hpp"
#include "platform/platform.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

using Strings = std::vector<std::string>;

class RealConversion : public testing::Test {
protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        // Pass logs go to a temporary folder of the suite's own, whose name
        // holds blanks, quotes and the separators of ffmpeg's option lists.
        if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
        ::setenv("TMPDIR", media_->mkdirs("tmp: a=b 'c' \\d,e").c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        delete media_;
        media_ = nullptr;
    }

    void SetUp() override { shell_->resource = build_dir() + "/resources"; }
    // A new shell for the next case of a table.
    void renew() {
        shell_ = std::make_shared<RecordingShell>();
        SetUp();
    }

    // A clip of the suite's, made on its first use.
    static std::string clip(const std::string& name) {
        const std::string file = media_->file(name);
        if (platform::is_regular_file(file)) return file;
        const auto picture_and_tone = [](const std::string& size, const char* rate, const char* seconds) {
            return std::vector<std::string>{
                "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate + ":duration=" + seconds,
                "-f", "lavfi", "-i", std::string("sine=frequency=440:duration=") + seconds};
        };
        if (name == "cover.mp3" || name == "cover.m4a") {
            // 3 s of sound with one 160x120 picture as its cover.
            const bool mp3 = name == "cover.mp3";
            EXPECT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-f", "lavfi", "-i",
                                    "testsrc=size=160x120:rate=1:duration=1", "-map", "0:a", "-map", "1:v", "-c:a",
                                    mp3 ? "libmp3lame" : "aac", "-c:v", "png", "-disposition:v", "attached_pic",
                                    file}))
                << name;
            return file;
        }
        if (name == "joined.ts") {
            // Two recordings one after the other in one file: the second
            // one's times start again where the first one's did.
            const std::string part = clip("recorded3.ts");
            const std::string bytes = read_file(part);
            write_file(file, bytes + bytes);
            return file;
        }
        std::vector<std::string> args;
        if (name == "offset.ts" || name == "recorded.ts" || name == "recorded3.ts") {
            // MPEG-TS as a recorder writes it, the sound starting a little
            // before the picture: 3 s from 10 s on, 6 s and 3 s with a key
            // frame every second.
            const bool offset = name == "offset.ts";
            args = picture_and_tone("160x120", "25", name == "recorded.ts" ? "6" : "3");
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
            if (offset) args.insert(args.end(), {"-output_ts_offset", "10"});
            else args.insert(args.end(), {"-g", "25"});
        } else if (name == "short.mp4" || name == "long.mp4") {
            // 3 s and 60 s of 320x240 with a tone, a key frame every 10 s.
            args = picture_and_tone("320x240", "25", name == "short.mp4" ? "3" : "60");
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-c:a", "aac"});
        } else if (name == "vp9.webm") {
            args = picture_and_tone("320x240", "25", "6");
            args.insert(args.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"});
        } else if (name == "tiny.mp4") {
            // Cheap enough for every encoder's two passes.
            args = picture_and_tone("64x64", "10", "1");
            args.insert(args.end(), {"-c:v", "libx264", "-c:a", "aac"});
        } else if (name == "rates.mp4") {
            // 3 s at 25 fps: every frame rate of the page, and trims whose
            // start falls between two frames, in a small picture.
            args = picture_and_tone("64x64", "25", "3");
            args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
        } else if (name == "noise.mkv" || name == "noise32.mkv") {
            // A picture of moving noise, as hard in every frame, stored
            // losslessly: an encoder that keeps a constant rate spends its
            // target on it second after second. The smaller one is for
            // libaom, which takes long over noise.
            const bool small = name == "noise32.mkv";
            args = {"-f", "lavfi", "-i",
                    std::string("testsrc2=size=") + (small ? "32x32" : "64x64") + ":rate=10:duration=" +
                        (small ? "2" : "3") + ",noise=alls=" + (small ? "40" : "30") + ":allf=t+u",
                    "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0"};
        }
        EXPECT_FALSE(args.empty()) << name;
        args.insert(args.end(), {"-shortest", file});
        EXPECT_TRUE(run_ffmpeg(args)) << name;
        return file;
    }

    ConvertRequest request(const std::string& input, const std::string& output_name) const {
        ConvertRequest r;
        r.input_path = clip(input);
        r.output_path = out_.file(output_name);
        r.container = output_name.substr(output_name.rfind('.') + 1);
        r.hw = "none";
        r.vcodec = "auto";
        r.acodec = "aac";
        return r;
    }

    Expected<void> start(ConvertRequest r) {
        return start_conversion(shell_, *shell_->state(), std::move(r));
    }

    // Waits for the job's end; its one end event as "done:..." or "error:...".
    std::string finish() { return end_of_job(*shell_); }

    // Percentages of the progress events; checks that none follows the end.
    std::vector<double> percents() const {
        std::vector<double> out;
        bool ended = false;
        for (const auto& e : shell_->events()) {
            if (e.name == "conversion://done" || e.name == "conversion://error") ended = true;
            if (e.name != "conversion://progress") continue;
            EXPECT_FALSE(ended) << "progress after the end event";
            out.push_back(Json::parse(e.payload)["percent"].get<double>());
        }
        return out;
    }

    std::vector<std::string> worker_logs() const {
        Strings out;
        for (const auto& p : payloads(*shell_, "conversion://log")) {
            std::string line = Json::parse(p);
            if (line.rfind("Pass ", 0) == 0 || line.rfind("2 pass", 0) == 0) out.push_back(line);
        }
        return out;
    }

    static std::string probe(const std::string& file, const std::string& entries) {
        return run_program(bundled_ffprobe(), {"-v", "error", "-show_entries", entries, "-of",
                                               "default=noprint_wrappers=1:nokey=1", file})
            .out;
    }

    static void expect_rising_to_100(const std::vector<double>& p, double lo = 0, double hi = 100,
                                     bool reaches_top = true) {
        ASSERT_FALSE(p.empty());
        // Before its first frames are out, ffmpeg may report 0 and then a
        // negative time (the encoder's delay), which the engine passes on as it
        // is: the events up to the last one below the pass's start are not
        // counted.
        std::size_t first = 0;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (p[i] < lo) first = i + 1;
        for (std::size_t i = first; i < p.size(); ++i) {
            EXPECT_GE(p[i], lo - 0.01);
            EXPECT_LE(p[i], hi + 5);
            if (i > first) {
                EXPECT_GE(p[i], p[i - 1]);
            }
        }
        if (reaches_top) {
            EXPECT_NEAR(p.back(), hi, 5);
        }
    }

    // The video packets of a file, in presentation order.
    struct Packet {
        double time = 0;
        double duration = 0;
        std::size_t bytes = 0;
    };
    static std::vector<Packet> video_packets(const std::string& file) {
        const auto out = run_program(bundled_ffprobe(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                         "packet=pts_time,duration_time,size", "-of", "csv=p=0", file});
        EXPECT_EQ(out.exit_code, 0) << file;
        std::vector<Packet> packets;
        for (auto line : text::split_lines(out.out)) {
            if (line.empty()) continue;
            // pts_time, duration_time, size
            const std::string row(line);
            const auto a = row.find(','), b = row.find(',', a + 1);
            EXPECT_NE(b, std::string::npos) << row;
            if (b == std::string::npos) continue;
            packets.push_back({std::stod(row.substr(0, a)), std::stod(row.substr(a + 1, b - a - 1)),
                               static_cast<std::size_t>(std::stoul(row.substr(b + 1)))});
        }
        std::sort(packets.begin(), packets.end(), [](const Packet& x, const Packet& y) { return x.time < y.time; });
        return packets;
    }

    // The log lines of the run, in order.
    std::vector<std::string> logs() const {
        Strings out;
        for (const auto& p : payloads(*shell_, "conversion://log")) out.push_back(Json::parse(p));
        return out;
    }

    static TempDir* media_;
    static inline std::optional<std::string> saved_tmpdir_;
    TempDir out_;
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

TempDir* RealConversion::media_ = nullptr;

}  // namespace

TEST_F(RealConversion, OnePassMp4WithAutomaticHardware) {
    auto r = request("short.mp4", "out.mp4");
    r.hw = "auto";  // the listed NVENC and Quick Sync encoders do not work here
    ASSERT_TRUE(start(r));
    EXPECT_EQ(finish(), "done:Conversione completata");
    expect_rising_to_100(percents());
    EXPECT_TRUE(worker_logs().empty());
    EXPECT_EQ(probe(r.output_path, "stream=codec_name"), "h264\naac\n");
}

TEST_F(RealConversion, TwoPasses) {
    // Every encoder that runs two passes: pass 1 leaves its statistics under
    // the job's prefix, and pass 2 reads them.
    struct Case {
        const char* input;
        const char* output;
        const char* vcodec;
        const char* acodec;
        const char* codecs;
        bool first_pass_reports_time;
    } cases[] = {
        // The first passes of libvpx and libaom write no frames, so ffmpeg
        // reports no time for them and pass 1 stays at 0.
        {"short.mp4", "out.webm", "auto", "opus", "vp9\nopus\n", false},
        {"short.mp4", "out.mp4", "auto", "mp3", "h264\nmp3\n", true},
        {"short.mp4", "hevc.mkv", "hevc", "copy", "hevc\naac\n", true},
        {"tiny.mp4", "av1.mkv", "av1", "aac", "av1\naac\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        renew();
        const auto since = platform::unix_time_nanos();
        auto r = request(c.input, c.output);
        r.vcodec = c.vcodec;
        r.acodec = c.acodec;
        r.pass_count = 2;
        r.video_bitrate_kbps = 300;
        ASSERT_TRUE(start(r));
        EXPECT_EQ(finish(), "done:Conversione completata");
        EXPECT_EQ(worker_logs(), (Strings{"Pass 1/2", "Pass 2/2"}));
        // Pass 1's events come before "Pass 2/2", in 0..50; pass 2's in 50..100.
        std::vector<double> first, second;
        bool in_second = false;
        for (const auto& e : shell_->events()) {
            if (e.name == "conversion://log" && Json::parse(e.payload) == "Pass 2/2") in_second = true;
            if (e.name == "conversion://progress")
                (in_second ? second : first).push_back(Json::parse(e.payload)["percent"].get<double>());
        }
        expect_rising_to_100(first, 0, 50, c.first_pass_reports_time);
        expect_rising_to_100(second, 50, 100);
        EXPECT_EQ(probe(r.output_path, "stream=codec_name"), c.codecs);

        // The first pass wrote its statistics under a fresh prefix in a
        // folder of the job's own in the temporary folder, and nothing named
        // NUL.
        bool found = false;
        std::vector<std::string> dirs;
        for (const auto& name : platform::list_directory(temp_folder().value()))
            if (name.rfind("qoro_passlog.", 0) == 0) dirs.push_back(platform::join_path(temp_folder().value(), name));
        for (const auto& dir : dirs) {
            for (const auto& name : platform::list_directory(dir)) {
                if (name.rfind("qoro_passlog_", 0) != 0 || name.size() < 19) continue;
                const auto dash = name.find('-');
                if (dash == std::string::npos || name.substr(dash) != "-0.log") continue;
                const std::string digits = name.substr(13, dash - 13);
                platform::u128 n = 0;
                for (char ch : digits) n = n * 10 + static_cast<unsigned>(ch - '0');
                if (n >= since && platform::file_size(platform::join_path(dir, name)).value_or(0) > 0)
                    found = true;
            }
        }
        EXPECT_TRUE(found);
        EXPECT_FALSE(platform::is_regular_file("NUL"));
        if (std::string(c.vcodec) == "hevc") {
            // x265 says which way its statistics went: written in pass 1,
            // read in pass 2.
            std::string pass1_tools, pass2_tools;
            bool in_pass_two = false;
            for (const auto& line : logs()) {
                if (line == "Pass 2/2") in_pass_two = true;
                if (line.find("x265 [info]: tools:") != std::string::npos) (in_pass_two ? pass2_tools : pass1_tools) = line;
            }
            EXPECT_NE(pass1_tools.find("stats-write"), std::string::npos) << pass1_tools;
            EXPECT_NE(pass2_tools.find("stats-read"), std::string::npos) << pass2_tools;
        }
    }
}

TEST_F(RealConversion, TrimmedClip) {
    auto r = request("short.mp4", "clip.mp4");
    r.trim_start_seconds = 0.5;
    r.trim_end_seconds = 2.0;
    ASSERT_TRUE(start(r));
    EXPECT_EQ(finish(), "done:Conversione completata");
    expect_rising_to_100(percents());
    const double d = std::stod(probe(r.output_path, "format=duration"));
    EXPECT_NEAR(d, 1.5, 0.1);
}

TEST_F(RealConversion, CopyAudioToMkv) {
    auto r = request("short.mp4", "out.mkv");
    r.vcodec = "hevc";
    r.acodec = "copy";
    r.audio_bitrate_kbps = 64;  // not used with copy
    ASSERT_TRUE(start(r));
    EXPECT_EQ(finish(), "done:Conversione completata");
    expect_rising_to_100(percents());
    EXPECT_EQ(probe(r.output_path, "stream=codec_name"), "hevc\naac\n");
}

TEST_F(RealConversion, CancelWhileAPassRuns) {
    for (const bool two_pass : {true, false}) {
        renew();
        auto r = request("long.mp4", two_pass ? "long.webm" : "long.mp4");
        r.vcodec = two_pass ? "vp9" : "hevc";
        if (two_pass) {
            r.pass_count = 2;
            r.video_bitrate_kbps = 300;
        }
        ASSERT_TRUE(start(r));
        ASSERT_TRUE(shell_->wait_for("conversion://progress", 1, std::chrono::seconds(120)));
        const int pid = registered_pid(*shell_->state());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(cancel_conversion(*shell_->state()));
        EXPECT_FALSE(process_alive(pid));
        EXPECT_EQ(finish(), "error:" + std::string(kCancelledText));
        EXPECT_EQ(worker_logs(), two_pass ? Strings{"Pass 1/2"} : Strings{});
        EXPECT_EQ(registered_pid(*shell_->state()), -1);
    }
}

// An output that reaches the input under another name is refused before the
// job is built: nothing runs, no event comes, and the input keeps every byte.
// Another file in the linked folder still converts.
TEST_F(RealConversion, OutputThatIsTheInputUnderAnotherName) {
    namespace fs = std::filesystem;
    TempDir home;
    const std::string videos = home.mkdirs("Video");
    const std::string input = platform::join_path(videos, "in.mp4");
    fs::copy_file(clip("short.mp4"), input);
    fs::create_directory_symlink(videos, home.file("linked"));
    fs::create_hard_link(input, platform::join_path(videos, "hard.mp4"));
    fs::create_symlink("in.mp4", platform::join_path(videos, "alias.mp4"));
    const std::string bytes = read_file(input);
    ASSERT_GT(bytes.size(), 1000u);

    const std::string same(kSameFileText);
    struct Case {
        const char* name;
        std::string input, output;
        std::optional<std::uint8_t> passes;
        std::string error;
    } cases[] = {
        {"the same text", input, input, {}, same},
        {"through a linked folder", input, home.file("linked/in.mp4"), {}, same},
        {"the input through the linked folder", home.file("linked/in.mp4"), input, {}, same},
        {"a dot segment", input, videos + "/./in.mp4", {}, same},
        {"a hard link", input, platform::join_path(videos, "hard.mp4"), {}, same},
        {"a link to the file", input, platform::join_path(videos, "alias.mp4"), {}, same},
        // The earlier refusals come first.
        {"two passes without a bitrate", input, home.file("linked/in.mp4"), 2,
         "Per 2 pass è necessario impostare un bitrate video"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        auto r = request("short.mp4", "unused.mp4");
        r.input_path = c.input;
        r.output_path = c.output;
        r.pass_count = c.passes;
        auto started = start(r);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_TRUE(shell_->events().empty());
        EXPECT_EQ(registered_pid(*shell_->state()), -1);
        EXPECT_FALSE(job_active(*shell_->state()));
        EXPECT_TRUE(read_file(input) == bytes);
    }

    renew();
    auto r = request("short.mp4", "unused.mp4");
    r.input_path = input;
    r.output_path = home.file("linked/other.mp4");
    ASSERT_TRUE(start(r));
    EXPECT_EQ(finish(), "done:Conversione completata");
    EXPECT_EQ(probe(platform::join_path(videos, "other.mp4"), "stream=codec_name"), "h264\naac\n");
    EXPECT_TRUE(read_file(input) == bytes);
}

// The window asked for, with audio copied or re-encoded, in every container:
// the seek before "-i" lands on the key frame before the start, and nothing
// before the start may reach the file.
TEST_F(RealConversion, TrimmedWindowsHoldWhatWasAsked) {
    struct Case {
        const char* input;
        const char* output;
        const char* acodec;
        double start;
        std::optional<double> end;
        double length;
        const char* codecs;
    } cases[] = {
        {"long.mp4", "copy.mkv", "copy", 15, 20, 5, "h264\naac\n"},
        {"long.mp4", "copy.mp4", "copy", 15, 20, 5, "h264\naac\n"},
        {"long.mp4", "copy.mov", "copy", 15, 20, 5, "h264\naac\n"},
        {"vp9.webm", "copy.webm", "copy", 1.5, 3, 1.5, "vp9\nopus\n"},
        {"long.mp4", "aac.mkv", "aac", 15, 20, 5, "h264\naac\n"},
        {"long.mp4", "tail.mkv", "copy", 55, std::nullopt, 5, "h264\naac\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        renew();
        auto r = request(c.input, c.output);
        r.acodec = c.acodec;
        r.trim_start_seconds = c.start;
        r.trim_end_seconds = c.end;
        ASSERT_TRUE(start(r));
        ASSERT_EQ(finish(), "done:Conversione completata");
        EXPECT_EQ(probe(r.output_path, "stream=codec_name"), c.codecs);
        // Within a frame (40 ms) or an audio packet (at most 23 ms here).
        EXPECT_NEAR(std::stod(probe(r.output_path, "format=duration")), c.length, 0.05);
        const std::string starts = probe(r.output_path, "stream=start_time");
        ASSERT_EQ(text::split_lines(starts).size(), 2u) << starts;
        for (const auto& line : text::split_lines(starts)) EXPECT_NEAR(std::stod(std::string(line)), 0, 0.05);
    }
}

// ffmpeg prints a file's metadata as the file holds it, here Latin-1: the
// log goes on past that line, and a run that fails shows ffmpeg's reason.
TEST_F(RealConversion, LogGoesOnPastTextThatIsNotUtf8) {
    const std::string avi = out_.file("latin1.avi");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1", "-c:v", "mpeg4",
                            "-metadata", "title=Canzone d\xe9t\xe9", avi}));
    auto r = request("short.mp4", "out.webm");
    r.input_path = avi;
    r.vcodec = "h264";  // which WebM cannot hold
    ASSERT_TRUE(start(r));
    EXPECT_EQ(finish(), "error:ffmpeg terminato con codice: exit code: 1");
    // The forwarder's last lines may come after the end event.
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : logs())
            if (line.find("Conversion failed!") != std::string::npos) return true;
        return false;
    }));
    const auto lines = logs();
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("    title           : Canzone d\uFFFDt\uFFFD"));
    bool reason = false;
    for (const auto& line : lines)
        reason = reason || line.find("Only VP8 or VP9 or AV1 video and Vorbis or Opus audio") != std::string::npos;
    EXPECT_TRUE(reason);
}

// A trim that starts at or past the known end is refused before anything
// runs; a window inside the clip still converts.
TEST_F(RealConversion, TrimThatStartsAtOrPastTheEnd) {
    const double length = std::stod(probe(clip("short.mp4"), "format=duration"));
    ASSERT_GT(length, 2.9);
    // What the page sends with both handles at the end: its track moves in
    // steps of 0.1 s, the last one at or below the length.
    const double last_step = std::floor(length * 10) / 10;
    const std::string past(kTrimPastEndText);
    struct Case {
        const char* name;
        double start;
        std::optional<double> end;
        std::string error;  // empty: accepted
    } cases[] = {
        {"a start past the end, no end", length + 5, std::nullopt, past},
        {"both handles at the end", last_step, last_step, past},
        {"start and end at the very end", length, length, past},
        {"a start at the end and an end before it", length, 1, past},
        {"a start just inside, no end", length - 0.5, std::nullopt, ""},
        {"a start inside and an end past the end", 2, length + 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renew();
        auto r = request("short.mp4", "trim.mp4");
        r.trim_start_seconds = c.start;
        r.trim_end_seconds = c.end;
        auto started = start(r);
        if (!c.error.empty()) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), c.error);
            EXPECT_TRUE(shell_->events().empty());
            EXPECT_FALSE(job_active(*shell_->state()));
            EXPECT_FALSE(platform::is_regular_file(r.output_path));
            continue;
        }
        ASSERT_TRUE(started);
        EXPECT_EQ(finish(), "done:Conversione completata");
        EXPECT_EQ(probe(r.output_path, "stream=codec_name"), "h264\naac\n");
    }
}

namespace {

// A frame rate of the page as a number: "24000/1001" or "25".
double rate_value(const std::string& rate) {
    const auto slash = rate.find('/');
    if (slash == std::string::npos) return std::stod(rate);
    return std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
}

struct FrameRateCase {
    const char* output;  // its extension picks the container
    const char* vcodec;
    std::uint8_t passes;
    const char* framerate;  // "": the input's own 25 fps
    std::optional<double> trim_start;
    std::optional<double> trim_end;
    std::size_t frames;
};

}  // namespace

// The frames that reach the file, read from its packets: as many as the
// rate gives over the window, evenly spaced, and as long as the window;
// two passes end as one does, without either encoder's complaint of a
// first pass with other frames.
class RealFrameRates : public RealConversion {
protected:
    void expect_frames(const FrameRateCase& c) {
        SCOPED_TRACE(std::string(c.output) + " " + c.vcodec + " " + std::to_string(c.passes) + " pass, rate \"" +
                     c.framerate + "\", trim " + (c.trim_start ? std::to_string(*c.trim_start) : "-") + " to " +
                     (c.trim_end ? std::to_string(*c.trim_end) : "-"));
        renew();
        auto r = request("rates.mp4", c.output);
        r.vcodec = c.vcodec;
        if (r.container == "webm") r.acodec = "opus";
        r.pass_count = c.passes;
        r.video_bitrate_kbps = 300;
        if (*c.framerate) r.framerate = c.framerate;
        r.trim_start_seconds = c.trim_start;
        r.trim_end_seconds = c.trim_end;
        ASSERT_TRUE(start(r));
        ASSERT_EQ(finish(), "done:Conversione completata");
        EXPECT_EQ(worker_logs(), (c.passes == 2 ? Strings{"Pass 1/2", "Pass 2/2"} : Strings{}));
        // ffmpeg's closing statistics line ends each pass's report.
        EXPECT_TRUE(eventually([&] {
            const auto lines = logs();
            return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                       return l.find("muxing overhead") != std::string::npos;
                   })) == c.passes;
        }));
        for (const auto& line : logs()) {
            for (const char* complaint : {"continuing anyway", "Incomplete MB-tree", "more frames than"}) {
                EXPECT_EQ(line.find(complaint), std::string::npos) << line;
            }
        }

        const double rate = *c.framerate ? rate_value(c.framerate) : 25;
        const double window = c.trim_end.value_or(3.0) - c.trim_start.value_or(0);
        const auto frames = video_packets(r.output_path);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.size(), c.frames);
        // Matroska and WebM store times in whole milliseconds.
        double widest = 0;
        for (std::size_t i = 1; i < frames.size(); ++i)
            widest = std::max(widest, std::abs(frames[i].time - frames[i - 1].time - 1 / rate));
        EXPECT_LE(widest, 0.0015);
        const double length = frames.back().time + frames.back().duration - frames.front().time;
        EXPECT_LT(std::abs(length - window), 1 / rate) << length;
    }
};

TEST_F(RealFrameRates, OnePass) {
    const FrameRateCase cases[] = {
        {"r24.mp4", "h264", 1, "24", {}, {}, 72},
        {"r60.mkv", "h264", 1, "60", {}, {}, 180},
        {"r2997.webm", "vp9", 1, "30000/1001", {}, {}, 90},
        {"r23976.mov", "hevc", 1, "24000/1001", {}, {}, 72},
        {"r5994.webm", "vp9", 1, "60000/1001", 1.5, {}, 90},
    };
    for (const auto& c : cases) expect_frames(c);
}

TEST_F(RealFrameRates, TwoPasses) {
    const FrameRateCase cases[] = {
        {"r60.mp4", "h264", 2, "60", {}, {}, 180},
        {"r50.mp4", "h264", 2, "50", {}, {}, 150},
        {"r30.mp4", "hevc", 2, "30", {}, {}, 90},
        {"r5994.mov", "hevc", 2, "60000/1001", {}, {}, 180},
        {"r24.mkv", "hevc", 2, "24", {}, {}, 72},
        {"r60.webm", "vp9", 2, "60", {}, {}, 180},
    };
    for (const auto& c : cases) expect_frames(c);
}

// A trim whose start falls between two of the input's frames, with its own
// frame rate or the input's.
TEST_F(RealFrameRates, TwoPassesOfATrim) {
    const FrameRateCase cases[] = {
        {"t.mp4", "h264", 2, "", 1.5, 3.0, 38},
        {"t.mov", "hevc", 2, "", 0.3, 2.0, 43},
        {"t.mkv", "h264", 2, "", 1.5, 3.0, 37},
        {"t60.mp4", "h264", 2, "60", 1.5, 3.0, 90},
        {"t24.mov", "hevc", 2, "24", 0.3, 2.0, 41},
        {"t2997.mkv", "h264", 2, "30000/1001", 0.3, 2.0, 51},
    };
    for (const auto& c : cases) expect_frames(c);
}

// A constant rate holds its target once the key frame at the start and the
// encoder's buffer have passed: the bits of the video after its first
// second, over the time they span, come to between 0.75 and 1.3 times the
// target.
// Without their own arguments libvpx and libaom encode as in VBR (VP9
// spends 0.69 of the target here, AV1 1.6 times it) and SVT-AV1 does not
// start; x264 and x265 keep to the target with the common ones.
class RealConstantRate : public RealConversion {
protected:
    static double kbps_after_first_second(const std::string& file) {
        const auto packets = video_packets(file);
        EXPECT_FALSE(packets.empty()) << file;
        if (packets.empty()) return 0;
        const double end = packets.back().time + packets.back().duration;
        std::size_t bytes = 0;
        for (const auto& p : packets)
            if (p.time >= 1 - 1e-6) bytes += p.bytes;
        return static_cast<double>(bytes) * 8 / 1000 / (end - 1);
    }
    static void expect_constant(const std::string& file, double kbps) {
        const double got = kbps_after_first_second(file);
        EXPECT_GE(got, 0.75 * kbps) << file;
        EXPECT_LE(got, 1.3 * kbps) << file;
    }
    void expect_engine_constant(const char* input, const char* output, const char* vcodec, std::uint32_t kbps) {
        SCOPED_TRACE(output);
        renew();
        auto r = request(input, output);
        r.vcodec = vcodec;
        r.video_bitrate_kbps = kbps;
        r.rate_control = "cbr";
        ASSERT_TRUE(start(r));
        ASSERT_EQ(finish(), "done:Conversione completata");
        expect_constant(r.output_path, kbps);
    }
};

TEST_F(RealConstantRate, X264X265AndVp9) {
    expect_engine_constant("noise.mkv", "cbr.mp4", "h264", 100);
    expect_engine_constant("noise.mkv", "cbr-hevc.mkv", "hevc", 100);
    expect_engine_constant("noise.mkv", "cbr.webm", "vp9", 100);
}

TEST_F(RealConstantRate, LibaomAv1) { expect_engine_constant("noise32.mkv", "cbr-av1.mkv", "av1", 30); }

// The engine chooses SVT-AV1 only where libaom is not listed, as it is
// here: the job's arguments are run on ffmpeg as the worker would run them.
TEST_F(RealConstantRate, SvtAv1) {
    ConversionJob job;
    job.ffmpeg_path = bundled_ffmpeg();
    job.hw = "none";
    job.encoder = "libsvtav1";
    job.input_path = clip("noise.mkv");
    job.output_path = out_.file("cbr-svt.mkv");
    job.rate_control = "cbr";
    job.video_bitrate_kbps = 100;
    job.acodec = "aac";
    auto cmd = build_ffmpeg_command(job, false, 0, std::nullopt, job.output_path, false);
    // Only ffmpeg's errors reach the test's output.
    cmd.args.insert(cmd.args.begin(), {"-loglevel", "error"});
    ASSERT_EQ(run_program(cmd.program, cmd.args).exit_code, 0);
    expect_constant(job.output_path, 100);
}

namespace {

struct InputCase {
    const char* input;
    const char* output;  // its extension picks the container
    const char* vcodec;
    const char* acodec;
    std::uint8_t passes;
    const char* framerate;  // "": none chosen
    std::size_t frames;     // in each pass, and packets in the file
};

}  // namespace

// Inputs that are not a plain video file: the job ends done, each pass
// encodes the same frames, which are those of the file, and neither
// encoder complains of its statistics.
class RealUnusualInputs : public RealConversion {
protected:
    // ffmpeg's closing line of each pass, "frame=  76 fps=... Lsize=...":
    // the frames of the first of two passes (the null muxer's size is N/A)
    // and those of the pass that wrote the file.
    struct PassFrames {
        std::optional<std::size_t> first, last;
    };
    PassFrames pass_frames() const {
        PassFrames out;
        for (const auto& line : logs()) {
            const auto size = line.find("Lsize=");
            if (line.rfind("frame=", 0) != 0 || size == std::string::npos) continue;
            const std::size_t n = std::stoul(line.substr(6));
            (line.compare(size, 9, "Lsize=N/A") == 0 ? out.first : out.last) = n;
        }
        return out;
    }

    void expect_same_frames(const InputCase& c) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output + " " + c.vcodec + ", " + std::to_string(c.passes) +
                     " pass, rate \"" + c.framerate + "\"");
        renew();
        auto r = request(c.input, c.output);
        r.vcodec = c.vcodec;
        r.acodec = c.acodec;
        r.pass_count = c.passes;
        r.video_bitrate_kbps = 300;
        if (*c.framerate) r.framerate = c.framerate;
        ASSERT_TRUE(start(r));
        ASSERT_EQ(finish(), "done:Conversione completata");
        EXPECT_EQ(worker_logs(), (c.passes == 2 ? Strings{"Pass 1/2", "Pass 2/2"} : Strings{}));
        EXPECT_TRUE(eventually([&] {
            const auto lines = logs();
            return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                       return l.find("muxing overhead") != std::string::npos;
                   })) == c.passes;
        }));
        for (const auto& line : logs()) {
            for (const char* complaint :
                 {"more frames than", "Incomplete", "can't open stats", "continuing anyway", "Error"}) {
                EXPECT_EQ(line.find(complaint), std::string::npos) << line;
            }
        }
        const auto frames = pass_frames();
        EXPECT_EQ(frames.last, c.frames);
        if (c.passes == 2) {
            EXPECT_EQ(frames.first, c.frames);
        } else {
            EXPECT_FALSE(frames.first);
        }
        EXPECT_EQ(video_packet_count(r.output_path), c.frames);
    }

    // A lone picture's packet may have no duration, which video_packets
    // would not read.
    static std::size_t video_packet_count(const std::string& file) {
        const auto out = run_program(bundled_ffprobe(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                         "packet=pts", "-of", "csv=p=0", file});
        EXPECT_EQ(out.exit_code, 0) << file;
        std::size_t n = 0;
        for (auto line : text::split_lines(out.out)) n += !line.empty();
        return n;
    }

    static std::string picture_size(const std::string& file) {
        return run_program(bundled_ffprobe(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                               "stream=width,height", "-of", "csv=p=0", file})
            .out;
    }
};

// The cover of an MP3 or M4A is one picture that ffmpeg gives no length:
// it stays one frame, with or without a chosen rate, in one pass or two.
// (Two passes without a rate are refused by x264 and x265 themselves,
// which take the picture's 1/90000 s clock for its rate.)
TEST_F(RealUnusualInputs, CoverPictureInOnePass) {
    const InputCase cases[] = {
        {"cover.mp3", "c.mkv", "h264", "aac", 1, "", 1},
        {"cover.mp3", "c25.mkv", "h264", "aac", 1, "25", 1},
        {"cover.m4a", "c25.webm", "vp9", "opus", 1, "25", 1},
        {"cover.m4a", "c2997.mkv", "hevc", "copy", 1, "30000/1001", 1},
    };
    for (const auto& c : cases) {
        expect_same_frames(c);
        EXPECT_EQ(picture_size(out_.file(c.output)), "160,120\n") << c.output;
    }
}

TEST_F(RealUnusualInputs, CoverPictureInTwoPasses) {
    const InputCase cases[] = {
        {"cover.mp3", "c25-2.webm", "vp9", "opus", 2, "25", 1},
        {"cover.m4a", "c24-2.mkv", "h264", "aac", 2, "24", 1},
        {"cover.mp3", "c50-2.mkv", "hevc", "mp3", 2, "50", 1},
    };
    for (const auto& c : cases) {
        expect_same_frames(c);
        EXPECT_EQ(picture_size(out_.file(c.output)), "160,120\n") << c.output;
    }
}

// MPEG-TS whose sound starts before its picture, or whose times start
// again in the middle: a constant rate gets a frame at 0 from the sound's
// start, and the second recording's frames follow the first one's.
TEST_F(RealUnusualInputs, TwoPassesFromMpegTsThatStartsLate) {
    const InputCase cases[] = {
        {"offset.ts", "o.mp4", "h264", "aac", 2, "", 76},
        {"offset.ts", "o-hevc.mp4", "hevc", "aac", 2, "", 76},
        {"offset.ts", "o.mov", "h264", "copy", 2, "", 76},
        {"offset.ts", "o1.mp4", "h264", "aac", 1, "", 76},
    };
    for (const auto& c : cases) expect_same_frames(c);
}

TEST_F(RealUnusualInputs, TwoPassesFromRecordedMpegTs) {
    const InputCase cases[] = {
        {"recorded.ts", "r.mp4", "h264", "aac", 2, "", 151},
        {"recorded.ts", "r.mkv", "hevc", "copy", 2, "", 150},
    };
    for (const auto& c : cases) expect_same_frames(c);
}

TEST_F(RealUnusualInputs, TwoPassesFromJoinedMpegTs) {
    const InputCase cases[] = {
        {"joined.ts", "j30.mkv", "hevc", "aac", 2, "30", 181},
        {"joined.ts", "j30.mp4", "h264", "copy", 2, "30", 181},
        {"joined.ts", "j.webm", "vp9", "opus", 2, "", 150},
        {"joined.ts", "j30-1.mkv", "hevc", "aac", 1, "30", 181},
    };
    for (const auto& c : cases) expect_same_frames(c);
}
