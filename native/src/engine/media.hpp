// Media probing: ffprobe's JSON, the native MP4/MOV duration reader, ffmpeg's
// banner, and the preview snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "engine/shell.hpp"
#include "records/records.hpp"

namespace zelvo {

// Native MP4/MOV duration.
struct MoovCandidate {
    std::uint64_t offset;  // of the size field within the searched buffer
    std::uint64_t size;
    bool operator==(const MoovCandidate&) const = default;
};
// The length of the head and of the tail searched for the movie box, and the
// largest movie box that is read.
inline constexpr std::uint64_t kMoovWindow = 4u * 1024 * 1024;
inline constexpr std::uint64_t kMaxMoovBox = 64u * 1024 * 1024;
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
// size * 8 / duration, rounded and saturated; none without a size or for a
// duration that is not above 0.
std::optional<std::uint64_t> derived_bitrate(std::optional<std::uint64_t> size_bytes,
                                             double duration_seconds);
MediaInfo probe_with_ffmpeg(const std::string& ffmpeg, const std::string& input);
// ffmpeg's error output for "-hide_banner -i <input>", as text (invalid UTF-8
// replaced); none when ffmpeg could not be started. The exit status plays no
// part.
std::optional<std::string> ffmpeg_banner_text(const std::string& ffmpeg, const std::string& input);

// ffprobe's JSON, as far as the probe reads it. Every value stays ffprobe's
// text until the MediaInfo is worked out.
struct Format {
    std::optional<std::string> duration;
    std::optional<std::string> size;
    std::optional<std::string> bit_rate;
    bool operator==(const Format&) const = default;
};
struct Stream {
    std::optional<std::string> duration;
    std::optional<std::string> bit_rate;
    bool operator==(const Stream&) const = default;
};
struct Root {
    std::optional<Format> format;
    std::optional<std::vector<Stream>> streams;
    bool operator==(const Root&) const = default;
};
// The strict reader: none when the text is not exactly one Root.
std::optional<Root> deserialize_root(std::string_view text);
MediaInfo media_info_from_root(const Root& root);

// None when the run failed in any way (the caller then falls back).
std::optional<MediaInfo> probe_with_ffprobe(const std::string& ffprobe, const std::string& input);
// The command body of probe_media.
Expected<MediaInfo> probe_media(const App& app, ConversionState& state,
                                const std::string& input_path);

// Preview snapshots.
// SipHash with c compression and d finalization rounds over data.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data,
                      int compression_rounds, int finalization_rounds);
// SipHash-1-3 with a zero key.
std::uint64_t siphash13(std::string_view data);
// The hash of a path text: its UTF-8 bytes and one 0xFF byte.
std::uint64_t path_hash(std::string_view path);
// The requested time reduced to a multiple of 0.5 s (0 when negative or not
// finite), and that time in whole milliseconds.
double snapshot_time(double timestamp_seconds);
std::uint64_t snapshot_millis(double snapshot_seconds);
// "qoro_trim_<hash>_<millis>.jpg"
std::string snapshot_cache_name(std::uint64_t hash, std::uint64_t millis);
// The ffmpeg arguments that render the frame at that time into out_path.
std::vector<std::string> snapshot_args(double snapshot_seconds, const std::string& input,
                                       const std::string& out_path);
// The arguments that render the video's last frame into out_path, for a time
// at which ffmpeg finds no frame (at or past the end of the video).
std::vector<std::string> last_frame_args(const std::string& input, const std::string& out_path);
inline constexpr std::string_view kNoFrameText = "Nessun fotogramma disponibile in questo punto del video";

// The command body of trim_snapshot: the JPEG's path or the error text.
Expected<std::string> trim_snapshot(const App& app, ConversionState& state,
                                    const std::string& input_path, double timestamp_seconds);

}  // namespace zelvo
