// trim_snapshot: one frame of the input rendered by ffmpeg into a small JPEG
// in the temporary folder. The file name carries a hash of the input path and
// the time, so a frame once rendered is answered from the folder.
#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>

#include "engine/input_seek.hpp"
#include "engine/media.hpp"
#include "engine/queries.hpp"
#include "engine/temp_folder.hpp"
#include "engine/text.hpp"
#include "engine/tools.hpp"
#include "platform/platform.hpp"

namespace zelvo {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return x << b | x >> (64 - b); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

std::uint64_t le64(const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return m;
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data,
                      int compression_rounds, int finalization_rounds) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
               k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(le64(p + i, 8), compression_rounds);
    const std::uint64_t last = le64(p + whole, n - whole) | static_cast<std::uint64_t>(n & 0xff) << 56;
    s.compress(last, compression_rounds);
    s.v2 ^= 0xff;
    for (int i = 0; i < finalization_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view data) { return siphash(0, 0, data, 1, 3); }

std::uint64_t path_hash(std::string_view path) {
    std::string bytes(path);
    bytes.push_back('\xFF');
    return siphash13(bytes);
}

double snapshot_time(double timestamp_seconds) {
    if (!std::isfinite(timestamp_seconds) || timestamp_seconds < 0.0) return 0.0;
    return std::round(timestamp_seconds * 2.0) * 0.5;
}

std::uint64_t snapshot_millis(double snapshot_seconds) {
    return text::round_to_u64(snapshot_seconds * 1000.0);
}

std::string snapshot_cache_name(std::uint64_t hash, std::uint64_t millis) {
    return "qoro_trim_" + std::to_string(hash) + "_" + std::to_string(millis) + ".jpg";
}

namespace {
// Both renderings: at most 960 pixels wide, the height kept in proportion
// and even.
constexpr const char* kFrameScale = "scale='min(960,iw)':-2";

std::string fixed3(double seconds) {
    // Fixed point with three decimals and '.', whatever the locale.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
    return std::string(buf, r.ec == std::errc() ? r.ptr : buf);
}
}  // namespace

std::vector<std::string> snapshot_args(double snapshot_seconds, const std::string& input,
                                       const std::string& out_path) {
    return {"-y",        "-hide_banner", "-loglevel", "error",
            "-ss",       fixed3(snapshot_seconds), "-i",     tool_path_arg(input),
            "-frames:v", "1",            "-vf",       kFrameScale,
            "-q:v",      "4",            tool_path_arg(out_path)};
}

std::vector<std::string> last_frame_args(const std::string& input, const std::string& out_path) {
    // From the key frame before the last second on, every frame is written
    // over the one before ("-update"), so the file ends with the last one.
    // Without the exact seek, and with every frame passed on whatever its
    // time, the key frame itself counts too: a video that ends before the
    // file does (a longer audio track) still gives its last frame.
    return {"-y", "-hide_banner", "-loglevel", "error",
            "-noaccurate_seek", "-sseof", "-1",
            "-i", tool_path_arg(input),
            "-vf", kFrameScale, "-q:v", "4",
            "-fps_mode", "passthrough", "-update", "1",
            tool_path_arg(out_path)};
}

namespace {

// Beyond this the search goes straight to the start of the input.
constexpr double kLongestLead = 16384.0;

// The frame at the time (at, in seconds on the clock that the input is read
// on), or the last frame when the video ends before it, decoded forward from
// wherever reading starts: each frame is written over the one before, every
// frame before the time, then the first one at or after it, and nothing
// later. Only frames from the first key frame on count, so that no picture
// that a decoder built on missing references is ever shown (the HEVC decoder
// gives such pictures up to the first key frame after a seek). Nothing is
// written when that key frame comes after the time: reading must start
// further back. Decoding ends a second after the time at the latest. The
// frames are numbered anew for the picture writer, which refuses two with
// one time, as streams short of timestamps give them.
std::string forward_filter(double at) {
    const std::string t = fixed3(at);
    return "trim=end=" + fixed3(at + 1.0) + ",select=eq(key\\,1)+not(isnan(prev_selected_n)),select='lt(t," + t +
           ")+gte(t," + t + ")*lte(start_t," + t + ")*(isnan(prev_selected_t)+lt(prev_selected_t," + t + "))'," +
           kFrameScale + ",setpts=N/TB";
}

std::vector<std::string> forward_args(std::vector<std::string> input_options, const std::string& input,
                                      std::optional<int> video_index, double at, const std::string& out_path) {
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    for (auto& a : input_options) args.push_back(std::move(a));
    args.emplace_back("-i");
    args.push_back(tool_path_arg(input));
    if (video_index) {
        args.emplace_back("-map");
        args.push_back("0:" + std::to_string(*video_index));
    }
    for (const char* a : {"-vf"}) args.emplace_back(a);
    args.push_back(forward_filter(at));
    for (const char* a : {"-q:v", "4", "-fps_mode", "passthrough", "-update", "1"}) args.emplace_back(a);
    args.push_back(tool_path_arg(out_path));
    return args;
}

// Decoding starts `lead` seconds before the time with ffmpeg's own seek and
// clock, or at the start of the input when there is none.
std::vector<std::string> decode_forward_args(double seconds, std::optional<double> lead,
                                             const std::string& input, const std::string& out_path) {
    std::vector<std::string> seek;
    if (lead) seek = {"-ss", fixed3(seconds - *lead)};
    return forward_args(std::move(seek), input, std::nullopt, lead ? *lead : seconds, out_path);
}

// Where a rendered frame ends up: moved onto its cache name, or, when that
// name is held by something this user may not replace, left under its fresh
// name. A fresh file that ffmpeg left empty holds no frame: it is removed and
// the cache name is answered, so that the next request renders again.
std::string settle_frame(const std::string& fresh, const std::string& cache_path) {
    if (platform::file_size(fresh).value_or(0) == 0) {
        (void)platform::remove_file(fresh);
        return cache_path;
    }
    if (platform::rename_file(fresh, cache_path).ok()) return cache_path;
    return fresh;
}

}  // namespace

Expected<std::string> trim_snapshot(const App& app, ConversionState& state,
                                    const std::string& input_path, double timestamp_seconds) {
    auto tools = resolve_tools(*app, state);
    if (!tools) return unexpected(std::move(tools).error());

    if (!text::trim(input_path).empty() && !platform::is_regular_file(input_path))
        return unexpected("File di input non valido");

    const double seconds = snapshot_time(timestamp_seconds);
    auto folder = temp_folder();
    if (!folder) return unexpected(std::move(folder).error());
    const std::string& dir = *folder;
    const std::string name = snapshot_cache_name(path_hash(input_path), snapshot_millis(seconds));
    const std::string cache_path = platform::join_path(dir, name);
    // The temporary folder is often shared with other accounts, and the
    // names are predictable: only a file of this user's own, not a link, is
    // taken for a frame rendered before.
    if (platform::is_own_plain_file(cache_path)) return text::lossy_utf8(cache_path);

    // ffmpeg writes into a file made for this request alone, never through
    // whatever else may lie under the cache name.
    const std::string stem = name.substr(0, name.size() - std::string_view(".jpg").size()) + ".";
    auto fresh = platform::create_unique_file(dir, stem, ".jpg");
    if (!fresh)
        return unexpected("Impossibile creare il fotogramma: " + platform::system_error_text(fresh.error()));

    auto render = [&](std::vector<std::string> args) {
        platform::Command cmd;
        cmd.program = tools->ffmpeg;
        cmd.args = std::move(args);
        return run_collect(std::move(cmd), Collect::Stderr);
    };
    const auto wrote_nothing = [&](const auto& run) {
        return run && run->status.success() && platform::file_size(*fresh).value_or(0) == 0;
    };
    const auto no_frame = [&]() -> Expected<std::string> {
        (void)platform::remove_file(*fresh);
        return unexpected(std::string(kNoFrameText));
    };
    // The first frame there is, from the first key frame on: a stream cut
    // anywhere may begin with frames that cannot be decoded, up to a key
    // frame after the time.
    const auto first_frame = [&] {
        return render({"-y", "-hide_banner", "-loglevel", "error", "-i", tool_path_arg(input_path), "-frames:v", "1",
                       "-vf", std::string("select=eq(key\\,1)+not(isnan(prev_selected_n)),") + kFrameScale, "-q:v",
                       "4", tool_path_arg(*fresh)});
    };
    auto run = [&] {
        const SeekKind kind = seek_kind(input_path);
        if (kind == SeekKind::Indexed) return render(snapshot_args(seconds, input_path, *fresh));
        if (kind == SeekKind::Untimed) {
            // Nothing to seek by: the frames are counted from the start.
            auto forward = render(decode_forward_args(seconds, std::nullopt, input_path, *fresh));
            return wrote_nothing(forward) ? first_frame() : forward;
        }
        // A timestamped stream is read on its own clock from just before a
        // key frame at or before the time, found in ffprobe's listing of its
        // packets.
        if (tools->ffprobe) {
            const std::int64_t time_us = static_cast<std::int64_t>(snapshot_millis(seconds)) * 1000;
            std::optional<Expected<CollectedRun, int>> last;
            const auto file = search_key_seek(
                *tools->ffprobe, input_path, time_us, [&](std::optional<double> seek, const InputFacts& facts) {
                    if (!facts.video_index) return true;
                    last = render(forward_args(file_clock_args(seek, *facts.start_us + time_us,
                                                               !times_missing_frames_wrongly(facts)),
                                               input_path,
                                               facts.video_index, 0.0, *fresh));
                    return !wrote_nothing(*last);
                });
            if (file) return last && !wrote_nothing(*last) ? std::move(*last) : first_frame();
        }
        // Without ffprobe's listing: decoded from further and further back
        // until a key frame before the time is met, at last from the start of
        // the input.
        for (double lead = 1.0;; lead *= 4.0) {
            const bool from_start = lead >= seconds || lead > kLongestLead;
            auto forward = render(decode_forward_args(
                seconds, from_start ? std::nullopt : std::optional(lead), input_path, *fresh));
            if (!wrote_nothing(forward)) return forward;
            if (from_start) return first_frame();
        }
    }();
    // At or past the last frame ffmpeg finds nothing to write and still
    // ends well: the end of the video is shown instead, and where there is
    // no frame at all the answer says so, never naming a file that is not
    // there.
    if (wrote_nothing(run)) {
        run = render(last_frame_args(input_path, *fresh));
        if (wrote_nothing(run)) return no_frame();
    }
    const std::string frame = settle_frame(*fresh, cache_path);
    if (!run) return unexpected("Impossibile avviare ffmpeg: " + platform::system_error_text(run.error()));
    if (run->status.success()) return text::lossy_utf8(frame);
    std::string message(text::trim(text::lossy_utf8(run->output)));
    if (message.empty()) return unexpected("ffmpeg fallito");
    return unexpected(std::move(message));
}

}  // namespace zelvo
