#include "engine/queries.hpp"

#include "engine/text.hpp"

namespace zelvo {

namespace {

// Runs the command hidden with stdout piped, stdin and stderr on the null
// device; the whole output when it exited 0 and is valid UTF-8.
std::optional<std::string> capture(platform::Command cmd) {
    cmd.hidden = true;
    cmd.stdin_mode = platform::Stdio::Null;
    cmd.stdout_mode = platform::Stdio::Pipe;
    cmd.stderr_mode = platform::Stdio::Null;
    auto child = platform::spawn(cmd);
    if (!child) return std::nullopt;
    auto out = platform::read_to_end(child->stdout_pipe);
    child->stdout_pipe.reset();
    auto status = child->wait();
    if (!out || !status || !status->success() || !text::is_valid_utf8(*out)) return std::nullopt;
    return std::move(*out);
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
    return out ? hwaccels_from_output(*out) : std::vector<std::string>{};
}

std::vector<std::string> list_encoders(const std::string& ffmpeg) {
    auto out = capture_ffmpeg(ffmpeg, {"-hide_banner", "-encoders"});
    return out ? encoders_from_output(*out) : std::vector<std::string>{};
}

}  // namespace zelvo
