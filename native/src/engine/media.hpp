// Media probing: ffprobe's JSON, the native MP4/MOV duration reader, ffmpeg's
// banner, and the preview snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expected.hpp"
#include "engine/shell.hpp"
#include "records/records.hpp"

namespace zelvo {

// Native MP4/MOV duration.
struct MoovCandidate {
    std::uint64_t offset;  // of the size field within the searched buffer
    std::uint64_t size;
    bool operator==(const MoovCandidate&) const = default;
};
std::optional<double> mp4_duration(const std::string& path);
std::optional<MoovCandidate> find_moov_box(std::string_view buffer, bool tail_mode);
std::optional<double> parse_moov_duration(std::string_view box);

// ffmpeg's banner.
struct BannerResult {
    std::optional<double> duration_seconds;
    std::optional<std::uint64_t> bitrate_bps;
};
BannerResult parse_ffmpeg_banner(std::string_view text);
std::optional<std::uint64_t> parse_bitrate_kbps(std::string_view text);
MediaInfo probe_with_ffmpeg(const std::string& ffmpeg, const std::string& input);

// ffprobe.
std::optional<MediaInfo> probe_with_ffprobe(const std::string& ffprobe, const std::string& input);
// The command body of probe_media.
Expected<MediaInfo> probe_media(const App& app, ConversionState& state,
                                const std::string& input_path);

// The command body of trim_snapshot: the JPEG's path or the error text.
Expected<std::string> trim_snapshot(const App& app, ConversionState& state,
                                    const std::string& input_path, double timestamp_seconds);

}  // namespace zelvo
