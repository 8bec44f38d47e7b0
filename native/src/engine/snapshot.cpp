// trim_snapshot: one frame of the input rendered by ffmpeg into a small JPEG
// in the temporary folder. The file name carries a hash of the input path and
// the time, so a frame once rendered is answered from the folder.
#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>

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

// MPEG transport streams: 188-byte packets, 192 with a time code before
// each, 204 with error correction after it. ffmpeg has no index for these:
// it seeks by the timestamps of whatever packets it finds, and so lands as
// a rule on a frame that is no key frame. The decoder then gives nothing up
// to the next key frame, so the seek before the input shows a later frame
// than the one asked for, or none at all when no key frame follows.
bool seeks_off_key_frames(const std::string& path) {
    auto file = platform::ReadFile::open(path);
    if (!file) return false;
    auto size = file->size();
    if (!size) return false;
    char head[2048];
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*size, sizeof head));
    if (n < 4 || !file->read_exact_at(0, head, n)) return false;
    constexpr int kPackets = 5;
    for (std::size_t packet : {188u, 192u, 204u}) {
        for (std::size_t first = 0; first < packet && first + (kPackets - 1) * packet < n; ++first) {
            int found = 0;
            while (found < kPackets && head[first + found * packet] == 0x47) ++found;
            if (found == kPackets) return true;
        }
    }
    return false;
}

// Decoding starts `lead` seconds before the time (at the start of the input
// when there is none) and goes on frame by frame, each frame written over the
// one before: every frame before the time, then the first one at or after
// it, and nothing later. The file so holds the frame at the time, or, when
// the video ends before it, the last frame. Nothing is written when the first
// frame that could be decoded lies past the time: the key frame before it is
// further back. Decoding ends a second after the time at the latest.
std::vector<std::string> decode_forward_args(double seconds, std::optional<double> lead,
                                             const std::string& input, const std::string& out_path) {
    const double at = lead ? *lead : seconds;
    const std::string t = fixed3(at);
    std::vector<std::string> args{"-y", "-hide_banner", "-loglevel", "error"};
    if (lead) {
        args.push_back("-ss");
        args.push_back(fixed3(seconds - *lead));
    }
    const std::string filter = "trim=end=" + fixed3(at + 1.0) + ",select='lt(t," + t + ")+gte(t," + t +
                               ")*lte(start_t," + t + ")*(isnan(prev_selected_t)+lt(prev_selected_t," + t +
                               "))'," + kFrameScale;
    for (const std::string& a : {std::string("-i"), tool_path_arg(input), std::string("-vf"), filter,
                                 std::string("-q:v"), std::string("4"), std::string("-fps_mode"),
                                 std::string("passthrough"), std::string("-update"), std::string("1"),
                                 tool_path_arg(out_path)})
        args.push_back(a);
    return args;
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
    auto run = [&] {
        if (!seeks_off_key_frames(input_path)) return render(snapshot_args(seconds, input_path, *fresh));
        // Decoded from further and further back until a key frame before the
        // time is met, at last from the start of the input.
        for (double lead = 1.0;; lead *= 4.0) {
            const bool from_start = lead >= seconds || lead > kLongestLead;
            auto forward = render(decode_forward_args(
                seconds, from_start ? std::nullopt : std::optional(lead), input_path, *fresh));
            if (!wrote_nothing(forward)) return forward;
            // A stream cut anywhere may begin with frames that cannot be
            // decoded, up to a key frame after the time: that is the first
            // frame there is.
            if (from_start)
                return render({"-y", "-hide_banner", "-loglevel", "error", "-i", tool_path_arg(input_path),
                               "-frames:v", "1", "-vf", kFrameScale, "-q:v", "4", tool_path_arg(*fresh)});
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
