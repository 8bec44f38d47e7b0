/*
 * Locates the ffmpeg and ffprobe executables and caches their paths in the shared ConversionState.
 * resolve_tools tries each base directory in turn: the resource directory first, then the
 * executable's directory. In each base, find_tool_in_dir checks fixed spots before falling back to
 * the depth-limited walk in search_tool_tree. A cached result is read under the state's lock and
 * is only rewritten while the guard is not marked.
 */
#include "engine/tools.hpp"

#include <utility>
#include <vector>

#include "engine/text.hpp"
#include "platform/platform.hpp"

namespace zelvo {

// Empty when the platform cannot report the executable's own path.
std::optional<std::string> Shell::executable_dir() const {
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    return platform::parent_directory(*exe);
}

// Depth-first walk with an explicit stack, so the last subfolder listed is searched first. A
// folder at depth_limit is still checked for both names but not listed. With a limit of 6, folders
// six levels below start are checked.
std::optional<std::string> search_tool_tree(const std::string& start, ToolNames names,
                                            int depth_limit) {
    std::vector<std::pair<std::string, int>> stack;
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        for (std::string_view name : {names.first, names.second}) {
            std::string candidate = platform::join_path(folder, name);
            if (platform::is_regular_file(candidate)) return candidate;
        }
        if (depth < depth_limit) {
            for (const auto& entry : platform::list_directory(folder)) {
                std::string sub = platform::join_path(folder, entry);
                if (platform::is_directory(sub)) stack.emplace_back(std::move(sub), depth + 1);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_tool_in_dir(const std::string& base, ToolNames names) {
    const std::string ffmpeg_dir = platform::join_path(base, "ffmpeg");
    const std::string resources_dir =
        platform::join_path(platform::join_path(base, "resources"), "ffmpeg");
    // Names form the outer loop, so "ffmpeg.exe" in base/resources/ffmpeg wins over "ffmpeg" in
    // base.
    for (std::string_view name : {names.first, names.second}) {
        for (const std::string& dir : {base, ffmpeg_dir, resources_dir}) {
            std::string candidate = platform::join_path(dir, name);
            if (platform::is_regular_file(candidate)) return candidate;
        }
    }
    if (platform::is_directory(ffmpeg_dir)) {
        if (auto hit = search_tool_tree(ffmpeg_dir, names, 6)) return hit;
    }
    // This walk covers ffmpeg_dir again, to a deeper limit.
    return search_tool_tree(base, names, 10);
}

namespace {

void store(ConversionState& state, const ToolPaths& paths) {
    auto guard = state.tools.lock();
    if (!guard.marked()) *guard = paths;
}

}  // namespace

Expected<ToolPaths> resolve_tools(const Shell& app, ConversionState& state) {
    std::optional<ToolPaths> cached;
    {
        auto guard = state.tools.lock();
        if (!guard.marked()) cached = *guard;
    }

    std::vector<std::string> bases;
    if (auto res = app.resource_dir(); res.ok()) bases.push_back(*res);
    if (auto exe = app.executable_dir()) bases.push_back(*exe);

    // A complete cache is returned without any search.
    if (cached && cached->ffprobe) return *cached;
    // The cache lacks ffprobe: each base is searched for ffprobe alone. If none turns up, the
    // cached ffmpeg-only paths are returned.
    if (cached) {
        for (const auto& base : bases) {
            if (auto probe = find_tool_in_dir(base, kFfprobeNames)) {
                ToolPaths complete{cached->ffmpeg, text::lossy_utf8(*probe)};
                store(state, complete);
                return complete;
            }
        }
        return *cached;
    }
    for (const auto& base : bases) {
        if (auto ffmpeg = find_tool_in_dir(base, kFfmpegNames)) {
            ToolPaths found{text::lossy_utf8(*ffmpeg), std::nullopt};
            // ffprobe is only looked for in the base that yielded ffmpeg.
            if (auto probe = find_tool_in_dir(base, kFfprobeNames))
                found.ffprobe = text::lossy_utf8(*probe);
            store(state, found);
            return found;
        }
    }
    return unexpected(std::string(kToolsNotFound));
}

}  // namespace zelvo
