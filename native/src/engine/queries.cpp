/*
 * Runs a tool once, hidden, with one output stream collected, and turns that output into values:
 * ffmpeg's version line, its hardware acceleration methods and its encoder names. run_collect
 * starts the command, reads the chosen pipe to its end, closes it and only then waits for the
 * exit. capture keeps the output only after a zero exit and valid UTF-8. The ffmpeg queries pass
 * fixed arguments and hand the text to the pure parsers below.
 */
#include "engine/queries.hpp"

#include "engine/text.hpp"

namespace zelvo {

std::string tool_path_arg(const std::string& path) {
    const auto colon = path.find(':');
    // With no '/' at all, find gives npos, so any colon counts: "pipe:1" and "C:/x" (colon 1
    // before slash 2) are protocol-like, while "a/b:c" (slash 1 before colon 3) is not.
    const bool protocol_like = colon != std::string::npos && colon < path.find('/');
    // "-clip.mp4" becomes "file:-clip.mp4"; an empty path stays empty.
    if (!path.empty() && (path.front() == '-' || protocol_like)) return "file:" + path;
    return path;
}

bool input_is_openable(const std::string& path) {
    const auto kind = platform::path_kind(path);
    return kind == platform::PathKind::Regular || kind == platform::PathKind::Missing;
}

Expected<CollectedRun, int> run_collect(platform::Command cmd, Collect which) {
    const bool out = which == Collect::Stdout;
    cmd.hidden = true;
    cmd.stdin_mode = platform::Stdio::Null;
    cmd.stdout_mode = out ? platform::Stdio::Pipe : platform::Stdio::Null;
    cmd.stderr_mode = out ? platform::Stdio::Null : platform::Stdio::Pipe;
    auto child = platform::spawn(cmd);
    if (!child) return unexpected(child.error());
    platform::Fd& pipe = out ? child->stdout_pipe : child->stderr_pipe;
    CollectedRun run;
    // Reading to the end before waiting keeps a child that fills the pipe from blocking while it
    // is waited for.
    auto bytes = platform::read_to_end(pipe);
    pipe.reset();
    if (bytes) run.output = std::move(*bytes);
    else run.read_ok = false;
    auto status = child->wait();
    // When the wait fails, whatever was read is dropped.
    if (!status) return unexpected(status.error());
    run.status = *status;
    return run;
}

namespace {

// The whole standard output when the run exited 0 and it is valid UTF-8.
std::optional<std::string> capture(platform::Command cmd) {
    auto run = run_collect(std::move(cmd), Collect::Stdout);
    if (!run || !run->read_ok || !run->status.success() || !text::is_valid_utf8(run->output))
        return std::nullopt;
    return std::move(run->output);
}

std::optional<std::string> capture_ffmpeg(const std::string& ffmpeg,
                                          std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = ffmpeg;
    cmd.args = std::move(args);
    return capture(std::move(cmd));
}

}  // namespace

std::optional<std::string> run_capture_stdout(platform::Command cmd) {
    auto out = capture(std::move(cmd));
    if (!out) return std::nullopt;
    return std::string(text::trim(*out));
}

std::optional<std::string> version_from_output(std::string_view out) {
    if (out.empty()) return std::nullopt;
    auto nl = out.find('\n');
    // Without a line feed, substr with npos keeps the whole text as the version.
    return std::string(text::trim(out.substr(0, nl)));
}

std::vector<std::string> hwaccels_from_output(std::string_view out) {
    std::vector<std::string> list;
    for (auto line : text::split_lines(out)) {
        auto t = text::trim(line);
        if (t.empty() || t == "Hardware acceleration methods:") continue;
        list.emplace_back(t);
    }
    return list;
}

std::optional<std::string> parse_encoder_line(std::string_view line) {
    auto t = text::trim(line);
    // Lines of dashes are skipped; otherwise the second whitespace-separated token is taken, so
    // "V..... libx264 text" gives "libx264".
    if (t.empty() || t.front() == '-') return std::nullopt;
    auto tokens = text::split_white_space(t);
    if (tokens.size() < 2) return std::nullopt;
    return std::string(tokens[1]);
}

std::vector<std::string> encoders_from_output(std::string_view out) {
    std::vector<std::string> list;
    for (auto line : text::split_lines(out))
        if (auto name = parse_encoder_line(line)) list.push_back(std::move(*name));
    return list;
}

std::optional<std::string> ffmpeg_version(const std::string& ffmpeg) {
    auto out = capture_ffmpeg(ffmpeg, {"-version"});
    if (!out) return std::nullopt;
    return version_from_output(*out);
}

std::vector<std::string> list_hwaccels(const std::string& ffmpeg) {
    auto out = capture_ffmpeg(ffmpeg, {"-hide_banner", "-hwaccels"});
    // Any failed run gives an empty list, not an error.
    return out ? hwaccels_from_output(*out) : std::vector<std::string>{};
}

std::vector<std::string> list_encoders(const std::string& ffmpeg) {
    auto out = capture_ffmpeg(ffmpeg, {"-hide_banner", "-encoders"});
    return out ? encoders_from_output(*out) : std::vector<std::string>{};
}

}  // namespace zelvo
