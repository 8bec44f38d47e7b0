// The command records and their JSON forms: the ConvertRequest reader, the
// argument readers of every command and the reply writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/expected.hpp"

namespace zelvo {

struct ConvertRequest {
    std::string input_path;
    std::string output_path;
    std::string container;
    std::string hw;
    std::string vcodec;
    std::string acodec;
    std::optional<std::uint32_t> video_bitrate_kbps;
    std::optional<std::uint32_t> audio_bitrate_kbps;
    std::optional<std::string> rate_control;
    std::optional<std::uint8_t> pass_count;
    std::optional<std::string> framerate;
    std::optional<double> trim_start_seconds;
    std::optional<double> trim_end_seconds;
};

struct FfmpegInfo {
    bool available = false;
    std::optional<std::string> version;
    std::vector<std::string> hwaccels;
    std::vector<std::string> encoders;
};

struct MediaInfo {
    std::optional<double> duration_seconds;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::uint64_t> bitrate_bps;
};

struct ProgressPayload {
    double percent = 0;
    double out_time_seconds = 0;
    std::optional<std::string> speed;
};

// Reading the request; the error is the reason text.
Expected<ConvertRequest> convert_request_from_value(const nlohmann::json& v);
Expected<ConvertRequest> convert_request_from_object(const nlohmann::json& v);
Expected<ConvertRequest> convert_request_from_array(const nlohmann::json& v);
// The field position 0..12 of a key, or none.
std::optional<int> convert_request_field(std::string_view key);

// The "found" part of a reason for a JSON value.
std::string describe_json_value(const nlohmann::json& v);

// Argument readers of the command frame. The error is the whole refusal text
// "invalid args `<key>` for command `<cmd>`: <reason>".
Expected<std::string> read_string_arg(const nlohmann::json& args, std::string_view cmd,
                                      std::string_view key);
Expected<double> read_f64_arg(const nlohmann::json& args, std::string_view cmd,
                              std::string_view key);
Expected<ConvertRequest> read_request_arg(const nlohmann::json& args, std::string_view cmd,
                                          std::string_view key);

// Reply and payload writers (compact JSON).
std::string serialize_ffmpeg_info(const FfmpegInfo& info);
std::string serialize_media_info(const MediaInfo& info);
std::string serialize_progress(const ProgressPayload& p);
// A text reply or a text payload (log, done, error, the snapshot path).
std::string serialize_text(std::string_view s);

}  // namespace zelvo
