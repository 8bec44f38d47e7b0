// Placeholder bodies until the media pieces land.
#include "engine/media.hpp"

namespace zelvo {

// Every media query here reports that nothing was found, with an empty optional or a default-built
// result, so callers take their no-data paths.
std::optional<double> mp4_duration(const std::string&) { return std::nullopt; }
std::optional<MoovCandidate> find_moov_box(std::string_view, bool) { return std::nullopt; }
std::optional<double> parse_moov_duration(std::string_view) { return std::nullopt; }
BannerResult parse_ffmpeg_banner(std::string_view) { return {}; }
std::optional<std::uint64_t> parse_bitrate_kbps(std::string_view) { return std::nullopt; }
MediaInfo probe_with_ffmpeg(const std::string&, const std::string&) { return {}; }
std::optional<MediaInfo> probe_with_ffprobe(const std::string&, const std::string&) {
    return std::nullopt;
}
// The two entry points that take the app and the conversion state fail with an error text instead
// of returning empty data.
Expected<MediaInfo> probe_media(const App&, ConversionState&, const std::string&) {
    return unexpected("probe_media non ancora disponibile");
}
Expected<std::string> trim_snapshot(const App&, ConversionState&, const std::string&, double) {
    return unexpected("trim_snapshot non ancora disponibile");
}

}  // namespace zelvo
