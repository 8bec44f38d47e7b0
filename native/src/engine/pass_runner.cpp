// One ffmpeg run of a conversion: progress from its standard output, log
// lines from its error output, the process registered for cancel meanwhile.
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/background.hpp"
#include "engine/conversion_job.hpp"
#include "engine/text.hpp"

namespace zelvo {

namespace {

constexpr std::size_t kLineBuffer = 8192;

// Ends a process that never got (or lost) its place in the slot, so that no
// ffmpeg is left running without anyone able to stop it.
void end_process(platform::Process& process) {
    (void)process.kill();
    (void)process.wait();
}

// Whether an error-output line is ffmpeg's report of an output it could not
// finish: its trailer (the index of MP4 and MOV, the cues of Matroska) or
// its closing failed. ffmpeg still ends with exit code 0 then.
bool reports_unfinished_output(std::string_view line) {
    return line.starts_with("Error writing trailer of ") || line.starts_with("Error closing file ");
}

}  // namespace

std::string exit_code_text(std::uint32_t code) {
    if (code & 0x80000000u) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(code));
        return std::string("exit code: 0x") + buf;
    }
    return "exit code: " + std::to_string(code);
}

std::string exit_status_text(const platform::ExitStatus& status) {
    if (status.signaled) return "signal: " + std::to_string(status.value);
    return exit_code_text(static_cast<std::uint32_t>(status.value));
}

ProgressParser::Step ProgressParser::feed(std::string_view line) {
    Step step;
    const auto t = text::trim(line);
    const auto eq = t.find('=');
    if (t.empty() || eq == std::string_view::npos) return step;
    const auto key = t.substr(0, eq);
    const auto value = t.substr(eq + 1);
    if (key == "out_time_ms") {
        // ffmpeg writes microseconds under this key.
        if (auto us = text::parse_i64(value)) time_ = static_cast<double>(*us) / 1000000.0;
    } else if (key == "speed") {
        speed_ = std::string(value);
    } else if (key == "progress") {
        double base = 0;
        if (duration_ && *duration_ > 0) base = time_ / *duration_ * 100.0;
        step.event = ProgressPayload{base * scale_ + offset_, time_, speed_};
        step.end = value == "end";
    }
    return step;
}

void LogWatch::note_line(std::string_view line) {
    if (!reports_unfinished_output(line)) return;
    std::lock_guard lock(mutex_);
    if (!unfinished_) unfinished_ = std::string(line);
}

void LogWatch::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    cv_.notify_all();
}

bool LogWatch::wait_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
}

std::optional<std::string> LogWatch::unfinished_output() const {
    std::lock_guard lock(mutex_);
    return unfinished_;
}

void forward_ffmpeg_log(App app, platform::Fd stderr_pipe, std::shared_ptr<LogWatch> watch) {
    text::LineReader reader(stderr_pipe.get(), kLineBuffer);
    std::string line;
    // ffmpeg prints metadata as the file holds it, often in an older
    // encoding: such a line is shown with U+FFFD in place of what is not
    // UTF-8, and the lines after it, ffmpeg's reason for a failure among
    // them, still reach the log.
    while (reader.next(line) == text::LineReader::Status::Line) {
        std::string shown = text::lossy_utf8(line);
        watch->note_line(shown);
        app->emit("conversion://log", serialize_text(shown));
    }
    // Closing here makes ffmpeg's further writes fail instead of blocking.
    stderr_pipe.reset();
    watch->end();
}

Expected<void> run_ffmpeg_pass(const App& app, platform::Command command,
                               std::optional<double> progress_duration, double progress_offset,
                               double progress_scale) {
    command.hidden = true;
    // ffmpeg reads keys from a standard input it is given: it gets the null
    // device, never a terminal or a pipe of ours.
    command.stdin_mode = platform::Stdio::Null;
    command.stdout_mode = platform::Stdio::Pipe;
    command.stderr_mode = platform::Stdio::Pipe;

    auto started = platform::spawn(command);
    if (!started)
        return unexpected("Impossibile avviare ffmpeg: " +
                          platform::system_error_text(started.error()));
    platform::Process process = std::move(*started);
    platform::Fd out = std::move(process.stdout_pipe);
    platform::Fd err = std::move(process.stderr_pipe);
    const int pid = process.pid();

    ConversionState* state = app->state();
    if (!state) {
        end_process(process);
        return unexpected(std::string(kLockText));
    }

    // Register, holding the lock only for the exchange.
    std::string_view refused;
    {
        auto slot = state->child.lock();
        if (slot.marked()) refused = kLockText;
        else if (jobs::cancel_requested(*state)) refused = kCancelledText;
        else if (slot->has_value()) refused = kBusyText;
        else *slot = std::move(process);
    }
    if (!refused.empty()) {
        end_process(process);
        return unexpected(std::string(refused));
    }

    // Takes the process back out of the slot; none when a cancel took it.
    // What is taken back is kept in `back`, and while it has not ended a
    // cancel may still kill it there (the job's finishing process).
    std::optional<platform::Process> back;
    auto take_back = [&](bool finishing) {
        auto slot = state->child.lock();
        if (slot.marked() || !slot->has_value() || (*slot)->pid() != pid) return false;
        back = std::exchange(*slot, std::nullopt);
        if (finishing) jobs::begin_finishing(*state, &*back);
        return true;
    };

    auto watch = std::make_shared<LogWatch>();
    background::enter();
    try {
        std::thread([owner = App(app), err = std::move(err), watch]() mutable {
            forward_ffmpeg_log(std::move(owner), std::move(err), std::move(watch));
            background::leave();
        }).detach();
    } catch (const std::system_error& e) {
        background::leave();
        if (take_back(false)) end_process(*back);
        return unexpected("Impossibile avviare la lettura del log di ffmpeg: " +
                          platform::system_error_text(e.code().value()));
    }

    {
        text::LineReader reader(out.get(), kLineBuffer);
        ProgressParser parser(progress_duration, progress_offset, progress_scale);
        std::string line;
        while (reader.next(line) == text::LineReader::Status::Line) {
            if (!text::is_valid_utf8(line)) break;
            auto step = parser.feed(line);
            if (step.event) app->emit("conversion://progress", serialize_progress(*step.event));
            if (step.end) break;
        }
    }
    out.reset();

    if (!take_back(true)) return unexpected(std::string(kCancelledText));
    // ffmpeg may go on for a while after its last progress block (writing
    // the file's index, flushing). Until it has ended a cancel can still
    // reach it: it kills the process, and the pass ends as cancelled.
    (void)back->await_end();
    bool killed_by_cancel;
    {
        auto slot = state->child.lock();
        killed_by_cancel = jobs::end_finishing(*state);
    }
    auto status = back->wait();
    if (killed_by_cancel && status && status->signaled) return unexpected(std::string(kCancelledText));
    if (!status) return unexpected("Errore wait ffmpeg: " + platform::system_error_text(status.error()));
    if (!status->success())
        return unexpected("ffmpeg terminato con codice: " + exit_status_text(*status));
    // ffmpeg ends with 0 also when it could not write the end of its output
    // (a disk that fills as the index is written): the file is then not
    // readable, and the run has failed. Its error output is read to its end
    // before the run is judged.
    (void)watch->wait_end(kLogDrainLimit);
    if (auto line = watch->unfinished_output())
        return unexpected(std::string(kUnfinishedOutputText) + *line);
    return {};
}

}  // namespace zelvo
