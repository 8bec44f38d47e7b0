// The start_conversion command: checks, duration probe, trim, encoder choice
// and the start of the worker thread.
#include <system_error>
#include <thread>

#include "engine/background.hpp"
#include "engine/conversion.hpp"
#include "engine/input_seek.hpp"
#include "engine/media.hpp"
#include "engine/queries.hpp"
#include "engine/text.hpp"
#include "engine/tools.hpp"

namespace zelvo {

namespace {

// Candidate encoders by hardware choice and codec, in the order of preference.
struct CandidateRow {
    std::string_view hw;
    std::string_view codec;
    std::vector<std::string_view> encoders;
};

const std::vector<CandidateRow>& candidate_table() {
    static const std::vector<CandidateRow> table = {
        {"auto", "h264", {"h264_nvenc", "h264_qsv", "h264_amf", "libx264"}},
        {"auto", "hevc", {"hevc_nvenc", "hevc_qsv", "hevc_amf", "libx265"}},
        {"auto", "vp9", {"libvpx-vp9"}},
        {"auto", "av1", {"libaom-av1", "svtav1"}},
        {"none", "h264", {"libx264"}},
        {"none", "hevc", {"libx265"}},
        {"none", "vp9", {"libvpx-vp9"}},
        {"none", "av1", {"libaom-av1", "svtav1"}},
        {"nvenc", "h264", {"h264_nvenc"}},
        {"nvenc", "hevc", {"hevc_nvenc"}},
        {"qsv", "h264", {"h264_qsv"}},
        {"qsv", "hevc", {"hevc_qsv"}},
        {"amf", "h264", {"h264_amf"}},
        {"amf", "hevc", {"hevc_amf"}},
    };
    return table;
}

const std::vector<std::string_view>& candidates(std::string_view hw, std::string_view codec) {
    static const std::vector<std::string_view> none;
    for (const auto& row : candidate_table())
        if (row.hw == hw && row.codec == codec) return row.encoders;
    return none;
}

// The entry of ffmpeg's list that a candidate stands for, in the list's order.
std::optional<std::string> find_listed(std::string_view candidate,
                                       const std::vector<std::string>& encoders) {
    for (const auto& listed : encoders) {
        if (listed == candidate) return listed;
        if (candidate == "svtav1" && is_svtav1(listed)) return listed;
    }
    return std::nullopt;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// How the input is read (none: ffmpeg's own seek before "-i"), and whether
// its video is a cover picture. Asked of ffprobe only when a window starts
// inside the input, or for a two-pass job without a rate (whose cover
// picture needs one); without ffprobe, ffmpeg's own seek is kept.
std::pair<std::optional<InputClock>, bool> input_clock(const ToolPaths& tools, const std::string& input,
                                                      std::optional<double> seek_start, bool cover_needs_rate,
                                                      const std::optional<std::string>& framerate) {
    const SeekKind kind = seek_kind(input);
    if (seek_start && kind == SeekKind::Untimed) return {InputClock{InputClock::Kind::Untimed}, false};
    if (!tools.ffprobe || (!seek_start && !cover_needs_rate)) return {std::nullopt, false};
    if (seek_start && kind == SeekKind::Timestamped) {
        const std::int64_t start_us = millis_micros(*seek_start);
        std::optional<InputClock> clock;
        const auto file = search_key_seek(
            *tools.ffprobe, input, start_us, [&](std::optional<double> seek, const InputFacts& facts) {
                // Without a picture there is no key frame to look for.
                if (!facts.video_index) return true;
                const std::int64_t offset = *facts.start_us + start_us;
                const bool fill_in = !times_missing_frames_wrongly(facts);
                if (seek && !key_frame_reached(tools.ffmpeg, input, *facts.video_index, seek, offset, fill_in))
                    return false;
                const auto rate = framerate ? frame_rate_value(*framerate) : facts.video_rate;
                clock = InputClock{InputClock::Kind::FileClock, seek, offset, fill_in, rate ? 1.0 / *rate : 0.0};
                return true;
            });
        const bool cover = file && file->cover_only;
        if (cover) return {InputClock{InputClock::Kind::Cover}, true};
        return {clock, false};
    }
    const auto facts = probe_input_facts(*tools.ffprobe, input, std::nullopt);
    const bool cover = facts && facts->cover_only;
    if (cover && seek_start) return {InputClock{InputClock::Kind::Cover}, true};
    return {std::nullopt, cover};
}

}  // namespace

TrimWindow apply_trim(std::optional<double> trim_start, std::optional<double> trim_end,
                      std::optional<double> probed_duration) {
    const double s = trim_start.value_or(0.0);
    std::optional<double> d = probed_duration;
    bool trimmed = false;
    if (trim_end) {
        if (*trim_end > s) {
            d = *trim_end - s;
            trimmed = true;
        }
    } else if (d && s > 0 && *d > s) {
        d = *d - s;
        trimmed = true;
    }
    TrimWindow w;
    if (s > 0) w.seek_start = s;
    if (trimmed && *d > 0) w.clip_duration = d;
    w.progress_duration = d;
    return w;
}

std::string resolve_video_codec(std::string_view vcodec, std::string_view container) {
    if (vcodec == "auto") return container == "webm" ? "vp9" : "h264";
    return std::string(vcodec);
}

bool is_hardware_encoder(std::string_view encoder) {
    return ends_with(encoder, "_nvenc") || ends_with(encoder, "_qsv") || ends_with(encoder, "_amf");
}

std::optional<std::string> choose_video_encoder(std::string_view hw, std::string_view codec,
                                                const std::vector<std::string>& encoders,
                                                const EncoderCheck& hardware_works) {
    auto pick = [&](std::string_view row, bool test_hardware) -> std::optional<std::string> {
        for (auto candidate : candidates(row, codec)) {
            auto listed = find_listed(candidate, encoders);
            if (!listed) continue;
            if (test_hardware && hardware_works && is_hardware_encoder(*listed) &&
                !hardware_works(*listed))
                continue;
            return listed;
        }
        return std::nullopt;
    };
    if (auto e = pick(hw, hw == "auto")) return e;
    return pick("none", false);
}

std::optional<double> probe_duration(const ToolPaths& tools, const std::string& input_path) {
    if (tools.ffprobe) {
        platform::Command cmd;
        cmd.program = *tools.ffprobe;
        cmd.args = {"-v", "error", "-show_entries", "format=duration", "-of",
                    "default=noprint_wrappers=1:nokey=1", tool_path_arg(input_path)};
        cmd.hidden = true;
        if (auto out = run_capture_stdout(std::move(cmd)))
            if (auto value = text::parse_float(*out)) return value;
    }
    if (auto d = mp4_duration(input_path)) return d;

    auto banner = ffmpeg_banner_text(tools.ffmpeg, input_path);
    if (!banner) return std::nullopt;
    return parse_ffmpeg_banner(*banner).duration_seconds;
}

Expected<void> start_conversion(const App& app, ConversionState& state, ConvertRequest request) {
    auto slot = state.child.lock();
    if (slot.marked()) return unexpected(std::string(kLockText));
    // A job counts as running from its accepted start to its end event, also
    // while none of its passes has a process registered.
    if (slot->has_value() || jobs::active(state)) return unexpected(std::string(kBusyText));

    auto tools = resolve_tools(*app, state);
    if (!tools) return unexpected(tools.error());
    // An input that exists but is no regular file (a FIFO, a device, a
    // folder) is refused before any tool could block on it or read it.
    if (!input_is_openable(request.input_path)) return unexpected("File di input non valido");
    const std::string& ffmpeg = tools->ffmpeg;
    if (!ffmpeg_version(ffmpeg))
        return unexpected("FFmpeg non trovato nel PATH (o non eseguibile)");
    std::vector<std::string> hwaccels = list_hwaccels(ffmpeg);
    const std::vector<std::string> encoders = list_encoders(ffmpeg);

    const auto probed = probe_duration(*tools, request.input_path);
    const TrimWindow trim =
        apply_trim(request.trim_start_seconds, request.trim_end_seconds, probed);

    const std::string codec = resolve_video_codec(request.vcodec, request.container);
    // With "auto" every listed hardware candidate is tested, all at once.
    std::map<std::string, bool> hardware;
    if (request.hw == "auto") {
        std::vector<std::string> listed;
        for (auto candidate : candidates("auto", codec))
            if (auto e = find_listed(candidate, encoders); e && is_hardware_encoder(*e))
                listed.push_back(*e);
        if (!listed.empty()) hardware = hardware_encoders_work(ffmpeg, listed);
    }
    auto encoder = choose_video_encoder(
        request.hw, codec, encoders,
        [&](const std::string& e) { auto it = hardware.find(e); return it != hardware.end() && it->second; });
    if (!encoder) return unexpected("Encoder video non supportato");

    const std::uint8_t pass_count = request.pass_count.value_or(1);
    if (pass_count == 2 && !request.video_bitrate_kbps)
        return unexpected("Per 2 pass è necessario impostare un bitrate video");
    std::string rate_control = request.rate_control.value_or("vbr");
    if (pass_count == 2 && rate_control == "cbr")
        return unexpected("2 pass è disponibile solo con VBR");
    // ffmpeg compares the two path texts only, and with "-y" it would empty
    // the input it is about to read when the output reaches the same file
    // under another name: through a linked folder, a "./" segment, a hard
    // or symbolic link, or another letter case on a file system that ignores
    // it.
    if (platform::same_file(request.input_path, request.output_path))
        return unexpected(std::string(kSameFileText));
    // A window that starts at or past the end holds nothing: ffmpeg would
    // write a file without a stream, or a few milliseconds of sound, and
    // end well all the same.
    if (trim.seek_start && probed && *probed - *trim.seek_start < kTrimEndMargin)
        return unexpected(std::string(kTrimPastEndText));

    const std::uint8_t passes = pass_count;
    auto [clock, cover] = input_clock(*tools, request.input_path, trim.seek_start,
                                      passes == 2 && !request.framerate, request.framerate);

    ConversionJob job{
        trim.seek_start,
        trim.clip_duration,
        trim.progress_duration,
        app,
        std::move(*encoder),
        ffmpeg,
        std::move(request.hw),
        std::move(hwaccels),
        std::move(request.input_path),
        std::move(rate_control),
        std::move(request.acodec),
        std::move(request.output_path),
        std::move(request.framerate),
        request.video_bitrate_kbps,
        request.audio_bitrate_kbps,
        pass_count,
        clock,
        cover,
    };
    jobs::begin(state);
    slot.unlock();

    background::enter();
    try {
        std::thread([job = std::move(job)]() mutable {
            run_conversion_job(std::move(job));
            background::leave();
        }).detach();
    } catch (const std::system_error& e) {
        background::leave();
        {
            auto again = state.child.lock();
            jobs::finish(state);
        }
        return unexpected("Impossibile avviare la conversione: " +
                          platform::system_error_text(e.code().value()));
    }
    return {};
}

}  // namespace zelvo
