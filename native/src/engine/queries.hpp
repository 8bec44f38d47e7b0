// One-shot tool runs whose standard output becomes a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace zelvo {

std::optional<std::string> ffmpeg_version(const std::string& ffmpeg);
std::vector<std::string> list_hwaccels(const std::string& ffmpeg);
std::vector<std::string> list_encoders(const std::string& ffmpeg);
// Runs a prepared command (its streams are set here: stdin and stderr the
// null device, stdout a pipe) and gives its whole output trimmed, or nothing
// on any failure (not started, non-zero exit, output not UTF-8).
std::optional<std::string> run_capture_stdout(platform::Command cmd);

// A hidden run (stdin and the other stream on the null device) with one
// stream, stdout or stderr, collected whole; waited for to its end. The
// error is the errno of a start or wait that failed.
struct CollectedRun {
    std::string output;
    bool read_ok = true;  // the stream was read to its end
    platform::ExitStatus status;
};
enum class Collect { Stdout, Stderr };
Expected<CollectedRun, int> run_collect(platform::Command cmd, Collect which);

// A path as an input or output argument of ffmpeg or ffprobe. They read a
// name that begins with "-" as an option and one with a "name:" prefix
// before any "/" as a protocol address ("pipe:1", "http:..."); such a path
// is given as "file:" and the path, which opens exactly that file. Every
// other path is given as it is.
std::string tool_path_arg(const std::string& path);

// Whether a tool may be given this input: a regular file, or a name that
// does not exist (the tool then reports that itself). Anything else that
// exists, a FIFO, a device or a folder, is never opened.
bool input_is_openable(const std::string& path);

std::optional<std::string> parse_encoder_line(std::string_view line);
// The pure halves of the queries, on collected output.
std::optional<std::string> version_from_output(std::string_view out);
std::vector<std::string> hwaccels_from_output(std::string_view out);
std::vector<std::string> encoders_from_output(std::string_view out);

}  // namespace zelvo
