/*
 * Test helpers that the suites share. RecordingShell appends each emitted event under a mutex and
 * notifies a condition variable, so a test thread can block in wait_for until worker threads have
 * emitted enough events. TempDir creates a unique folder with mkdtemp and removes it recursively
 * when destroyed. run_program spawns a child with piped stdin and stdout, writes and closes stdin,
 * reads stdout to its end, then waits, mapping the outcome to a shell-style exit code.
 * process_alive reads the process state from /proc.
 */
#include "support/support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/temp_folder.hpp"
#include "platform/platform.hpp"

namespace zelvo::test {

void RecordingShell::emit(std::string_view event, std::string payload_json) {
    RecordedEvent e{std::string(event), std::move(payload_json)};
    // The callback runs before the lock is taken, so it may call events() or count() without
    // deadlocking.
    if (on_emit) on_emit(e);
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    // Waiters are woken after the lock is released; each one re-checks its count under the lock.
    cv_.notify_all();
}

Expected<std::string> RecordingShell::resource_dir() const {
    if (resource) return *resource;
    return unexpected("no resource folder");
}

std::vector<RecordedEvent> RecordingShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t RecordingShell::count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_)
        if (e.name == name) ++n;
    return n;
}

bool RecordingShell::wait_for(std::string_view name, std::size_t wanted,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate form re-counts after every wake-up, so spurious wake-ups do no harm. It
    // returns false when fewer than `wanted` events exist at the timeout.
    return cv_.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& e : events_)
            if (e.name == name) ++n;
        return n >= wanted;
    });
}

TempDir::TempDir() {
    std::string tmpl = platform::join_path(temp_folder().value(), "zelvo-test-XXXXXX");
    // mkdtemp replaces the XXXXXX in place inside tmpl's buffer, which then becomes the path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return platform::join_path(path_, name); }

std::string TempDir::mkdirs(std::string_view rel) const {
    std::string p = file(rel);
    std::filesystem::create_directories(p);
    return p;
}

void write_file(const std::string& path, std::string_view bytes) {
    // Parent folders are created first, and trunc replaces any earlier content.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_script(const std::string& path, std::string_view body) {
    // Mode 0755 lets /bin/sh scripts run as programs, as the fake tools need.
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
}

std::string build_dir() { return ZELVO_BUILD_DIR; }
std::string source_dir() { return ZELVO_SOURCE_DIR; }
std::string bundled_ffmpeg() { return build_dir() + "/resources/ffmpeg/ffmpeg"; }
std::string bundled_ffprobe() { return build_dir() + "/resources/ffmpeg/ffprobe"; }

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      std::string_view stdin_text) {
    platform::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.stdin_mode = platform::Stdio::Pipe;
    cmd.stdout_mode = platform::Stdio::Pipe;
    cmd.stderr_mode = platform::Stdio::Inherit;
    auto child = platform::spawn(cmd);
    if (!child) return {};
    platform::write_all(child->stdin_pipe, stdin_text);
    // Closing stdin before reading gives the child end-of-file on its input. A child that waits
    // for that would otherwise never finish its output.
    child->stdin_pipe.reset();
    RunResult r;
    auto out = platform::read_to_end(child->stdout_pipe);
    if (out) r.out = std::move(*out);
    auto st = child->wait();
    // A death by signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137. A failed
    // spawn or wait leaves -1.
    if (st) r.exit_code = st->signaled ? 128 + st->value : st->value;
    return r;
}

bool run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-y", "-hide_banner", "-loglevel", "error", "-nostdin"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(bundled_ffmpeg(), all).exit_code == 0;
}

bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    // The state letter sits two characters after the last ')' because the command name in
    // parentheses may itself hold ')' or spaces. A missing entry or a 'Z' state counts as not
    // alive.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace zelvo::test
