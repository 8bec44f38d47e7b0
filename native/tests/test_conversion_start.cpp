#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "conversion_fake.hpp"
#include "engine/conversion.hpp"
#include "engine/tools.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

using Args = std::vector<std::string>;
using Strings = std::vector<std::string>;

// Baseline request that the default FakeTools accepts: software h264 and aac into mp4, with the
// output inside the fake's own directory. Each test changes only the fields its rule needs.
ConvertRequest request_for(const FakeTools& fake) {
    ConvertRequest r;
    r.input_path = "in.mov";
    r.output_path = fake.file("out.mp4");
    r.container = "mp4";
    r.hw = "none";
    r.vcodec = "h264";
    r.acodec = "aac";
    return r;
}

// The shell's state is dereferenced, so the fake's shell must have a state. The request is moved
// in, so callers pass a copy they no longer need.
Expected<void> start(const FakeTools& fake, ConvertRequest r) {
    return start_conversion(fake.shell, *fake.shell->state(), std::move(r));
}

// Done and error are counted together because each accepted job ends with one of them. Within one
// FakeTools the total equals the number of finished jobs.
std::size_t ends(const RecordingShell& shell) {
    return shell.count("conversion://done") + shell.count("conversion://error");
}

// `n` is cumulative for the shell, so the second job on the same FakeTools waits for 2 and not 1.
bool wait_for_end(const RecordingShell& shell, std::size_t n = 1) {
    return eventually([&] { return ends(shell) >= n; });
}

std::string last_end(const RecordingShell& shell) {
    auto events = shell.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->name == "conversion://done" || it->name == "conversion://error")
            return it->name.substr(13) + ":" + Json::parse(it->payload).get<std::string>();
    // Empty when no end event has been emitted yet.
    return "";
}

// Counts every "-frames:v" argument across all recorded calls. The tests read this count as the
// number of hardware test encodes run so far.
std::size_t probe_calls(const FakeTools& fake) {
    std::size_t n = 0;
    for (const auto& c : fake.calls())
        for (const auto& a : c)
            if (a == "-frames:v") ++n;
    return n;
}

// Same shape as `last_end` returns for a cancelled job, so the two compare directly.
const std::string kCancelError = "error:" + std::string(kCancelledText);

// Lets a fake that waits on the FIFO go on, if it is still there to read.
// The reader may be killed at any moment, also between the open and the
// write: ENXIO at the open and EPIPE at the write (SIGPIPE is ignored in the
// test programs) both mean the process is gone.
void poke_fifo(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO for writing would block until a reader appears, which
    // never happens once the reader has been killed.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, "go\n", 3);
    ::close(fd);
}

}  // namespace

// Columns: trim start, trim end and probed duration in, then seek, clip length and progress base
// out. A start of zero, a negative start or NaN gives no seek. An end at or before the start gives
// no clip. With no end, the clip runs to the probed end only if that end lies after the start.
// Progress follows the clip when there is one, otherwise the probed duration.
TEST(ConversionStart, TrimWindow) {
    const auto none = std::nullopt;
    struct Case {
        std::optional<double> s, e, probed;
        std::optional<double> seek, clip, progress;
    } cases[] = {
        {none, none, 100, none, none, 100},
        {none, none, none, none, none, none},
        {0, none, 100, none, none, 100},
        {-5, 10, none, none, 15, 15},
        {0, 30, 100, none, 30, 30},
        {0, 0, 100, none, none, 100},
        {12.5, 40, none, 12.5, 27.5, 27.5},
        {12.5, 40, 300, 12.5, 27.5, 27.5},
        {30, none, 100, 30, 70, 70},
        {30, none, 20, 30, none, 20},
        {30, none, 30, 30, none, 30},
        {30, none, none, 30, none, none},
        {30, 30, 100, 30, none, 100},
        {30, 10, none, 30, none, none},
        {10, 25, none, 10, 15, 15},
        {std::nan(""), 10, 50, none, none, 50},
        {5, std::nan(""), 50, 5, none, 50},
        {none, none, 0, none, none, 0},
        {none, none, -4, none, none, -4},
    };
    // Worked row: start 12.5, end 40, probed 300 gives seek 12.5, clip 40 − 12.5 = 27.5, and
    // progress 27.5 rather than 300. Row {30, none, 100} gives clip 100 − 30 = 70. Row {30, none,
    // 20} gives no clip and progress 20.
    for (const auto& c : cases) {
        auto w = apply_trim(c.s, c.e, c.probed);
        // Absent values print as -99 in the trace. NaN inputs print as nan.
        SCOPED_TRACE(testing::Message() << c.s.value_or(-99) << " " << c.e.value_or(-99) << " "
                                        << c.probed.value_or(-99));
        EXPECT_EQ(w.seek_start, c.seek);
        EXPECT_EQ(w.clip_duration, c.clip);
        EXPECT_EQ(w.progress_duration, c.progress);
    }
}

// Hardware rows show that "auto" follows a fixed preference order, not the order of the list. A
// named device without a matching encoder falls back to software. Codec names and encoder names
// must match exactly (case and trailing spaces count). An empty list or a codec with no listed
// encoder gives nullopt.
TEST(ConversionStart, EncoderChoice) {
    const Strings all = {"h264_amf", "h264_qsv", "libx264", "libx265", "libvpx-vp9"};
    struct Case {
        const char* hw;
        const char* codec;
        Strings list;
        std::optional<std::string> want;
    } cases[] = {
        {"auto", "h264", all, "h264_qsv"},  // the table's order, not the list's
        {"none", "h264", all, "libx264"},
        {"nvenc", "vp9", all, "libvpx-vp9"},
        {"nvenc", "h264", all, "libx264"},
        {"amf", "h264", all, "h264_amf"},
        {"cuda", "hevc", all, "libx265"},
        {"auto", "H264", all, std::nullopt},
        {"auto", "h264", {}, std::nullopt},
        {"auto", "av1", {"libsvtav1"}, "libsvtav1"},
        {"none", "av1", {"svtav1", "libaom-av1"}, "libaom-av1"},
        {"auto", "av1", {"libx264"}, std::nullopt},
        {"qsv", "hevc", {"hevc_qsv "}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_video_encoder(c.hw, c.codec, c.list), c.want) << c.hw << " " << c.codec;

    // With "auto" a hardware candidate must pass the check; explicit choices
    // are never checked.
    Strings asked;
    // Records each candidate it is asked about and accepts only h264_amf.
    auto only_amf = [&](const std::string& e) {
        asked.push_back(e);
        return e == "h264_amf";
    };
    const Strings hw_list = {"h264_nvenc", "h264_qsv", "h264_amf", "libx264"};
    EXPECT_EQ(choose_video_encoder("auto", "h264", hw_list, only_amf), "h264_amf");
    // Candidates are asked in preference order and asking stops at the first that passes. The
    // software encoder is never asked.
    EXPECT_EQ(asked, (Strings{"h264_nvenc", "h264_qsv", "h264_amf"}));
    asked.clear();
    // When every hardware candidate fails the check, the listed software encoder is returned.
    EXPECT_EQ(choose_video_encoder("auto", "h264", hw_list, [](const std::string&) { return false; }),
              "libx264");
    // An explicit device returns its encoder without asking, even though this check would have
    // rejected it.
    EXPECT_EQ(choose_video_encoder("nvenc", "h264", hw_list, only_amf), "h264_nvenc");
    EXPECT_TRUE(asked.empty());

    // "auto" becomes vp9 only for a container spelled exactly "webm", and h264 otherwise. An
    // explicit codec is kept whatever the container.
    EXPECT_EQ(resolve_video_codec("auto", "webm"), "vp9");
    EXPECT_EQ(resolve_video_codec("auto", "WEBM"), "h264");
    EXPECT_EQ(resolve_video_codec("auto", "mkv"), "h264");
    EXPECT_EQ(resolve_video_codec("hevc", "webm"), "hevc");
}

// Most cases set up two faults, so the expected message shows which check runs first: tools,
// ffmpeg version, encoder, pass rules, then the trim check against the probed length. Every
// refusal must leave no conversion call, no event and no active job.
TEST(ConversionStart, RefusalsInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(const FakeTools&, ConvertRequest&)> setup;
        std::string want;
    } cases[] = {
        {"no tools", [](const FakeTools& f, ConvertRequest&) { f.shell->resource.reset(); },
         std::string(kToolsNotFound)},
        {"ffmpeg does not run", [](const FakeTools& f, ConvertRequest& r) {
             f.break_version();
             r.vcodec = "nonsense";
         }, "FFmpeg non trovato nel PATH (o non eseguibile)"},
        {"codec in capitals", [](const FakeTools&, ConvertRequest& r) { r.vcodec = "H264"; },
         "Encoder video non supportato"},
        {"empty encoder list", [](const FakeTools& f, ConvertRequest&) { f.set_encoders({}); },
         "Encoder video non supportato"},
        {"encoder check first", [](const FakeTools&, ConvertRequest& r) {
             r.vcodec = "av1";
             r.pass_count = 2;
         }, "Encoder video non supportato"},
        {"two passes without bitrate", [](const FakeTools&, ConvertRequest& r) { r.pass_count = 2; },
         "Per 2 pass è necessario impostare un bitrate video"},
        {"two passes with cbr", [](const FakeTools&, ConvertRequest& r) {
             r.pass_count = 2;
             r.video_bitrate_kbps = 1000;
             r.rate_control = "cbr";
         }, "2 pass è disponibile solo con VBR"},
        {"pass rules before the trim", [](const FakeTools& f, ConvertRequest& r) {
             f.add_ffprobe("6");
             r.pass_count = 2;
             r.trim_start_seconds = 9;
         }, "Per 2 pass è necessario impostare un bitrate video"},
        {"trim start past the end", [](const FakeTools& f, ConvertRequest& r) {
             f.add_ffprobe("6");
             r.trim_start_seconds = 8;
         }, std::string(kTrimPastEndText)},
        {"trim start and end at the end", [](const FakeTools& f, ConvertRequest& r) {
             f.add_ffprobe("6.000");
             r.trim_start_seconds = 6;
             r.trim_end_seconds = 6;
         }, std::string(kTrimPastEndText)},
        // The trim track's last step: both handles at the end of 6.016 s.
        {"trim start within the last step", [](const FakeTools& f, ConvertRequest& r) {
             f.add_ffprobe("6.016");
             r.trim_start_seconds = 6;
             r.trim_end_seconds = 6;
         }, std::string(kTrimPastEndText)},
    };
    // A fresh FakeTools per case keeps the recorded calls and events of each case separate.
    for (const auto& c : cases) {
        FakeTools fake;
        auto r = request_for(fake);
        c.setup(fake, r);
        auto result = start(fake, r);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.want) << c.name;
        EXPECT_TRUE(fake.conversion_calls().empty()) << c.name;
        EXPECT_TRUE(fake.shell->events().empty()) << c.name;
        EXPECT_FALSE(job_active(*fake.shell->state())) << c.name;
        // Only the version failure checks the call count. A single recorded call shows that
        // nothing else was queried after ffmpeg failed to run.
        if (c.want == "FFmpeg non trovato nel PATH (o non eseguibile)") {
            EXPECT_EQ(fake.calls().size(), 1u);  // the version query only
        }
    }
}

// A registered child process makes start refuse before any tool is resolved. Here there are no
// tools and the codec is invalid, yet the busy message wins and no call is recorded.
TEST(ConversionStart, RegisteredProcessRefusesBeforeAnyQuery) {
    FakeTools fake;
    platform::Command sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"1000"};
    auto proc = platform::spawn(sleeper);
    ASSERT_TRUE(proc);
    // The spawned sleep is then moved into the state's child slot, so the state holds a live
    // registered process. Cancelling must kill it.
    const int pid = proc->pid();
    *fake.shell->state()->child.lock() = std::move(*proc);
    fake.shell->resource.reset();  // even with no tools
    auto r = request_for(fake);
    r.vcodec = "H264";
    auto result = start(fake, r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Conversione già in corso");
    EXPECT_TRUE(fake.calls().empty());
    ASSERT_TRUE(cancel_conversion(*fake.shell->state()));
    EXPECT_FALSE(process_alive(pid));

    // The guard is destroyed while an exception unwinds. Afterwards even a valid request is
    // refused with the lock error, so the state is not usable again after a holder throws.
    try {
        auto guard = fake.shell->state()->child.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    result = start(fake, request_for(fake));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "lock conversion state");
}

// The fake reports 13.75 s of progress per pass. With the 27.5 s clip that is half a pass, so pass
// 1 reports 25 % and pass 2 reports 50 + 25 = 75 %.
TEST(ConversionStart, AcceptedRequestsBecomeTheJob) {
    FakeTools fake;
    fake.set_hwaccels("qsv\ncuda\n");
    fake.add_ffprobe("100.0\n");
    fake.set_run(progress_block(13750000, "1x", "end"));

    auto r = request_for(fake);
    r.hw = "qsv";  // h264_qsv is not listed: software, but still decoded with qsv
    r.trim_start_seconds = 12.5;
    r.trim_end_seconds = 40;
    r.framerate = "25";
    r.audio_bitrate_kbps = 128;
    r.video_bitrate_kbps = 0;
    // A bitrate of 0 still counts as set, and "CBR" in capitals is not treated as "cbr", so this
    // two-pass request passes the pass rules and yields "-b:v 0k".
    r.rate_control = "CBR";
    r.pass_count = 2;
    ASSERT_TRUE(start(fake, r));
    ASSERT_TRUE(wait_for_end(*fake.shell));
    EXPECT_EQ(last_end(*fake.shell), "done:Conversione completata");
    auto calls = fake.conversion_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The pass log prefix is read back from the call because the test does not choose it. It sits
    // just before the output path.
    const std::string prefix = calls[1][calls[1].size() - 2];
    EXPECT_EQ(calls[1], (Args{"-y", "-hide_banner", "-nostats", "-progress", "pipe:1", "-hwaccel", "qsv",
                              "-ss", "12.500", "-i", "in.mov", "-t", "27.500", "-c:v", "libx264", "-r",
                              "25", "-vf", "setpts=PTS+eq(PTS\\,PREV_INPTS)*isnan(POS)/((25)*TB),split[each][first];[each]fps=25:start_time=0[rated];[first]fps=25:start_time=0:eof_action=pass,trim=end_frame=1[once];[rated][once]interleave,select=isnan(prev_selected_pts)+gt(pts\\,prev_selected_pts)", "-fps_mode", "cfr", "-b:v", "0k", "-c:a", "aac", "-b:a", "128k", "-pass", "2",
                              "-passlogfile", prefix, r.output_path}));
    // 13.75 s of the 27.5 s clip: half of each pass.
    auto progress = payloads(*fake.shell, "conversion://progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(Json::parse(progress[0])["percent"], 25.0);
    EXPECT_EQ(Json::parse(progress[1])["percent"], 75.0);

    // "auto" in a webm container, the probed duration as the base, pass count 3.
    FakeTools webm;
    // No trim here, so the probed 20 s is the progress base: 5 s of progress is 25 %. A pass count
    // of 3 is accepted and runs as a single call.
    webm.add_ffprobe("20");
    webm.set_run(progress_block(5000000, "1x", "end"));
    r = request_for(webm);
    r.vcodec = "auto";
    r.container = "webm";
    r.pass_count = 3;
    ASSERT_TRUE(start(webm, r));
    ASSERT_TRUE(wait_for_end(*webm.shell));
    EXPECT_EQ(last_end(*webm.shell), "done:Conversione completata");
    ASSERT_EQ(webm.conversion_calls().size(), 1u);
    // Index 8 is the value after "-c:v" when neither "-hwaccel" nor "-ss" is present.
    EXPECT_EQ(webm.conversion_calls()[0][8], "libvpx-vp9");
    EXPECT_EQ(Json::parse(payloads(*webm.shell, "conversion://progress")[0])["percent"], 25.0);
}

// Only a known duration refuses a late start; a window inside the clip, or
// a start on an input whose length nobody could tell, goes on as before.
TEST(ConversionStart, LateTrimStartsNeedAKnownDuration) {
    // "N/A" and "nan" leave the duration unknown, and the banner has no Duration line to fall back
    // on, so a start of 8 goes ahead. With a length of 6.016 s, a start of 5.9 is accepted, while
    // the refusal test shows a start of 6 is not.
    struct Case {
        const char* name;
        const char* ffprobe_out;
        double start;
        std::optional<double> end;
        const char* seek;
    } cases[] = {
        {"unknown duration", "N/A", 8, std::nullopt, "8.000"},
        {"not a number", "nan", 8, std::nullopt, "8.000"},
        {"the last step inside", "6.016", 5.9, std::nullopt, "5.900"},
        {"inside, with an end past the end", "6", 5, 9, "5.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools fake;
        fake.add_ffprobe(c.ffprobe_out);
        fake.set_banner("no duration here\n");
        auto r = request_for(fake);
        r.trim_start_seconds = c.start;
        r.trim_end_seconds = c.end;
        ASSERT_TRUE(start(fake, r));
        ASSERT_TRUE(wait_for_end(*fake.shell));
        EXPECT_EQ(last_end(*fake.shell), "done:Conversione completata");
        ASSERT_EQ(fake.conversion_calls().size(), 1u);
        // Index 6 is the value after "-ss" when no "-hwaccel" precedes it.
        EXPECT_EQ(fake.conversion_calls()[0][6], c.seek);
    }
}

// ffprobe output is parsed as a number after trimming spaces. Any number is accepted as it stands,
// including 0, negatives and infinity. Text, empty output, a non-zero exit or no ffprobe at all
// fall back to the ffmpeg banner, whose "00:01:40.00" gives 60 + 40 = 100 s. A banner without a
// Duration line gives nullopt.
TEST(ConversionStart, DurationProbeStages) {
    const std::string banner =
        "Input #0, mov,mp4, from 'in.mov':\n  Duration: 00:01:40.00, start: 0.000000, bitrate: 100 kb/s\n";
    struct Case {
        const char* name;
        std::optional<std::string> ffprobe_out;
        int ffprobe_code;
        std::string banner;
        std::optional<double> want;
        bool banner_runs;
    } cases[] = {
        {"ffprobe value", "12.5\n", 0, banner, 12.5, false},
        {"ffprobe zero", "0", 0, banner, 0.0, false},
        {"ffprobe negative", " -3 ", 0, banner, -3.0, false},
        {"ffprobe inf", "INF", 0, banner, INFINITY, false},
        {"ffprobe text", "N/A", 0, banner, 100.0, true},
        {"ffprobe empty", "", 0, banner, 100.0, true},
        {"ffprobe fails", "5", 1, banner, 100.0, true},
        {"no ffprobe", std::nullopt, 0, banner, 100.0, true},
        {"nothing found", "x", 0, "no duration here\n", std::nullopt, true},
    };
    for (const auto& c : cases) {
        FakeTools fake;
        if (c.ffprobe_out) fake.add_ffprobe(*c.ffprobe_out, c.ffprobe_code);
        fake.set_banner(c.banner);
        auto tools = resolve_tools(*fake.shell, *fake.shell->state());
        ASSERT_TRUE(tools);
        // ffprobe is resolved only when the fake was given one.
        EXPECT_EQ(tools->ffprobe.has_value(), c.ffprobe_out.has_value());
        EXPECT_EQ(probe_duration(*tools, "/nonexistent/in.mov"), c.want) << c.name;
        // The banner stage is recognised by its exact argument list.
        bool banner_ran = false;
        for (const auto& call : fake.calls())
            if (call == Args{"-hide_banner", "-i", "/nonexistent/in.mov"}) banner_ran = true;
        EXPECT_EQ(banner_ran, c.banner_runs) << c.name;
    }
    // "nan" is a number, so there is no banner fallback and the result is NaN. It is checked with
    // isnan because NaN never compares equal in EXPECT_EQ.
    FakeTools nan;
    nan.add_ffprobe("nan");
    auto tools = resolve_tools(*nan.shell, *nan.shell->state());
    auto d = probe_duration(*tools, "x");
    ASSERT_TRUE(d);
    EXPECT_TRUE(std::isnan(*d));
}

TEST(ConversionStart, HardwareCandidatesMustEncode) {
    FakeTools fake({"h264_nvenc", "h264_qsv", "h264_amf", "libx264"});
    // The test encode succeeds only when its arguments mention h264_qsv. In round 2 the count of
    // test encodes must stay at 3, so the remembered verdicts are reused.
    fake.set_probe("case \"$*\" in *h264_qsv*) exit 0;; esac\nexit 1\n");
    fake.set_run("exit 0\n");
    auto r = request_for(fake);
    r.hw = "auto";
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(start(fake, r));
        ASSERT_TRUE(wait_for_end(*fake.shell, static_cast<std::size_t>(round) + 1));
        EXPECT_EQ(fake.conversion_calls().back()[8], "h264_qsv");
        // Every listed hardware candidate is tested, all at once, and the
        // verdicts are remembered (a failure for a few minutes).
        EXPECT_EQ(probe_calls(fake), 3u);
    }
    // Each test encode: one frame of a generated picture into the null muxer.
    for (const auto& c : fake.calls()) {
        // Test encodes are the calls whose second argument is "-nostdin".
        if (c.size() < 2 || c[1] != "-nostdin") continue;
        // The encoder slot is compared with itself, so only the shape of the tail is checked:
        // encoder, null format, output "-".
        EXPECT_EQ(Args(c.end() - 5, c.end()), (Args{"-c:v", c[c.size() - 4], "-f", "null", "-"}));
    }

    // Nothing works: the software encoder. An explicit choice is not tested.
    FakeTools none({"h264_nvenc", "h264_qsv", "libx264"});
    r = request_for(none);
    r.hw = "auto";
    ASSERT_TRUE(start(none, r));
    ASSERT_TRUE(wait_for_end(*none.shell));
    EXPECT_EQ(none.conversion_calls().back()[8], "libx264");
    r.hw = "nvenc";
    // The explicit "nvenc" start below must add no test encode, and it gets h264_nvenc even though
    // the auto run above rejected it.
    const std::size_t before = probe_calls(none);
    ASSERT_TRUE(start(none, r));
    ASSERT_TRUE(wait_for_end(*none.shell, 2));
    EXPECT_EQ(none.conversion_calls().back()[8], "h264_nvenc");
    EXPECT_EQ(probe_calls(none), before);
}

TEST(ConversionStart, HangingTestEncodeIsKilled) {
    FakeTools fake({"h264_nvenc", "libx264"});
    // The test encode records its pid and then sleeps indefinitely. The 1500 ms limit must kill
    // it, and the 30 s bound catches a wait that ignores the limit.
    fake.set_probe(record_pid() + "exec sleep 1000\n");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(hardware_encoder_works(fake.ffmpeg(), "h264_nvenc", std::chrono::milliseconds(1500)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    ASSERT_EQ(fake.pids().size(), 1u);
    EXPECT_FALSE(process_alive(fake.pids()[0]));
    // Remembered: asked again, nothing runs.
    const std::size_t runs = hardware_probe_runs();
    // Called again without a timeout, the remembered failure answers at once, and the run counter
    // does not move.
    EXPECT_FALSE(hardware_encoder_works(fake.ffmpeg(), "h264_nvenc"));
    EXPECT_EQ(hardware_probe_runs(), runs);
}

// A job is running from its accepted start to its end event, whether or not
// one of its passes has a process registered.
TEST(ConversionStart, StartWhileAJobRunsWithoutAProcess) {
    FakeTools fake;
    // After its progress the script closes stdout and blocks on the FIFO made below. From then on
    // no pid is registered, yet the job has not ended.
    fake.set_run(progress_block(1000000, "1x", "end") + "exec >&-\nread x < \"$D/fifo\"\nexit 0\n");
    ASSERT_EQ(::mkfifo(fake.file("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(start(fake, request_for(fake)));
    ASSERT_TRUE(fake.shell->wait_for("conversion://progress"));
    ASSERT_TRUE(eventually([&] { return registered_pid(*fake.shell->state()) == -1; }));
    // Refused even though `registered_pid` is -1: the job counts as running until its end event.
    auto second = start(fake, request_for(fake));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Conversione già in corso");
    // Writing to the FIFO releases the blocked script so the job can finish with done.
    write_file(fake.file("fifo"), "go\n");
    ASSERT_TRUE(wait_for_end(*fake.shell));
    EXPECT_EQ(last_end(*fake.shell), "done:Conversione completata");
    // Once the job has ended, the next start is accepted.
    fake.set_run("exit 0\n");
    // A third start on the same fake is accepted once the first job has ended. Its end is the
    // second one counted.
    ASSERT_TRUE(start(fake, request_for(fake)));
    ASSERT_TRUE(wait_for_end(*fake.shell, 2));
    EXPECT_EQ(fake.shell->count("conversion://done"), 2u);
}

TEST(ConversionStart, CancelInTheWindowsWithoutAProcess) {
    // Between the passes: pass 1 has given back its process, which is still
    // ending; pass 2 must never start.
    {
        FakeTools fake;
        // Two passes, where pass 1 behaves like the previous test: progress, stdout closed, then
        // blocked. Cancel lands in the gap before pass 2.
        fake.set_run(record_pid() + progress_block(1000000, "1x", "end") +
                     "exec >&-\nread x < \"$D/fifo\"\nexit 0\n");
        ASSERT_EQ(::mkfifo(fake.file("fifo").c_str(), 0600), 0);
        auto r = request_for(fake);
        r.pass_count = 2;
        r.video_bitrate_kbps = 500;
        ASSERT_TRUE(start(fake, r));
        ASSERT_TRUE(fake.shell->wait_for("conversion://progress"));
        ASSERT_TRUE(eventually([&] { return registered_pid(*fake.shell->state()) == -1; }));
        ASSERT_TRUE(cancel_conversion(*fake.shell->state()));
        // Releases the script if the cancel did not kill it first. Either way the job must end as
        // cancelled.
        poke_fifo(fake.file("fifo"));
        ASSERT_TRUE(wait_for_end(*fake.shell));
        EXPECT_EQ(last_end(*fake.shell), kCancelError);
        // One conversion call and only the "Pass 1/2" log show that pass 2 was never started.
        EXPECT_EQ(fake.conversion_calls().size(), 1u);
        EXPECT_EQ(payloads(*fake.shell, "conversion://log"), (Strings{"\"Pass 1/2\""}));
        for (int pid : fake.pids()) EXPECT_FALSE(process_alive(pid));
    }
    // After the last pass has given back its process, while ffmpeg is still
    // ending: the cancel kills it, and the job ends as cancelled.
    {
        FakeTools fake;
        fake.set_run(record_pid() + progress_block(1000000, "1x", "end") +
                     "exec >&-\nread x < \"$D/fifo\"\nexit 0\n");
        ASSERT_EQ(::mkfifo(fake.file("fifo").c_str(), 0600), 0);
        ASSERT_TRUE(start(fake, request_for(fake)));
        ASSERT_TRUE(fake.shell->wait_for("conversion://progress"));
        ASSERT_TRUE(eventually([&] { return registered_pid(*fake.shell->state()) == -1; }));
        // A single pass this time: the cancel arrives after its pid was dropped but before ffmpeg
        // exited, and no done event may follow.
        ASSERT_TRUE(cancel_conversion(*fake.shell->state()));
        poke_fifo(fake.file("fifo"));
        ASSERT_TRUE(wait_for_end(*fake.shell));
        EXPECT_EQ(last_end(*fake.shell), kCancelError);
        EXPECT_EQ(fake.shell->count("conversion://done"), 0u);
        for (int pid : fake.pids()) EXPECT_FALSE(process_alive(pid));
    }
    // Right after the answer of the start, before pass 1 has registered.
    for (int round = 0; round < 5; ++round) {
        // Cancel right after start may land before pass 1 runs at all, hence at most one
        // conversion call. Repeated five times to meet different timings.
        FakeTools fake;
        fake.set_run(record_pid() + progress_block(1000000, "1x") + "exec sleep 1000\n");
        ASSERT_TRUE(start(fake, request_for(fake)));
        ASSERT_TRUE(cancel_conversion(*fake.shell->state()));
        ASSERT_TRUE(wait_for_end(*fake.shell));
        EXPECT_EQ(last_end(*fake.shell), kCancelError);
        EXPECT_EQ(ends(*fake.shell), 1u);
        EXPECT_LE(fake.conversion_calls().size(), 1u);
        for (int pid : fake.pids()) EXPECT_FALSE(process_alive(pid));
        EXPECT_EQ(registered_pid(*fake.shell->state()), -1);
    }
}

TEST(ConversionStart, StressStartAndCancel) {
    FakeTools fake;
    // Some runs finish, some hang until killed; one or two passes.
    fake.set_run(record_pid() + progress_block(500000, "1x") + "sleep 0.01\n" +
                 progress_block(1000000, "1x") +
                 "[ -f \"$D/finish\" ] && { printf 'progress=end\\n'; exit 0; }\nexec sleep 1000\n");
    // Fixed seed, so every run of the test replays the same sequence of choices.
    std::mt19937 rng(12345);
    const int cycles = 40;
    for (int i = 0; i < cycles; ++i) {
        // About one cycle in three creates the finish file, letting the run print "progress=end"
        // and exit. Otherwise it sleeps until killed.
        if (rng() % 3 == 0) write_file(fake.file("finish"), "");
        else std::remove(fake.file("finish").c_str());
        auto r = request_for(fake);
        if (rng() % 2) {
            r.pass_count = 2;
            r.video_bitrate_kbps = 300;
        }
        ASSERT_TRUE(start(fake, r)) << i;
        // Cancel after 0 to 30 ms, landing at varying points: before the first pass, during it, or
        // between passes.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        if (rng() % 4 == 0) {
            auto busy = start(fake, r);
            ASSERT_FALSE(busy);
            EXPECT_EQ(busy.error(), "Conversione già in corso");
        }
        // Asserted true even when the job may already have finished. A second cancel is also
        // accepted.
        ASSERT_TRUE(cancel_conversion(*fake.shell->state()));
        if (rng() % 2) {
            ASSERT_TRUE(cancel_conversion(*fake.shell->state()));
        }
        // Exactly one more end per cycle: a cancel never yields a second end event, and no job is
        // left without one.
        ASSERT_TRUE(wait_for_end(*fake.shell, static_cast<std::size_t>(i) + 1)) << i;
        EXPECT_EQ(ends(*fake.shell), static_cast<std::size_t>(i) + 1);
    }
    // Every error is the cancellation text. Jobs either finish or are cancelled, with no other
    // failure.
    for (const auto& e : payloads(*fake.shell, "conversion://error"))
        EXPECT_EQ(Json::parse(e).get<std::string>(), kCancelledText);
    // Every recorded pid is dead and none is left registered, so no cycle leaked a process.
    for (int pid : fake.pids()) EXPECT_FALSE(process_alive(pid)) << pid;
    EXPECT_EQ(registered_pid(*fake.shell->state()), -1);
}
