// Shared test fixtures: a recording stand-in for the shell, temporary
// folders, fake tool scripts and media made with the bundled ffmpeg.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/shell.hpp"

namespace zelvo::test {

struct RecordedEvent {
    std::string name;
    std::string payload;  // JSON text
};

// Records every emitted event; thread-safe.
class RecordingShell : public Shell {
public:
    std::optional<std::string> resource;  // none: the shell reports an error
    std::optional<std::string> exe_dir;   // none: no executable folder
    // Called on the emitting thread with each event, before it is recorded;
    // set it before the events start.
    std::function<void(const RecordedEvent&)> on_emit;

    void emit(std::string_view event, std::string payload_json) override;
    Expected<std::string> resource_dir() const override;
    ConversionState* state() override { return &state_; }
    std::optional<std::string> executable_dir() const override { return exe_dir; }

    std::vector<RecordedEvent> events() const;
    // Waits until an event of that name has been seen count times.
    bool wait_for(std::string_view name, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    std::size_t count(std::string_view name) const;

private:
    ConversionState state_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

// A fresh folder under the system temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;  // path/name
    // Creates path/rel's folders (and path/rel itself) and returns it.
    std::string mkdirs(std::string_view rel) const;

private:
    std::string path_;
};

void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);
// Writes an executable /bin/sh script with that body.
void write_script(const std::string& path, std::string_view body);
// A sh fragment that defines `append FILE`: it appends its standard input to
// FILE in one piece, under a lock on FILE.lock. Fake tools that several
// processes run at the same moment write their records with it, so that no
// record is torn by another's.
inline constexpr std::string_view kShAppend =
    "append() { { flock 9 && cat >> \"$1\"; } 9>> \"$1.lock\"; }\n";

// The bundled tools of the build tree.
std::string bundled_ffmpeg();
std::string bundled_ffprobe();
std::string build_dir();
std::string source_dir();

// Runs the bundled ffmpeg with "-y -hide_banner -loglevel error" and the
// arguments; true when it exited 0.
bool run_ffmpeg(const std::vector<std::string>& args);

// Runs a program to its end; its exit code and standard output.
struct RunResult {
    int exit_code = -1;
    std::string out;
};
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      std::string_view stdin_text = {});

// Whether a process with that pid still exists (and is not a zombie).
bool process_alive(int pid);

}  // namespace zelvo::test
