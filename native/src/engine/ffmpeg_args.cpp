// The ffmpeg argument list of one conversion pass.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/conversion_job.hpp"
#include "engine/input_seek.hpp"
#include "engine/text.hpp"
#include "engine/queries.hpp"

namespace zelvo {

namespace {

using Args = std::vector<std::string>;

void push(Args& a, std::initializer_list<std::string_view> items) {
    for (auto s : items) a.emplace_back(s);
}

std::string kbits(std::uint64_t k) { return std::to_string(k) + "k"; }

// Hardware decoding follows the hardware choice alone, never the encoder.
void add_hwaccel(Args& a, const ConversionJob& job) {
    std::string_view method;
    if (job.hw == "nvenc") method = "cuda";
    else if (job.hw == "qsv") method = "qsv";
    else if (job.hw == "amf") method = "d3d11va";
    else return;
    for (const auto& listed : job.hwaccels) {
        if (listed == method) {
            push(a, {"-hwaccel", method});
            return;
        }
    }
}

void add_default_quality(Args& a, std::string_view encoder) {
    if (encoder == "libx264") push(a, {"-preset", "medium", "-crf", "22"});
    else if (encoder == "libx265") push(a, {"-preset", "medium", "-crf", "28"});
    else if (encoder == "h264_nvenc" || encoder == "hevc_nvenc")
        push(a, {"-preset", "p5", "-cq", "23"});
    else if (encoder == "h264_qsv" || encoder == "hevc_qsv")
        push(a, {"-preset", "medium", "-global_quality", "23"});
    else if (encoder == "h264_amf" || encoder == "hevc_amf")
        push(a, {"-quality", "quality", "-qp_i", "23", "-qp_p", "23", "-qp_b", "23"});
    else if (encoder == "libvpx-vp9") push(a, {"-b:v", "0", "-crf", "32"});
    else if (encoder == "libaom-av1" || is_svtav1(encoder)) push(a, {"-crf", "35"});
}

void add_audio(Args& a, const ConversionJob& job) {
    auto with_rate = [&](std::string_view codec, std::uint32_t fallback) {
        push(a, {"-c:a", codec, "-b:a"});
        a.push_back(kbits(job.audio_bitrate_kbps.value_or(fallback)));
    };
    if (job.acodec == "copy") {
        push(a, {"-c:a", "copy"});
        // The seek before "-i" lands on the key frame before the start. The
        // re-encoded video drops what lies before the start, but copied
        // packets would be kept from there: Matroska and WebM then play
        // sound without picture before the window, and the file is longer
        // than asked for. They are dropped up to the start as well.
        if (job.seek_start) push(a, {"-copypriorss:a", "0"});
    } else if (job.acodec == "aac") with_rate("aac", 192);
    else if (job.acodec == "mp3") with_rate("libmp3lame", 192);
    else if (job.acodec == "opus") with_rate("libopus", 160);
}

// The first of two passes keeps the audio that the second one has, and
// throws it away in the null muxer. Without it ffmpeg reads the input
// differently: the audio takes part in where the output starts and in
// how a jump of the timestamps (MPEG-TS, files joined end to end) is
// bridged, so a constant rate that starts at the audio gets a frame more
// in the second pass, and a joined file puts its frames elsewhere. The
// second pass's statistics would then not match its frames: x264 and x265
// give up or crash. Copied audio is copied here as well; audio that the
// second pass encodes is decoded here as well, as the raw samples that
// the null muxer takes, which costs next to nothing beside the video.
void add_first_pass_audio(Args& a, const ConversionJob& job) {
    if (job.acodec == "copy") add_audio(a, job);
    else push(a, {"-c:a", "pcm_s16le"});
}

// A value inside an option list of ffmpeg's "key=value:key=value" form, with
// every character the list reader would take for syntax (separators, quotes,
// escapes, blanks) escaped, so that a temporary folder with such a name
// stays one value.
std::string escape_list_value(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        const bool plain = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '-';
        if (!plain) out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// libx265 ignores "-pass" and "-passlogfile": x265 is told its pass and its
// statistics file through its own parameters, under the name that ffmpeg
// gives the first video stream's log for the other encoders.
void add_passes(Args& a, const ConversionJob& job, std::uint8_t pass_number,
                const std::string& prefix) {
    if (job.encoder == "libx265") {
        a.emplace_back("-x265-params");
        a.push_back("pass=" + std::to_string(pass_number) +
                    ":stats=" + escape_list_value(prefix + "-0.log"));
        return;
    }
    a.emplace_back("-pass");
    a.push_back(std::to_string(pass_number));
    a.emplace_back("-passlogfile");
    a.push_back(prefix);
}

// Whether a frame-rate text is made only of letters, digits and ". / + -":
// enough for every number, ratio and rate name that ffmpeg reads, and
// nothing that the filter graph reader or the option-list reader would
// take for syntax (filter and chain separators, labels, option separators,
// quotes, escapes, blanks).
bool plain_rate(std::string_view rate) {
    if (rate.empty()) return false;
    for (unsigned char c : rate) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '/' || c == '+' || c == '-';
        if (!plain) return false;
    }
    return true;
}

std::optional<std::string_view> output_fps_mode(std::string_view output_path);

// Whether ffmpeg gives the job's output a constant frame rate of its own.
bool constant_rate_output(const ConversionJob& job) { return output_fps_mode(job.output_path) == "cfr"; }

// The numbers of the rates that ffmpeg knows by name.
std::optional<std::string_view> named_rate(std::string_view rate) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"ntsc", "30000/1001"}, {"pal", "25"},  {"qntsc", "30000/1001"}, {"qpal", "25"},
        {"sntsc", "30000/1001"}, {"spal", "25"}, {"film", "24"},          {"ntsc-film", "24000/1001"},
    };
    for (const auto& [name, number] : kNames)
        if (rate == name) return number;
    return std::nullopt;
}

// "-r" alone only labels the stream: Matroska and WebM keep the input's
// frames, at the input's times, under a header that names the new rate,
// and MP4 and MOV repeat and drop frames by rounding and end off the
// input's length (74 frames and 3.083 s at 24 fps from 3 s). The fps
// filter makes the frames themselves: that many a second, evenly spaced,
// over the input's or the trim's length. Its first frame stands at 0 even
// when the first frame after a seek comes a little later, so that a muxer
// that takes frames as they come and one that fills a constant rate get
// the same frames.
//
// The fps filter gives each frame the slots of the new rate that fall
// before the next frame, and the last frame those before the end of the
// stream, rounded to the nearest slot. ffmpeg ends a stream at its last
// frame plus that frame's length, and a picture without a length, such as
// the cover of an MP3 or M4A, ends where it starts: it would get no slot at
// all and the video track would stay empty. A last frame that ends where it
// starts is therefore made one frame of the new rate long, the same one
// picture as without a rate. Only the end of the stream meets the test:
// there setpts has no frame, hence no file position, and a time equal to
// the last frame's; every frame keeps its own time.
//
// A whole stream shorter than half a slot (one frame of 25 fps at 1 fps,
// a frame of 60 fps at 24) still ends before its first slot. A second fps
// filter beside the first rounds the end up instead and gives its first
// frame only, which is the first frame of the other whenever the other has
// one: of the two, ordered by time, each slot keeps its first frame, so the
// other's frames pass unchanged, and its empty track gets that one frame.
//
// A rate given by name is written in the filters by its number.
std::optional<std::string> rate_graph(const std::string& rate) {
    // A text that is not a plain rate stays out of the filter graph; ffmpeg
    // judges it as the value of "-r".
    if (!plain_rate(rate)) return std::nullopt;
    std::string number(named_rate(rate).value_or(rate));
    const bool numeric = std::all_of(number.begin(), number.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '+' || c == '-' || c == 'e' || c == 'E';
    });
    if (!numeric) return "fps=" + rate + ":start_time=0";
    return "setpts=PTS+eq(PTS\\,PREV_INPTS)*isnan(POS)/((" + number + ")*TB),split[each][first];[each]fps=" + number +
           ":start_time=0[rated];[first]fps=" + number +
           ":start_time=0:eof_action=pass,trim=end_frame=1[once];[rated][once]interleave,"
           "select=isnan(prev_selected_pts)+gt(pts\\,prev_selected_pts)";
}

// "-r", and the video filters: those of the input's clock (see add_input),
// then the frame rate's. A cover picture in two passes without a rate gets
// one frame a second: x264 and x265 otherwise take the picture's 1/90000 s
// clock for its rate and find no room for it in the second pass's budget.
void add_video_filters(Args& a, const ConversionJob& job, bool two_pass) {
    std::optional<std::string> rate = job.framerate;
    std::optional<std::string> graph = rate ? rate_graph(*rate) : std::nullopt;
    if (!rate && two_pass && job.cover_picture) rate = "1";
    if (rate) {
        a.emplace_back("-r");
        a.push_back(*rate);
    }
    std::string front;
    if (job.clock && job.seek_start) {
        switch (job.clock->kind) {
        case InputClock::Kind::FileClock:
            // Frames before the start reach the filters; the fps filter must
            // not take one of them for its first slot. Without it, a file
            // that ffmpeg gives a constant rate gets its first frame at
            // zero: ffmpeg would fill the time before it with a copy of it.
            if (graph) front = "trim=start=0";
            else if (constant_rate_output(job)) front = "trim=start=0,setpts=PTS-STARTPTS";
            break;
        case InputClock::Kind::Cover:
            // The picture stands at the start of the window.
            front = "setpts=max(PTS\\,0)";
            break;
        case InputClock::Kind::Untimed: {
            const std::string start = format_seconds(*job.seek_start);
            front = "trim=start=" + start + ",setpts=PTS-" +
                    (graph || !constant_rate_output(job) ? start + "/TB" : std::string("STARTPTS"));
            break;
        }
        }
    }
    if (front.empty() && !graph) return;
    a.emplace_back("-vf");
    a.push_back(front.empty() ? *graph : graph ? front + "," + *graph : front);
}

// The input and where reading starts. ffmpeg's own seek before "-i" lands on
// the key frame before the start in an indexed file and its exact cut keeps
// the frames from the start on. Elsewhere the input's clock decides:
// - a timestamped stream is read from just before a key frame at or before
//   the start, on its own timestamps, with zero moved to the start; "-ss 0"
//   after "-i" then cuts everything before it, sound included;
// - a stream without timestamps is read from its start and cut by the
//   video filters;
// - a cover picture, which ffmpeg's exact cut would drop with the sound
//   before the start, is kept by the video filters, and "-ss 0" cuts the
//   sound.
void add_input(Args& a, const ConversionJob& job) {
    const auto input = [&] {
        a.emplace_back("-i");
        a.push_back(tool_path_arg(job.input_path));
    };
    if (!job.clock || !job.seek_start) {
        if (job.seek_start) {
            a.emplace_back("-ss");
            a.push_back(format_seconds(*job.seek_start));
        }
        input();
        return;
    }
    switch (job.clock->kind) {
    case InputClock::Kind::FileClock:
        for (auto& arg : file_clock_args(job.clock->seek, job.clock->offset_us, job.clock->fill_in))
            a.push_back(std::move(arg));
        input();
        push(a, {"-ss", "0"});
        break;
    case InputClock::Kind::Cover:
        push(a, {"-noaccurate_seek", "-ss"});
        a.push_back(format_seconds(*job.seek_start));
        input();
        push(a, {"-ss", "0"});
        break;
    case InputClock::Kind::Untimed:
        input();
        break;
    }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The frame timing that ffmpeg itself chooses for a file of that name: the
// frames as they come ("vfr") for the formats that keep each frame's own
// time, a constant rate ("cfr") for every other one. ffmpeg takes the
// format from the text after the name's last dot, in any letter case; a
// name without a dot gives it no format to take, and then nothing is
// chosen here either.
std::optional<std::string_view> output_fps_mode(std::string_view output_path) {
    const auto slash = output_path.rfind('/');
    const auto dot = output_path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    std::string ext;
    for (char c : output_path.substr(dot + 1)) ext.push_back(ascii_lower(c));
    static constexpr std::string_view kKeepFrameTimes[] = {
        "mkv", "webm", "avi", "ts", "m2t", "m2ts", "mts", "flv", "nut", "gif", "apng", "webp"};
    for (auto keeps : kKeepFrameTimes)
        if (ext == keeps) return "vfr";
    return "cfr";
}

// Both passes of two must encode the same frames: the second pass reads
// the first one's statistics frame by frame. Left to itself ffmpeg passes
// the first pass's frames to the null muxer as they come, while MP4 and
// MOV get a constant rate that repeats or drops frames (after a seek that
// starts between two frames, or with "-r"); x264 then reports incomplete
// statistics or gives up its rate control, and x265 crashes or hangs. Both
// passes are therefore told the timing that ffmpeg would choose for the
// job's output.
void add_pass_fps_mode(Args& a, const ConversionJob& job, bool two_pass) {
    if (!two_pass) return;
    if (auto mode = output_fps_mode(job.output_path)) push(a, {"-fps_mode", *mode});
}

// Twice k, in 32 bits, saturated.
std::uint32_t twice(std::uint32_t k) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{k} * 2, std::numeric_limits<std::uint32_t>::max()));
}

// A constant rate as each encoder understands it. "-b:v" with "-maxrate"
// and "-bufsize" constrains x264, x265 and the hardware encoders, but
// libvpx and libaom choose their constant-rate mode only when the minimum
// rate equals the target and the maximum: without "-minrate" they encode
// exactly as in VBR. SVT-AV1 refuses a maximum rate equal to its target
// and runs a constant rate only in its low-delay prediction structure,
// which it is told through its own parameters; the buffer size stays.
void add_video_rate(platform::Command& cmd, const ConversionJob& job, std::uint32_t k) {
    Args& a = cmd.args;
    const bool cbr = job.rate_control == "cbr";
    if (cbr && is_svtav1(job.encoder)) {
        a.emplace_back("-b:v");
        a.push_back(kbits(k));
        a.emplace_back("-bufsize");
        a.push_back(kbits(twice(k)));
        push(a, {"-svtav1-params", "rc=2:pred-struct=1"});
        return;
    }
    add_bitrate_args(cmd, k, job.rate_control);
    if (cbr && (job.encoder == "libvpx-vp9" || job.encoder == "libaom-av1")) {
        a.emplace_back("-minrate");
        a.push_back(kbits(k));
    }
}

}  // namespace

std::optional<double> frame_rate_value(std::string_view rate) {
    const std::string_view number = named_rate(rate).value_or(rate);
    const auto slash = number.find('/');
    const auto num = text::parse_float(number.substr(0, slash));
    const auto den = slash == std::string_view::npos ? std::optional<double>(1) : text::parse_float(number.substr(slash + 1));
    if (!num || !den || !(*num > 0) || !(*den > 0) || !std::isfinite(*num / *den)) return std::nullopt;
    return *num / *den;
}

bool is_svtav1(std::string_view encoder) {
    return encoder == "svtav1" || encoder == "libsvtav1";
}

std::string format_seconds(double seconds) {
    // to_chars in fixed form with a precision rounds the exact binary value,
    // ties to even, independent of the locale.
    char buf[std::numeric_limits<double>::max_exponent10 + 32];
    auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
    return std::string(buf, r.ptr);
}

void add_bitrate_args(platform::Command& cmd, std::uint32_t video_bitrate_kbps,
                      std::string_view rate_control) {
    const std::string rate = kbits(video_bitrate_kbps);
    cmd.args.emplace_back("-b:v");
    cmd.args.push_back(rate);
    if (rate_control == "cbr") {
        cmd.args.emplace_back("-maxrate");
        cmd.args.push_back(rate);
        cmd.args.emplace_back("-bufsize");
        cmd.args.push_back(kbits(twice(video_bitrate_kbps)));
    }
}

platform::Command build_ffmpeg_command(const ConversionJob& job, bool two_pass,
                                       std::uint8_t pass_number,
                                       const std::optional<std::string>& passlog_prefix,
                                       const std::string& output_target, bool null_format) {
    platform::Command cmd;
    cmd.program = job.ffmpeg_path;
    cmd.hidden = true;
    Args& a = cmd.args;
    push(a, {"-y", "-hide_banner", "-nostats", "-progress", "pipe:1"});
    add_hwaccel(a, job);
    add_input(a, job);
    if (job.clip_duration) {
        a.emplace_back("-t");
        a.push_back(format_seconds(*job.clip_duration));
    }
    a.emplace_back("-c:v");
    a.push_back(job.encoder);
    add_video_filters(a, job, two_pass);
    add_pass_fps_mode(a, job, two_pass);
    if (job.video_bitrate_kbps) add_video_rate(cmd, job, *job.video_bitrate_kbps);
    else add_default_quality(a, job.encoder);
    if (two_pass && pass_number == 1) add_first_pass_audio(a, job);
    else add_audio(a, job);
    if (two_pass && passlog_prefix) add_passes(a, job, pass_number, *passlog_prefix);
    if (null_format) push(a, {"-f", "null"});
    // The first pass's "NUL" goes to the null muxer as it is.
    a.push_back(null_format ? output_target : tool_path_arg(output_target));
    return cmd;
}

}  // namespace zelvo
