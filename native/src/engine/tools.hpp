// The tool locator: where ffmpeg and ffprobe are, cached in ConversionState.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "engine/shell.hpp"
#include "engine/state.hpp"

namespace zelvo {

// The error text resolve_tools returns when no base directory yields an ffmpeg.
inline constexpr std::string_view kToolsNotFound =
    "FFmpeg non incluso nell'app (modalità offline). Ricompila: il build scarica e include "
    "FFmpeg automaticamente.";

// Two file names for one tool; within any one folder, first is always tried before second.
struct ToolNames {
    std::string_view first;   // "ffmpeg.exe"
    std::string_view second;  // "ffmpeg"
};
// The ".exe" name comes first, so where both files exist side by side it wins.
inline constexpr ToolNames kFfmpegNames{"ffmpeg.exe", "ffmpeg"};
inline constexpr ToolNames kFfprobeNames{"ffprobe.exe", "ffprobe"};

Expected<ToolPaths> resolve_tools(const Shell& app, ConversionState& state);
std::optional<std::string> find_tool_in_dir(const std::string& base, ToolNames names);
std::optional<std::string> search_tool_tree(const std::string& start, ToolNames names,
                                            int depth_limit);

}  // namespace zelvo
