#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "engine/conversion_job.hpp"

using namespace zelvo;

namespace {

using Args = std::vector<std::string>;

Args split(const std::string& s) {
    std::istringstream in(s);
    Args out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

ConversionJob base_job() {
    ConversionJob job;
    job.ffmpeg_path = "/opt/ff/ffmpeg";
    job.hw = "none";
    job.input_path = "IN";
    job.output_path = "OUT";
    job.encoder = "libx264";
    job.rate_control = "vbr";
    job.acodec = "aac";
    return job;
}

Args one_pass(const ConversionJob& job) {
    auto cmd = build_ffmpeg_command(job, false, 0, std::nullopt, job.output_path, false);
    EXPECT_EQ(cmd.program, job.ffmpeg_path);
    EXPECT_TRUE(cmd.hidden);
    return cmd.args;
}

const std::string kHead = "-y -hide_banner -nostats -progress pipe:1 ";
// The video filters of a chosen rate, written with its number: the fps
// filter, with a still picture's length before it and a second fps filter
// beside it that gives a stream shorter than half a frame its one frame.
std::string rate_filters(const std::string& number) {
    return "setpts=PTS+eq(PTS\\,PREV_INPTS)*isnan(POS)/((" + number + ")*TB),split[each][first];[each]fps=" + number +
           ":start_time=0[rated];[first]fps=" + number +
           ":start_time=0:eof_action=pass,trim=end_frame=1[once];[rated][once]interleave,"
           "select=isnan(prev_selected_pts)+gt(pts\\,prev_selected_pts)";
}

}  // namespace

TEST(FfmpegArgs, SecondsHaveThreeDecimalsRoundedTiesToEven) {
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.500"},       {3, "3.000"},          {0.0625, "0.062"},
        {1234.56789, "1234.568"}, {0.0005, "0.001"},  // 0.0005 is just above the tie
        {0.1875, "0.188"},      {2.0625, "2.062"},     {1e-9, "0.000"},
        {1e20, "100000000000000000000.000"},
    };
    for (auto [v, want] : cases) EXPECT_EQ(format_seconds(v), want) << v;
}

TEST(FfmpegArgs, TheThreeExamples) {
    auto job = base_job();
    EXPECT_EQ(one_pass(job), split(kHead + "-i IN -c:v libx264 -preset medium -crf 22 -c:a aac -b:a 192k OUT"));

    job.hw = "qsv";
    job.hwaccels = {"vaapi", "qsv"};
    job.seek_start = 12.5;
    job.clip_duration = 30;
    job.encoder = "h264_qsv";
    job.framerate = "25";
    job.video_bitrate_kbps = 4000;
    job.rate_control = "cbr";
    job.acodec = "opus";
    job.audio_bitrate_kbps = 96;
    EXPECT_EQ(one_pass(job),
              split(kHead + "-hwaccel qsv -ss 12.500 -i IN -t 30.000 -c:v h264_qsv -r 25 -vf " + rate_filters("25") + " "
                            "-b:v 4000k -maxrate 4000k -bufsize 8000k -c:a libopus -b:a 96k OUT"));

    job = base_job();
    job.hw = "auto";
    job.encoder = "libx265";
    job.video_bitrate_kbps = 2500;
    job.acodec = "copy";
    const std::optional<std::string> prefix = "PREFIX";
    // libx265 ignores "-pass" and "-passlogfile"; x265 gets both through its
    // own parameters, in their place.
    EXPECT_EQ(build_ffmpeg_command(job, true, 1, prefix, "NUL", true).args,
              split(kHead + "-i IN -c:v libx265 -b:v 2500k -c:a copy -x265-params pass=1:stats=PREFIX-0.log -f null NUL"));
    EXPECT_EQ(build_ffmpeg_command(job, true, 2, prefix, "OUT", false).args,
              split(kHead + "-i IN -c:v libx265 -b:v 2500k -c:a copy -x265-params pass=2:stats=PREFIX-0.log OUT"));
    // The encoders that honour ffmpeg's own pass options get them.
    for (const char* encoder : {"libx264", "libvpx-vp9", "libaom-av1"}) {
        job.encoder = encoder;
        EXPECT_EQ(build_ffmpeg_command(job, true, 1, prefix, "NUL", true).args,
                  split(kHead + "-i IN -c:v " + encoder + " -b:v 2500k -c:a copy -pass 1 -passlogfile PREFIX -f null NUL"));
        EXPECT_EQ(build_ffmpeg_command(job, true, 2, prefix, "OUT", false).args,
                  split(kHead + "-i IN -c:v " + encoder + " -b:v 2500k -c:a copy -pass 2 -passlogfile PREFIX OUT"));
    }
}

// x265's statistics file is one value of a "key=value:key=value" list: a
// temporary folder whose name holds that list's syntax stays one path.
TEST(FfmpegArgs, X265StatisticsPathIsEscaped) {
    auto job = base_job();
    job.encoder = "libx265";
    job.video_bitrate_kbps = 500;
    const struct {
        const char* prefix;
        const char* want;
    } cases[] = {
        {"/tmp/qoro_passlog_12", "pass=2:stats=/tmp/qoro_passlog_12-0.log"},
        {"/t/a:b=c/p", "pass=2:stats=/t/a\\:b\\=c/p-0.log"},
        {"/t/it's \\x/p", "pass=2:stats=/t/it\\'s\\ \\\\x/p-0.log"},
        {"/t/\xc3\xa8,%;\t/p", "pass=2:stats=/t/\xc3\xa8\\,\\%\\;\\\t/p-0.log"},
    };
    for (const auto& c : cases) {
        Args args = build_ffmpeg_command(job, true, 2, std::string(c.prefix), "OUT", false).args;
        ASSERT_EQ(args.size(), 18u);
        EXPECT_EQ(args[15], "-x265-params");
        EXPECT_EQ(args[16], c.want) << c.prefix;
    }
    // Without a prefix nothing of the passes is written, as for the others.
    Args args = build_ffmpeg_command(job, true, 2, std::nullopt, "OUT", false).args;
    EXPECT_EQ(std::count(args.begin(), args.end(), "-x265-params"), 0);
}

TEST(FfmpegArgs, HardwareDecodingNeedsTheExactChoiceAndListEntry) {
    struct Case {
        const char* hw;
        std::vector<std::string> hwaccels;
        const char* encoder;
        const char* want;  // the two arguments after pipe:1, or "" for none
    } cases[] = {
        {"nvenc", {"vdpau", "cuda"}, "h264_nvenc", "-hwaccel cuda"},
        {"nvenc", {"cuda"}, "libx264", "-hwaccel cuda"},  // the encoder fell back: still decodes
        {"nvenc", {"CUDA", "cuda "}, "h264_nvenc", ""},
        {"NVENC", {"cuda"}, "h264_nvenc", ""},
        {"amf", {"d3d11va"}, "h264_amf", "-hwaccel d3d11va"},
        {"amf", {"d3d11va2", "dxva2"}, "h264_amf", ""},
        {"qsv", {"qsv"}, "h264_qsv", "-hwaccel qsv"},
        {"qsv", {}, "h264_qsv", ""},
        {"auto", {"cuda", "qsv", "d3d11va"}, "h264_nvenc", ""},
        {"none", {"cuda"}, "libx264", ""},
    };
    for (const auto& c : cases) {
        auto job = base_job();
        job.hw = c.hw;
        job.hwaccels = c.hwaccels;
        job.encoder = c.encoder;
        Args args = one_pass(job);
        Args after(args.begin() + 5, args.begin() + 7);
        if (*c.want) EXPECT_EQ(after, split(c.want)) << c.hw;
        else EXPECT_EQ(after[0], "-i") << c.hw;
    }
}

TEST(FfmpegArgs, SeekAndClipStandAroundTheInput) {
    auto job = base_job();
    job.seek_start = 7;
    EXPECT_EQ(one_pass(job), split(kHead + "-ss 7.000 -i IN -c:v libx264 -preset medium -crf 22 -c:a aac -b:a 192k OUT"));
    job.seek_start.reset();
    job.clip_duration = 0.25;
    EXPECT_EQ(one_pass(job), split(kHead + "-i IN -t 0.250 -c:v libx264 -preset medium -crf 22 -c:a aac -b:a 192k OUT"));
}

// Copied audio after a seek drops what lies before the start, as the
// re-encoded video does; without a seek there is nothing before it.
TEST(FfmpegArgs, CopiedAudioAfterASeekStartsAtTheStart) {
    auto job = base_job();
    job.acodec = "copy";
    job.seek_start = 15;
    job.clip_duration = 5;
    EXPECT_EQ(one_pass(job), split(kHead + "-ss 15.000 -i IN -t 5.000 -c:v libx264 -preset medium -crf 22 "
                                           "-c:a copy -copypriorss:a 0 OUT"));
    job.video_bitrate_kbps = 900;
    EXPECT_EQ(build_ffmpeg_command(job, true, 1, std::string("P"), "NUL", true).args,
              split(kHead + "-ss 15.000 -i IN -t 5.000 -c:v libx264 -b:v 900k -c:a copy -copypriorss:a 0 "
                            "-pass 1 -passlogfile P -f null NUL"));
    EXPECT_EQ(build_ffmpeg_command(job, true, 2, std::string("P"), "OUT", false).args,
              split(kHead + "-ss 15.000 -i IN -t 5.000 -c:v libx264 -b:v 900k -c:a copy -copypriorss:a 0 "
                            "-pass 2 -passlogfile P OUT"));
    job.seek_start.reset();
    EXPECT_EQ(one_pass(job), split(kHead + "-i IN -t 5.000 -c:v libx264 -b:v 900k -c:a copy OUT"));
    job.acodec = "aac";
    job.seek_start = 15;
    EXPECT_EQ(one_pass(job), split(kHead + "-ss 15.000 -i IN -t 5.000 -c:v libx264 -b:v 900k -c:a aac -b:a 192k OUT"));
}

TEST(FfmpegArgs, VideoRateArguments) {
    struct Case {
        const char* encoder;
        std::optional<std::uint32_t> kbps;
        const char* rate_control;
        const char* want;  // between the encoder and the audio arguments
    } cases[] = {
        {"libx264", std::nullopt, "vbr", "-preset medium -crf 22"},
        {"libx265", std::nullopt, "vbr", "-preset medium -crf 28"},
        {"hevc_nvenc", std::nullopt, "vbr", "-preset p5 -cq 23"},
        {"hevc_qsv", std::nullopt, "vbr", "-preset medium -global_quality 23"},
        {"hevc_amf", std::nullopt, "vbr", "-quality quality -qp_i 23 -qp_p 23 -qp_b 23"},
        {"libvpx-vp9", std::nullopt, "vbr", "-b:v 0 -crf 32"},
        {"libaom-av1", std::nullopt, "vbr", "-crf 35"},
        {"svtav1", std::nullopt, "vbr", "-crf 35"},
        {"libsvtav1", std::nullopt, "vbr", "-crf 35"},
        {"mpeg4", std::nullopt, "vbr", ""},
        {"libx264", 3000, "cbr", "-b:v 3000k -maxrate 3000k -bufsize 6000k"},
        {"libx264", 3000, "vbr", "-b:v 3000k"},
        {"libx264", 3000, "CBR", "-b:v 3000k"},
        // A constant rate as each encoder takes it: libvpx and libaom need
        // the minimum rate as well, SVT-AV1 its own parameters and no maximum.
        {"libx265", 3000, "cbr", "-b:v 3000k -maxrate 3000k -bufsize 6000k"},
        {"libvpx-vp9", 3000, "cbr", "-b:v 3000k -maxrate 3000k -bufsize 6000k -minrate 3000k"},
        {"libaom-av1", 3000, "cbr", "-b:v 3000k -maxrate 3000k -bufsize 6000k -minrate 3000k"},
        {"svtav1", 3000, "cbr", "-b:v 3000k -bufsize 6000k -svtav1-params rc=2:pred-struct=1"},
        {"libsvtav1", 3000, "cbr", "-b:v 3000k -bufsize 6000k -svtav1-params rc=2:pred-struct=1"},
        {"h264_nvenc", 3000, "cbr", "-b:v 3000k -maxrate 3000k -bufsize 6000k"},
        {"hevc_qsv", 3000, "cbr", "-b:v 3000k -maxrate 3000k -bufsize 6000k"},
        {"h264_amf", 3000, "cbr", "-b:v 3000k -maxrate 3000k -bufsize 6000k"},
        {"libvpx-vp9", 3000, "vbr", "-b:v 3000k"},
        {"libaom-av1", 3000, "Cbr", "-b:v 3000k"},
        {"libsvtav1", 3000, "vbr", "-b:v 3000k"},
        {"libvpx-vp9", 0, "cbr", "-b:v 0k -maxrate 0k -bufsize 0k -minrate 0k"},
        {"libsvtav1", 4294967295u, "cbr", "-b:v 4294967295k -bufsize 4294967295k -svtav1-params rc=2:pred-struct=1"},
        {"libx264", 2147483647u, "cbr", "-b:v 2147483647k -maxrate 2147483647k -bufsize 4294967294k"},
        {"libx264", 2147483648u, "cbr", "-b:v 2147483648k -maxrate 2147483648k -bufsize 4294967295k"},
        {"libx264", 3000000000u, "cbr", "-b:v 3000000000k -maxrate 3000000000k -bufsize 4294967295k"},
        {"libx264", 4294967295u, "cbr", "-b:v 4294967295k -maxrate 4294967295k -bufsize 4294967295k"},
    };
    for (const auto& c : cases) {
        auto job = base_job();
        job.encoder = c.encoder;
        job.video_bitrate_kbps = c.kbps;
        job.rate_control = c.rate_control;
        job.acodec = "none";
        EXPECT_EQ(one_pass(job), split(kHead + "-i IN -c:v " + c.encoder + " " + c.want + " OUT"))
            << c.encoder << " " << c.rate_control;
    }
}

TEST(FfmpegArgs, AudioArguments) {
    struct Case {
        const char* acodec;
        std::optional<std::uint32_t> kbps;
        const char* want;
        const char* first_pass;  // the audio of the first of two passes
    } cases[] = {
        {"copy", 128, "-c:a copy", "-c:a copy"},
        {"aac", std::nullopt, "-c:a aac -b:a 192k", "-c:a pcm_s16le"},
        {"aac", 0, "-c:a aac -b:a 0k", "-c:a pcm_s16le"},
        {"mp3", std::nullopt, "-c:a libmp3lame -b:a 192k", "-c:a pcm_s16le"},
        {"mp3", 320, "-c:a libmp3lame -b:a 320k", "-c:a pcm_s16le"},
        {"opus", std::nullopt, "-c:a libopus -b:a 160k", "-c:a pcm_s16le"},
        {"flac", 128, "", "-c:a pcm_s16le"},
        {"AAC", std::nullopt, "", "-c:a pcm_s16le"},
    };
    for (const auto& c : cases) {
        auto job = base_job();
        job.video_bitrate_kbps = 1000;
        job.acodec = c.acodec;
        job.audio_bitrate_kbps = c.kbps;
        EXPECT_EQ(one_pass(job), split(kHead + "-i IN -c:v libx264 -b:v 1000k " + c.want + " OUT")) << c.acodec;
        EXPECT_EQ(build_ffmpeg_command(job, true, 2, std::string("P"), "OUT", false).args,
                  split(kHead + "-i IN -c:v libx264 -b:v 1000k " + c.want + " -pass 2 -passlogfile P OUT"))
            << c.acodec;
        // The first of two passes keeps the audio, copied where the second
        // pass copies it and decoded to raw samples otherwise.
        EXPECT_EQ(build_ffmpeg_command(job, true, 1, std::string("P"), "NUL", true).args,
                  split(kHead + "-i IN -c:v libx264 -b:v 1000k " + c.first_pass + " -pass 1 -passlogfile P -f null NUL"))
            << c.acodec;
    }
}

TEST(FfmpegArgs, TwoPassesWithoutPrefixAndTextsPassedUnchanged) {
    auto job = base_job();
    job.video_bitrate_kbps = 800;
    job.framerate = "24000/1001";
    job.input_path = "/media/my clip è.mov";
    job.output_path = "/out/ä b.mkv";
    Args args = build_ffmpeg_command(job, true, 2, std::nullopt, job.output_path, false).args;
    EXPECT_EQ(args, (Args{"-y", "-hide_banner", "-nostats", "-progress", "pipe:1", "-i",
                          "/media/my clip è.mov", "-c:v", "libx264", "-r", "24000/1001", "-vf",
                          rate_filters("24000/1001"), "-fps_mode", "vfr", "-b:v", "800k", "-c:a",
                          "aac", "-b:a", "192k", "/out/ä b.mkv"}));
    job.framerate = "";
    args = one_pass(job);
    EXPECT_EQ(args[9], "-r");
    EXPECT_EQ(args[10], "");
    EXPECT_EQ(args[11], "-b:v");
}

// A chosen frame rate makes the frames themselves through the fps filter,
// after "-r". Only a plain rate enters the filter graph: a text holding
// the graph's or an option list's syntax gets "-r" alone, so that no
// request can add a filter or an option.
TEST(FfmpegArgs, FrameRateThroughTheFpsFilter) {
    const struct {
        std::string rate;
        std::optional<std::string> number;  // none: "-r" alone
    } cases[] = {
        {"24000/1001", "24000/1001"},
        {"25", "25"},
        {"60000/1001", "60000/1001"},
        {"23.976", "23.976"},
        {"1e+2", "1e+2"},
        {"0.5", "0.5"},
        // The rates that ffmpeg knows by name, by their numbers.
        {"ntsc", "30000/1001"},
        {"qntsc", "30000/1001"},
        {"sntsc", "30000/1001"},
        {"pal", "25"},
        {"qpal", "25"},
        {"spal", "25"},
        {"film", "24"},
        {"ntsc-film", "24000/1001"},
        {"", std::nullopt},
        {"25,hflip", std::nullopt},
        {"25;hflip", std::nullopt},
        {"25:start_time=9", std::nullopt},
        {"[in]25", std::nullopt},
        {"25[out]", std::nullopt},
        {"25=1", std::nullopt},
        {"'25'", std::nullopt},
        {"25\\,", std::nullopt},
        {"25 ", std::nullopt},
        {"2\t5", std::nullopt},
        {"25%", std::nullopt},
        {"(25)", std::nullopt},
        {"25*TB", std::nullopt},
        {"\xef\xbc\x92\xef\xbc\x95", std::nullopt},  // full-width digits
    };
    for (const auto& c : cases) {
        auto job = base_job();
        job.framerate = c.rate;
        job.video_bitrate_kbps = 500;
        Args want = split(kHead + "-i IN -c:v libx264 -r RATE -b:v 500k -c:a aac -b:a 192k OUT");
        std::replace(want.begin(), want.end(), std::string("RATE"), c.rate);
        if (c.number) want.insert(want.begin() + 11, {"-vf", rate_filters(*c.number)});
        EXPECT_EQ(one_pass(job), want) << c.rate;
    }
    // A name in another letter case is no name of ffmpeg's: the fps filter
    // gets it as it is, and judges it.
    auto job = base_job();
    job.framerate = "PAL";
    EXPECT_EQ(one_pass(job), split(kHead + "-i IN -c:v libx264 -r PAL -vf fps=PAL:start_time=0 -preset medium -crf 22 "
                                           "-c:a aac -b:a 192k OUT"));
}

// Both passes of two are told one frame timing: the one that ffmpeg itself
// gives the job's output, by the output's extension in any letter case.
// One pass, and an output without an extension, get none.
TEST(FfmpegArgs, BothPassesShareTheOutputsFrameTiming) {
    const struct {
        const char* output;
        const char* mode;  // "" for none
    } cases[] = {
        {"/v/out.mp4", "cfr"},  {"/v/out.MOV", "cfr"},   {"/v/out.m4v", "cfr"},
        {"/v/out.3gp", "cfr"},  {"/v/out.mpg", "cfr"},   {"/v/out.wmv", "cfr"},
        {"/v/out.mkv", "vfr"},  {"/v/out.WebM", "vfr"},  {"/v/out.avi", "vfr"},
        {"/v/out.ts", "vfr"},   {"/v/out.m2ts", "vfr"},  {"/v/out.MTS", "vfr"},
        {"/v/out.flv", "vfr"},  {"/v/out.nut", "vfr"},   {"/v/a.mkv.mp4", "cfr"},
        {"/v/a.mp4.mkv", "vfr"}, {"/v/out", ""},         {"OUT", ""},
        {"/v.mkv/out", ""},
    };
    for (const auto& c : cases) {
        auto job = base_job();
        job.output_path = c.output;
        job.video_bitrate_kbps = 700;
        const std::string mode = *c.mode ? std::string(" -fps_mode ") + c.mode : "";
        EXPECT_EQ(build_ffmpeg_command(job, true, 1, std::string("P"), "NUL", true).args,
                  split(kHead + "-i IN -c:v libx264" + mode + " -b:v 700k -c:a pcm_s16le -pass 1 -passlogfile P -f null NUL"))
            << c.output;
        EXPECT_EQ(build_ffmpeg_command(job, true, 2, std::string("P"), c.output, false).args,
                  split(kHead + "-i IN -c:v libx264" + mode + " -b:v 700k -c:a aac -b:a 192k -pass 2 -passlogfile P " +
                        c.output))
            << c.output;
        EXPECT_EQ(one_pass(job), split(kHead + "-i IN -c:v libx264 -b:v 700k -c:a aac -b:a 192k " + c.output))
            << c.output;
    }
    // With a frame rate and a seek, the timing follows the frame rate's
    // filter; x265 gets it as well.
    auto job = base_job();
    job.encoder = "libx265";
    job.output_path = "/v/out.mov";
    job.video_bitrate_kbps = 700;
    job.framerate = "60";
    job.seek_start = 1.5;
    job.clip_duration = 1.5;
    EXPECT_EQ(build_ffmpeg_command(job, true, 1, std::string("P"), "NUL", true).args,
              split(kHead + "-ss 1.500 -i IN -t 1.500 -c:v libx265 -r 60 -vf " + rate_filters("60") + " -fps_mode cfr "
                            "-b:v 700k -c:a pcm_s16le -x265-params pass=1:stats=P-0.log -f null NUL"));
}

TEST(FfmpegArgs, FrameRateValues) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"25", 25},           {"24000/1001", 24000.0 / 1001}, {"23.976", 23.976}, {"1e+2", 100},
        {"0.5", 0.5},         {"pal", 25},                     {"ntsc", 30000.0 / 1001}, {"film", 24},
        {"ntsc-film", 24000.0 / 1001}, {"PAL", std::nullopt},  {"0", std::nullopt},  {"-25", std::nullopt},
        {"25/0", std::nullopt}, {"", std::nullopt},            {"25,hflip", std::nullopt}, {"inf", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        const auto got = frame_rate_value(text);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) EXPECT_DOUBLE_EQ(*got, *want) << text;
    }
}

// Where reading starts when the window starts inside the input: ffmpeg's
// own seek before "-i" for an indexed file; a timestamped stream read on
// its own clock from just before a key frame, cut at zero after "-i"; a
// stream without timestamps cut by the video filters; a cover picture kept
// at the window's start. A rate's filters come after the clock's.
TEST(FfmpegArgs, WhereReadingStarts) {
    using Kind = InputClock::Kind;
    const std::string fps25 = rate_filters("25");
    const struct {
        const char* name;
        std::optional<InputClock> clock;
        std::optional<std::string> rate;
        std::string want;  // between the head and "-c:a"
    } cases[] = {
        {"indexed", std::nullopt, std::nullopt, "-ss 2.300 -i IN -t 4.000 -c:v libx264 -b:v 500k"},
        {"key frame", InputClock{Kind::FileClock, 1.299, 3603676778, true}, std::nullopt,
         "-copyts -noaccurate_seek -ss 1.299 -itsoffset -3603.676778 -i IN -ss 0 -t 4.000 -c:v libx264 -b:v 500k"},
        {"key frame, MPEG-2, with a rate", InputClock{Kind::FileClock, 1.299, 2829089, false}, "25",
         "-copyts -noaccurate_seek -fflags +nofillin -ss 1.299 -itsoffset -2.829089 -i IN -ss 0 -t 4.000 -c:v "
         "libx264 -r 25 -vf trim=start=0," + fps25 + " -b:v 500k"},
        {"from the start", InputClock{Kind::FileClock, std::nullopt, 2300000, true}, std::nullopt,
         "-copyts -noaccurate_seek -itsoffset -2.300000 -i IN -ss 0 -t 4.000 -c:v libx264 -b:v 500k"},
        {"untimed", InputClock{Kind::Untimed}, std::nullopt,
         "-i IN -t 4.000 -c:v libx264 -vf trim=start=2.300,setpts=PTS-2.300/TB -b:v 500k"},
        {"untimed with a rate", InputClock{Kind::Untimed}, "pal",
         "-i IN -t 4.000 -c:v libx264 -r pal -vf trim=start=2.300,setpts=PTS-2.300/TB," + fps25 + " -b:v 500k"},
        {"cover", InputClock{Kind::Cover}, std::nullopt,
         "-noaccurate_seek -ss 2.300 -i IN -ss 0 -t 4.000 -c:v libx264 -vf setpts=max(PTS\\,0) -b:v 500k"},
        {"cover with a rate", InputClock{Kind::Cover}, "25",
         "-noaccurate_seek -ss 2.300 -i IN -ss 0 -t 4.000 -c:v libx264 -r 25 -vf setpts=max(PTS\\,0)," + fps25 +
             " -b:v 500k"},
    };
    for (const auto& c : cases) {
        auto job = base_job();
        job.seek_start = 2.3;
        job.clip_duration = 4;
        job.clock = c.clock;
        job.framerate = c.rate;
        job.video_bitrate_kbps = 500;
        EXPECT_EQ(one_pass(job), split(kHead + c.want + " -c:a aac -b:a 192k OUT")) << c.name;
        // Both passes of two read the input alike.
        auto first = build_ffmpeg_command(job, true, 1, std::string("P"), "NUL", true).args;
        auto second = build_ffmpeg_command(job, true, 2, std::string("P"), "OUT", false).args;
        const auto upto = [](const Args& a) { return Args(a.begin(), std::find(a.begin(), a.end(), "-c:a")); };
        EXPECT_EQ(upto(first), upto(second)) << c.name;
    }

    // Without a window that starts inside the input, the clock plays no part.
    auto job = base_job();
    job.clip_duration = 4;
    job.clock = InputClock{Kind::Cover};
    EXPECT_EQ(one_pass(job), split(kHead + "-i IN -t 4.000 -c:v libx264 -preset medium -crf 22 -c:a aac -b:a 192k OUT"));

    // A cover picture in two passes without a rate gets one frame a second,
    // in both passes; with a rate, or in one pass, nothing more.
    job = base_job();
    job.cover_picture = true;
    job.video_bitrate_kbps = 300;
    job.output_path = "/v/c.mkv";
    EXPECT_EQ(build_ffmpeg_command(job, true, 1, std::string("P"), "NUL", true).args,
              split(kHead + "-i IN -c:v libx264 -r 1 -fps_mode vfr -b:v 300k -c:a pcm_s16le -pass 1 -passlogfile P "
                            "-f null NUL"));
    EXPECT_EQ(build_ffmpeg_command(job, true, 2, std::string("P"), "/v/c.mkv", false).args,
              split(kHead + "-i IN -c:v libx264 -r 1 -fps_mode vfr -b:v 300k -c:a aac -b:a 192k -pass 2 -passlogfile P "
                            "/v/c.mkv"));
    EXPECT_EQ(one_pass(job), split(kHead + "-i IN -c:v libx264 -b:v 300k -c:a aac -b:a 192k /v/c.mkv"));
    job.framerate = "film";
    EXPECT_EQ(build_ffmpeg_command(job, true, 2, std::string("P"), "/v/c.mkv", false).args,
              split(kHead + "-i IN -c:v libx264 -r film -vf " + rate_filters("24") +
                    " -fps_mode vfr -b:v 300k -c:a aac -b:a 192k -pass 2 -passlogfile P /v/c.mkv"));
}
