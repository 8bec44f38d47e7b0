// The probe without ffprobe: the size from the file system, the duration from
// the native MP4/MOV reader or from the "Duration:" line that ffmpeg writes
// about its input, and the bitrate from that line or derived from the two.
#include <cerrno>
#include <limits>

#include "engine/media.hpp"
#include "engine/queries.hpp"
#include "engine/text.hpp"
#include "platform/platform.hpp"

namespace zelvo {

// Reads "<number> kb/s" and returns bits per second: "1500 kb/s" gives 1500000. A first token of
// N/A, another unit, or fewer than two tokens give none; values above max/1000 become the u64
// maximum instead of wrapping.
std::optional<std::uint64_t> parse_bitrate_kbps(std::string_view value) {
    auto tokens = text::split_white_space(text::trim(value));
    if (tokens.size() < 2 || tokens[0] == "N/A") return std::nullopt;
    auto kbps = text::parse_u64(tokens[0]);
    if (!kbps || tokens[1] != "kb/s") return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return *kbps > kMax / 1000 ? kMax : *kbps * 1000;
}

// Only the first line holding "Duration:" is read. Its time up to the first comma is split on
// colons into hours, minutes and seconds, so "00:01:30.50" gives 90.5.
BannerResult parse_ffmpeg_banner(std::string_view output) {
    constexpr std::string_view kDuration = "Duration:";
    constexpr std::string_view kBitrate = "bitrate:";
    BannerResult result;
    for (std::string_view raw : text::split_lines(output)) {
        std::string_view line = text::trim(raw);
        std::size_t at = line.find(kDuration);
        if (at == std::string_view::npos) continue;
        std::string_view rest = text::trim(line.substr(at + kDuration.size()));

        std::string_view time = text::trim(rest.substr(0, rest.find(',')));
        std::vector<std::string_view> pieces;
        for (std::size_t start = 0;;) {
            std::size_t colon = time.find(':', start);
            pieces.push_back(time.substr(start, colon == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        // Fewer than three pieces, as for "N/A", leave the duration unset; the bitrate is still
        // read.
        if (pieces.size() >= 3) {
            auto h = text::parse_float(text::trim(pieces[0]));
            auto m = text::parse_float(text::trim(pieces[1]));
            auto s = text::parse_float(text::trim(pieces[2]));
            if (h && m && s) result.duration_seconds = *h * 3600.0 + *m * 60.0 + *s;
        }

        if (std::size_t b = rest.find(kBitrate); b != std::string_view::npos)
            result.bitrate_bps = parse_bitrate_kbps(rest.substr(b + kBitrate.size()));
        // Returns after that first line even when neither value parsed.
        return result;
    }
    return result;
}

std::optional<std::uint64_t> derived_bitrate(std::optional<std::uint64_t> size_bytes,
                                             double duration_seconds) {
    // The !(d > 0) form also rejects NaN; 1000000 bytes over 8 s give 1000000 bps.
    if (!size_bytes || !(duration_seconds > 0.0)) return std::nullopt;
    return text::round_to_u64(static_cast<double>(*size_bytes) * 8.0 / duration_seconds);
}

std::optional<std::string> ffmpeg_banner_text(const std::string& ffmpeg, const std::string& input) {
    platform::Command cmd;
    cmd.program = ffmpeg;
    cmd.args = {"-hide_banner", "-i", tool_path_arg(input)};
    auto run = run_collect(std::move(cmd), Collect::Stderr);
    // ffmpeg's exit status is not checked; only whether it started and its stderr was read in
    // full.
    if (!run || !run->read_ok) return std::nullopt;
    return text::lossy_utf8(run->output);
}

MediaInfo probe_with_ffmpeg(const std::string& ffmpeg, const std::string& input) {
    MediaInfo info;
    info.size_bytes = platform::file_size(input);
    // A duration from the native MP4/MOV reader skips ffmpeg entirely; the bitrate is then derived
    // from size and duration.
    if (auto d = mp4_duration(input)) {
        info.duration_seconds = d;
        info.bitrate_bps = derived_bitrate(info.size_bytes, *d);
        return info;
    }

    BannerResult banner;
    if (auto text = ffmpeg_banner_text(ffmpeg, input)) banner = parse_ffmpeg_banner(*text);

    info.duration_seconds = banner.duration_seconds ? banner.duration_seconds : mp4_duration(input);
    info.bitrate_bps = banner.bitrate_bps;
    // Without a bitrate from the banner, one is derived when a duration is known.
    if (!info.bitrate_bps && info.duration_seconds)
        info.bitrate_bps = derived_bitrate(info.size_bytes, *info.duration_seconds);
    return info;
}

}  // namespace zelvo
