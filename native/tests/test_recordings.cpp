// Trims and preview frames of recordings that carry no index: MPEG transport
// streams (.ts, .m2ts) and program streams (.mpg, .vob) with H.264, HEVC and
// MPEG-2 in them, and raw video streams. Each output is judged by its
// frames against a full decode of its source: every picture carries its
// frame number in bars, every second of sound starts with a beep.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "conversion_fake.hpp"
#include "engine/background.hpp"
#include "engine/conversion.hpp"
#include "engine/media.hpp"
#include "engine/text.hpp"
#include "platform/platform.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

constexpr double kRate = 25;
constexpr double kFrame = 1 / kRate;
constexpr double kLength = 12;  // seconds of every source
constexpr int kBars = 10;

// Frame N shows N in ten bars across the picture, bar i bright when bit i
// is set; the sound beeps for the first tenth of every second.
const std::string kPicture = "nullsrc=s=160x16:r=25:d=12,format=gray,geq=lum='255*mod(floor(N/pow(2\\,floor(X*" +
                             std::to_string(kBars) + "/W)))\\,2)'";
constexpr const char* kSound = "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t\\,1)\\,0.1)':d=12:s=48000";

struct Frame {
    int number = -1;
    int clarity = 0;  // how far the faintest bar is from the middle grey
    double time = 0;
};

// Runs a program with its error output in a file; the standard output.
RunResult run_logged(const std::string& program, std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), {"-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", log, program});
    return run_program("/bin/sh", args);
}

// Every picture that ffmpeg gives for these input arguments, in order, with
// its number and its time ("-copyts": the file's own timestamps).
std::vector<Frame> decode(const std::string& dir, std::vector<std::string> input_args) {
    const std::string log = dir + "/showinfo.log";
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "info"};
    args.insert(args.end(), input_args.begin(), input_args.end());
    for (const char* a : {"-map", "0:v:0", "-vf", "showinfo,scale=10:1:flags=area,format=gray", "-fps_mode",
                          "passthrough", "-f", "rawvideo", "-"})
        args.emplace_back(a);
    const auto r = run_logged(bundled_ffmpeg(), args, log);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<double> times;
    const std::string info = read_file(log);
    for (auto line : text::split_lines(info)) {
        const auto at = line.find("pts_time:");
        if (line.find("Parsed_showinfo") == std::string_view::npos || at == std::string_view::npos) continue;
        times.push_back(std::strtod(std::string(line.substr(at + 9)).c_str(), nullptr));
    }
    std::vector<Frame> frames;
    for (std::size_t at = 0; at + kBars <= r.out.size(); at += kBars) {
        Frame f;
        f.number = 0;
        f.clarity = 255;
        for (int bit = 0; bit < kBars; ++bit) {
            const int v = static_cast<unsigned char>(r.out[at + bit]);
            if (v > 127) f.number |= 1 << bit;
            f.clarity = std::min(f.clarity, std::abs(v - 127));
        }
        frames.push_back(f);
    }
    EXPECT_EQ(times.size(), frames.size());
    for (std::size_t i = 0; i < frames.size() && i < times.size(); ++i) frames[i].time = times[i];
    return frames;
}

std::optional<double> start_time(const std::string& file) {
    const auto r = run_program(bundled_ffprobe(), {"-v", "error", "-show_entries", "format=start_time", "-of",
                                                   "default=noprint_wrappers=1:nokey=1", file});
    return text::parse_float(text::trim(r.out));
}

// The times at which the sound's beeps begin: where it rises above a
// fifth of full scale after at least 50 ms below it (a sound cut inside a
// beep does not begin with one).
std::vector<double> beeps(const std::string& file) {
    constexpr int kHz = 8000;
    const auto r = run_program(bundled_ffmpeg(), {"-v", "error", "-nostdin", "-i", file, "-map", "0:a:0", "-ac", "1",
                                                  "-ar", std::to_string(kHz), "-f", "s16le", "-"});
    const auto audio_start = run_program(bundled_ffprobe(), {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                                             "stream=start_time", "-of",
                                                             "default=noprint_wrappers=1:nokey=1", file});
    // A transport stream lists its streams once more under its program.
    const auto lines = text::split_lines(audio_start.out);
    const double at = lines.empty() ? 0 : text::parse_float(text::trim(lines.front())).value_or(0);
    std::vector<double> out;
    int quiet = 0;  // a sound that starts in a beep starts with none
    for (std::size_t i = 0; i + 1 < r.out.size(); i += 2) {
        const int v = static_cast<std::int16_t>(static_cast<unsigned char>(r.out[i]) |
                                                static_cast<unsigned char>(r.out[i + 1]) << 8);
        if (std::abs(v) > 32768 / 5) {
            if (quiet >= kHz / 20) out.push_back(at + static_cast<double>(i / 2) / kHz);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

std::string probe(const std::string& file, const std::string& entries) {
    return run_program(bundled_ffprobe(), {"-v", "error", "-show_entries", entries, "-of",
                                           "default=noprint_wrappers=1:nokey=1", file})
        .out;
}

// A source, made on first use: its file and what a full decode of it shows.
struct Source {
    std::string path;
    std::vector<Frame> frames;  // times on the file's clock: zero at its start
    double video_start = 0;     // frame 0, on that clock
    std::optional<double> audio_start;
};

class Recordings : public testing::Test {
protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
        ::setenv("TMPDIR", media_->mkdirs("tmp").c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        delete media_;
        media_ = nullptr;
        sources_.clear();
    }
    void SetUp() override { shell_->resource = build_dir() + "/resources"; }
    void TearDown() override { EXPECT_TRUE(background::wait_idle(std::chrono::seconds(60))); }

    static const Source& source(const std::string& name) {
        if (auto it = sources_.find(name); it != sources_.end()) return it->second;
        Source s;
        s.path = media_->file(name);
        const std::vector<std::string> x264{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "3",
                                            "-sc_threshold", "0"};
        std::vector<std::string> args{"-f", "lavfi", "-i", kPicture};
        const bool raw = name.rfind("raw", 0) == 0;
        if (!raw) args.insert(args.end(), {"-f", "lavfi", "-i", kSound});
        const auto add = [&](std::vector<std::string> more) { args.insert(args.end(), more.begin(), more.end()); };
        if (name == "recorder.ts" || name == "camcorder.m2ts") {
            // As recorders write them: a key frame every 2 s, timestamps
            // from an hour on.
            add(x264);
            add({"-g", "50", "-keyint_min", "50", "-c:a", "aac", "-output_ts_offset", "3600"});
            if (name == "camcorder.m2ts") add({"-mpegts_m2ts_mode", "1"});
        } else if (name == "hevc.ts") {
            add({"-c:v", "libx265", "-preset", "fast", "-x265-params",
                 "keyint=125:min-keyint=125:scenecut=0:bframes=4:log-level=error", "-c:a", "aac"});
        } else if (name == "one-key.ts") {
            add(x264);
            add({"-g", "1000", "-c:a", "aac"});
        } else if (name == "broadcast.ts") {
            // MPEG-2 as broadcasts carry it.
            add({"-c:v", "mpeg2video", "-bf", "2", "-q:v", "4", "-g", "12", "-c:a", "mp2"});
        } else if (name == "dvd.mpg" || name == "dvd.vob") {
            // MPEG-2 with B-frames: ffmpeg's program stream gives a third of
            // its pictures no timestamp of their own; DVDs have a group of
            // pictures every 15 frames.
            add({"-c:v", "mpeg2video", "-bf", "2", "-q:v", "4", "-g", name == "dvd.vob" ? "15" : "50", "-c:a", "mp2",
                 "-f", name == "dvd.vob" ? "vob" : "mpeg"});
        } else if (name == "raw.h264") {
            add(x264);
            add({"-g", "50"});
        } else if (name == "raw.hevc") {
            add({"-c:v", "libx265", "-preset", "fast", "-x265-params", "keyint=50:min-keyint=50:log-level=error"});
        } else if (name == "indexed.mp4" || name == "indexed.mkv" || name == "indexed.mov") {
            add(x264);
            add({"-g", "50", "-c:a", "aac"});
        }
        args.push_back(s.path);
        EXPECT_TRUE(run_ffmpeg(args)) << name;
        const auto start = start_time(s.path);
        s.frames = decode(media_->path(), start ? std::vector<std::string>{"-copyts", "-i", s.path}
                                                : std::vector<std::string>{"-i", s.path});
        for (auto& f : s.frames) f.time -= start.value_or(0);
        EXPECT_EQ(s.frames.size(), static_cast<std::size_t>(kLength * kRate)) << name;
        for (std::size_t i = 0; i < s.frames.size(); ++i) EXPECT_EQ(s.frames[i].number, static_cast<int>(i)) << name;
        if (!s.frames.empty()) s.video_start = s.frames.front().time;
        if (!raw) {
            const auto b = beeps(s.path);
            if (!b.empty()) s.audio_start = b.front() - start.value_or(0);
        }
        return sources_.emplace(name, std::move(s)).first->second;
    }

    // The frames of the source from time `at` on, for `length` seconds.
    static std::vector<Frame> window(const Source& s, double at, double length) {
        std::vector<Frame> out;
        for (const auto& f : s.frames)
            if (f.time >= at - 1e-6 && f.time < at + length - 1e-6) out.push_back(f);
        return out;
    }

    Expected<void> start(ConvertRequest r) { return start_conversion(shell_, *shell_->state(), std::move(r)); }
    std::string finish() { return end_of_job(*shell_); }
    void renew() {
        shell_ = std::make_shared<RecordingShell>();
        SetUp();
    }

    static TempDir* media_;
    static inline std::optional<std::string> saved_tmpdir_;
    static inline std::map<std::string, Source> sources_;
    TempDir out_;
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

TempDir* Recordings::media_ = nullptr;

struct Trim {
    const char* input;
    double start;
    std::optional<double> length;  // none: to the end
    const char* output;
    const char* vcodec;
    const char* acodec;
    std::uint8_t passes;
    const char* rate;  // "": the source's own
};

class RecordingTrims : public Recordings {
protected:
    void expect_trim(const Trim& c) {
        SCOPED_TRACE(std::string(c.input) + " from " + std::to_string(c.start) + " to " + c.output + " " + c.vcodec +
                     " " + c.acodec + " " + std::to_string(c.passes) + " pass, rate \"" + c.rate + "\"");
        renew();
        const Source& src = source(c.input);
        ASSERT_FALSE(src.frames.empty());
        ConvertRequest r;
        r.input_path = src.path;
        r.output_path = out_.file(c.output);
        r.container = std::string(c.output).substr(std::string(c.output).rfind('.') + 1);
        r.hw = "none";
        r.vcodec = c.vcodec;
        r.acodec = c.acodec;
        r.pass_count = c.passes;
        r.video_bitrate_kbps = 300;
        if (*c.rate) r.framerate = c.rate;
        r.trim_start_seconds = c.start;
        if (c.length) r.trim_end_seconds = c.start + *c.length;
        ASSERT_TRUE(start(r));
        ASSERT_EQ(finish(), "done:Conversione completata");

        // The progress counts the window, to its end.
        std::vector<double> percents;
        for (const auto& p : payloads(*shell_, "conversion://progress"))
            percents.push_back(Json::parse(p)["percent"].get<double>());
        ASSERT_FALSE(percents.empty());
        EXPECT_NEAR(percents.back(), 100, 5);
        EXPECT_LE(*std::max_element(percents.begin(), percents.end()), 105);

        const double length = c.length.value_or(kLength - c.start);
        const auto wanted = window(src, c.start, length);
        ASSERT_FALSE(wanted.empty());
        const auto got = decode(out_.path(), {"-copyts", "-i", r.output_path});
        ASSERT_FALSE(got.empty());
        // Every picture is one of the source's, whole.
        for (const auto& f : got) ASSERT_GT(f.clarity, 64) << "a picture that is none of the source's";
        // It starts on the source's frame at the trim's start, there.
        EXPECT_EQ(got.front().number, wanted.front().number);
        const double first_frame = *c.rate ? 0 : wanted.front().time - c.start;
        EXPECT_NEAR(got.front().time, first_frame, kFrame);
        if (!*c.rate) {
            // The source's frames follow one another, none repeated or left
            // out; the last one may fall to the end of the window.
            for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i].number, got[i - 1].number + 1) << i;
            EXPECT_GE(got.size() + 1, wanted.size());
            EXPECT_LE(got.size(), wanted.size());
        } else {
            // At another rate each frame shows the source's frame of its
            // time.
            const double rate = std::string(c.rate) == "30" ? 30 : std::string(c.rate) == "24" ? 24 : 0;
            ASSERT_GT(rate, 0);
            EXPECT_NEAR(static_cast<double>(got.size()), length * rate, 1.01);
            // The fps filter puts a frame in the slot nearest its time; a
            // slot shows the last frame put in it or before.
            for (std::size_t i = 0; i < got.size(); ++i) {
                const double slot_end = c.start + (static_cast<double>(i) + 0.5) / rate;
                int shown = wanted.front().number;
                for (const auto& f : wanted)
                    if (f.time < slot_end) shown = std::max(shown, f.number);
                ASSERT_NEAR(got[i].number, shown, 1) << i;
            }
        }
        // As long as the window.
        const double duration = std::stod(probe(r.output_path, "format=duration"));
        EXPECT_NEAR(duration, length, kFrame + 0.03);
        // Sound and picture together: each beep where the source has it,
        // within a frame of the picture's clock (but one that the window
        // cuts, or that begins too soon after its start to be told).
        if (!src.audio_start) {
            EXPECT_EQ(probe(r.output_path, "stream=codec_type"), "video\n");
            return;
        }
        const auto sound = beeps(r.output_path);
        std::vector<double> want_beeps;
        for (double b = *src.audio_start; b < c.start + length - 0.05; b += 1)
            if (b >= c.start + 0.06) want_beeps.push_back(b - c.start);
        ASSERT_EQ(sound.size(), want_beeps.size());
        for (std::size_t i = 0; i < sound.size(); ++i) EXPECT_NEAR(sound[i], want_beeps[i], kFrame) << "beep " << i;
    }
};

}  // namespace

// One pass: copied and encoded sound, every container, each kind of input.
TEST_F(RecordingTrims, OnePass) {
    const Trim cases[] = {
        {"recorder.ts", 2.3, 4, "ts.mp4", "h264", "copy", 1, ""},
        {"recorder.ts", 6.1, 4, "ts.mkv", "h264", "copy", 1, ""},
        {"recorder.ts", 7.0, 3, "ts.webm", "vp9", "opus", 1, ""},
        {"camcorder.m2ts", 5.5, 4, "m2ts.mkv", "hevc", "copy", 1, ""},
        {"camcorder.m2ts", 5.5, 4, "m2ts30.mp4", "h264", "aac", 1, "30"},
        {"hevc.ts", 7.0, 3, "hevc.mkv", "h264", "aac", 1, ""},
        {"one-key.ts", 5.0, 4, "one-key.mkv", "h264", "copy", 1, ""},
        {"dvd.mpg", 3.0, 4, "mpg.mkv", "h264", "copy", 1, ""},
        {"dvd.vob", 6.6, 3, "vob24.mkv", "h264", "aac", 1, "24"},
        {"broadcast.ts", 4.7, 3, "broadcast.mp4", "h264", "copy", 1, ""},
    };
    for (const auto& c : cases) expect_trim(c);
}

TEST_F(RecordingTrims, TwoPasses) {
    const Trim cases[] = {
        {"recorder.ts", 2.3, 4, "ts2.mp4", "h264", "aac", 2, ""},
        {"hevc.ts", 8.3, 3, "hevc2.mp4", "hevc", "copy", 2, ""},
        {"one-key.ts", 9.1, std::nullopt, "one-key2.mp4", "h264", "aac", 2, ""},
        {"dvd.mpg", 7.1, 4, "mpg2.mp4", "h264", "aac", 2, ""},
        {"dvd.vob", 1.5, 4, "vob2.mkv", "hevc", "copy", 2, "30"},
    };
    for (const auto& c : cases) expect_trim(c);
}

// Streams without timestamps, read from their start.
TEST_F(RecordingTrims, RawVideoStreams) {
    const Trim cases[] = {
        {"raw.h264", 6.1, 4, "raw.mkv", "h264", "aac", 1, ""},
        {"raw.hevc", 2.3, 4, "rawhevc.mp4", "hevc", "aac", 2, ""},
    };
    for (const auto& c : cases) expect_trim(c);
}

namespace {

class RecordingFrames : public Recordings {
protected:
    // The preview frame at each time: the source's frame at or after it,
    // or its last frame at or past the end; always a whole picture.
    void expect_frames(const std::string& input) {
        const Source& src = source(input);
        ASSERT_FALSE(src.frames.empty());
        for (const double at : {0.0, 0.5, 3.0, 5.5, 7.5, 11.0, 11.5, 12.0, 30.0}) {
            SCOPED_TRACE(input + " at " + std::to_string(at));
            const std::string tmp = media_->mkdirs("frames/" + input + "/" + std::to_string(at));
            ::setenv("TMPDIR", tmp.c_str(), 1);
            auto r = trim_snapshot(shell_, *shell_->state(), src.path, at);
            ::setenv("TMPDIR", media_->file("tmp").c_str(), 1);
            ASSERT_TRUE(r.ok()) << r.error();
            int want = src.frames.back().number;
            for (const auto& f : src.frames) {
                if (f.time >= at - 1e-6) {
                    want = f.number;
                    break;
                }
            }
            const auto shown = decode(tmp, {"-i", *r});
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_GT(shown.front().clarity, 64) << "a picture that is none of the source's";
            EXPECT_EQ(shown.front().number, want);
        }
    }
};

}  // namespace

TEST_F(RecordingFrames, TransportStreams) {
    for (const char* input : {"recorder.ts", "camcorder.m2ts", "hevc.ts", "one-key.ts", "broadcast.ts"})
        expect_frames(input);
}

TEST_F(RecordingFrames, ProgramAndRawStreams) {
    for (const char* input : {"dvd.mpg", "dvd.vob", "raw.h264", "raw.hevc"}) expect_frames(input);
}

namespace {

// A resource folder whose ffmpeg and ffprobe note each run's arguments, one
// a line and "----" after each run, then run the bundled tools.
class LoggedTools {
public:
    LoggedTools() {
        const std::string res = dir_.mkdirs("res/ffmpeg");
        for (const auto& [name, real] : {std::pair{"ffmpeg", bundled_ffmpeg()}, {"ffprobe", bundled_ffprobe()}})
            write_script(res + "/" + name, "D='" + dir_.path() + "'\n" + std::string(kShAppend) +
                                               "{ echo " + name + "; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                                               "printf -- '----\\n'; } | append \"$D/runs\"\nexec '" + real + "' \"$@\"\n");
    }
    std::string resource() const { return dir_.file("res"); }
    // Every run since the last call: the tool's name, then its arguments.
    std::vector<std::vector<std::string>> take_runs() {
        std::vector<std::vector<std::string>> runs(1);
        const std::string path = dir_.file("runs");
        if (!platform::is_regular_file(path)) return {};
        const std::string text = read_file(path);
        for (auto line : text::split_lines(text)) {
            if (line == "----") runs.emplace_back();
            else runs.back().emplace_back(line);
        }
        runs.pop_back();
        std::filesystem::remove(path);
        return runs;
    }

private:
    TempDir dir_;
};

bool has(const std::vector<std::string>& run, const std::vector<std::string>& part) {
    return std::search(run.begin(), run.end(), part.begin(), part.end()) != run.end();
}

}  // namespace

// Files with an index keep ffmpeg's own seek before "-i", and their frames
// its single run, with no listing of packets; a transport stream is read on
// its own clock after one.
TEST_F(RecordingTrims, IndexedFilesKeepFfmpegsOwnSeek) {
    LoggedTools tools;
    for (const char* input : {"indexed.mp4", "indexed.mkv", "indexed.mov", "recorder.ts"}) {
        SCOPED_TRACE(input);
        const bool indexed = std::string(input) != "recorder.ts";
        renew();
        shell_->resource = tools.resource();
        const Source& src = source(input);
        (void)tools.take_runs();

        ConvertRequest r;
        r.input_path = src.path;
        r.output_path = out_.file(std::string(input) + ".mkv");
        r.container = "mkv";
        r.hw = "none";
        r.vcodec = "h264";
        r.acodec = "aac";
        r.trim_start_seconds = 9.3;
        r.trim_end_seconds = 11.3;
        ASSERT_TRUE(start(r));
        ASSERT_EQ(finish(), "done:Conversione completata");
        bool listed = false;
        std::vector<std::string> conversion;
        for (const auto& run : tools.take_runs()) {
            listed = listed || (run.front() == "ffprobe" && has(run, {"-read_intervals"}));
            if (run.front() == "ffmpeg" && has(run, {"-progress", "pipe:1"})) conversion = run;
        }
        ASSERT_FALSE(conversion.empty());
        EXPECT_EQ(listed, !indexed);
        EXPECT_EQ(has(conversion, {"-ss", "9.300", "-i", src.path}), indexed);
        EXPECT_EQ(has(conversion, {"-copyts"}), !indexed);
        if (!indexed) {
            // From just before the key frame of 8 s, not from the start.
            const auto ss = std::find(conversion.begin(), conversion.end(), "-ss");
            ASSERT_NE(ss, conversion.end());
            ASSERT_LE(std::distance(ss, std::find(conversion.begin(), conversion.end(), "-i")), 4);
            const double seek = std::stod(*std::next(ss));
            EXPECT_GT(seek, 7.5);
            EXPECT_LT(seek, 8.3);
        }

        const std::string tmp = media_->mkdirs(std::string("indexed-frame/") + input);
        // No thread of the job may read the environment while it changes.
        ASSERT_TRUE(background::wait_idle(std::chrono::seconds(60)));
        ::setenv("TMPDIR", tmp.c_str(), 1);
        auto frame = trim_snapshot(shell_, *shell_->state(), src.path, 10);
        ::setenv("TMPDIR", media_->file("tmp").c_str(), 1);
        ASSERT_TRUE(frame.ok()) << frame.error();
        const auto runs = tools.take_runs();
        if (indexed) {
            ASSERT_EQ(runs.size(), 1u);
            const std::string fresh = runs[0].back();
            EXPECT_EQ(runs[0], (std::vector<std::string>{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-ss",
                                                         "10.000", "-i", src.path, "-frames:v", "1", "-vf",
                                                         "scale='min(960,iw)':-2", "-q:v", "4", fresh}));
        } else {
            EXPECT_GE(runs.size(), 2u);
        }
    }
}
