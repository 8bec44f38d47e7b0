// One ffmpeg run of a conversion: progress from its standard output, log
// lines from its error output, the process registered for cancel meanwhile.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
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

// A name as ffmpeg's log prints it: control characters other than
// backspace, tab, line feed, vertical tab, form feed and carriage return
// become "?".
std::string as_ffmpeg_prints(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x08 || (b > 0x0D && b < 0x20)) c = '?';
    }
    return out;
}

// A line without the carriage return before its line feed.
std::string_view without_cr(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    return raw;
}

// The value of that key in a progress line, by the parser's rules.
std::optional<std::string_view> progress_value(std::string_view line, std::string_view key) {
    const auto t = text::trim(line);
    const auto eq = t.find('=');
    if (eq == std::string_view::npos || t.substr(0, eq) != key) return std::nullopt;
    return t.substr(eq + 1);
}

// The file that ffmpeg writes for an output argument: "file:" is its
// protocol's name, the rest the path.
std::string output_file(const std::string& target) {
    return target.starts_with("file:") ? target.substr(5) : target;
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
        if (per_frame_ <= 0)
            if (auto us = text::parse_i64(value)) time_ = static_cast<double>(*us) / 1000000.0;
    } else if (key == "frame") {
        if (per_frame_ > 0)
            if (auto n = text::parse_u64(value)) time_ = static_cast<double>(*n) * per_frame_;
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

LogWatch::LogWatch(int stderr_fd, std::string_view output_target) : fd_(stderr_fd) {
    const std::string name = as_ffmpeg_prints(output_target);
    heads_[0] = "Error writing trailer of " + name + ": ";
    heads_[1] = "Error closing file " + name + ": ";
    head_breaks_ = static_cast<std::size_t>(std::count(name.begin(), name.end(), '\n'));
}

Expected<std::size_t, int> LogWatch::read(char* buf, std::size_t size) {
    // Waiting is done outside the lock: once the pipe has something (or has
    // ended) the read under the lock does not block, as nothing else reads
    // this pipe.
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR) return unexpected(errno);
    std::lock_guard lock(mutex_);
    for (;;) {
        const ssize_t r = ::read(fd_, buf, size);
        if (r >= 0) {
            consumed_ += static_cast<std::uint64_t>(r);
            return static_cast<std::size_t>(r);
        }
        if (errno != EINTR) return unexpected(errno);
    }
}

void LogWatch::note_line(std::string_view raw, std::uint64_t offset) {
    if (head_breaks_ == 0) {
        for (const auto& head : heads_)
            if (raw.starts_with(head)) return found(text::lossy_utf8(without_cr(raw)), offset);
        return;
    }
    // An output name with line feeds: ffmpeg's report spans that many more
    // lines, and is judged when its last one is in.
    recent_.push_back({std::string(raw), offset});
    if (recent_.size() <= head_breaks_) return;
    if (recent_.size() > head_breaks_ + 1) recent_.erase(recent_.begin());
    const std::string_view first = recent_.front().raw;
    for (const auto& head : heads_) {
        if (!first.starts_with(std::string_view(head).substr(0, head.find('\n')))) continue;
        std::string joined, shown;
        for (std::size_t i = 0; i < recent_.size(); ++i) {
            if (i > 0) {
                joined += '\n';
                shown += '\n';
            }
            joined += recent_[i].raw;
            shown += without_cr(recent_[i].raw);
        }
        if (joined.starts_with(head)) return found(text::lossy_utf8(shown), recent_.front().offset);
    }
}

void LogWatch::found(std::string text, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    last_report_ = text;
    // A line that the forwarder had not read when the mark was set starts
    // at or after it; one read before that lies before it.
    if (!report_after_mark_ && progress_mark_ && offset >= *progress_mark_)
        report_after_mark_ = std::move(text);
}

void LogWatch::end(platform::Fd pipe) {
    {
        std::lock_guard lock(mutex_);
        // Closed under the lock: the runner never asks a closed descriptor
        // (or another file's that got its number) what it holds.
        pipe.reset();
        ended_ = true;
    }
    cv_.notify_all();
}

void LogWatch::mark_progress() {
    std::lock_guard lock(mutex_);
    if (progress_mark_) return;
    int pending = 0;
    if (!ended_ && ::ioctl(fd_, FIONREAD, &pending) < 0) {
        // Where the error output stood cannot be told: nothing after it.
        progress_mark_ = std::numeric_limits<std::uint64_t>::max();
        return;
    }
    progress_mark_ = consumed_ + static_cast<std::uint64_t>(pending);
}

bool LogWatch::wait_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
}

std::optional<std::string> LogWatch::unfinished_output(std::optional<std::uint64_t> written_in_full,
                                                       std::optional<std::uint64_t> on_disk) const {
    std::lock_guard lock(mutex_);
    if (report_after_mark_) return report_after_mark_;
    // ffmpeg's own report comes after every name and tag: the last one.
    if (last_report_ && written_in_full && on_disk && *on_disk > *written_in_full) return last_report_;
    return std::nullopt;
}

void forward_ffmpeg_log(App app, platform::Fd stderr_pipe, std::shared_ptr<LogWatch> watch) {
    // ffmpeg prints metadata as the file holds it, often in an older
    // encoding: such a line is shown with U+FFFD in place of what is not
    // UTF-8, and the lines after it, ffmpeg's reason for a failure among
    // them, still reach the log.
    std::vector<char> buf(kLineBuffer);
    std::string line;
    std::uint64_t line_start = 0, offset = 0;
    const auto deliver = [&] {
        watch->note_line(line, line_start);
        app->emit("conversion://log", serialize_text(text::lossy_utf8(without_cr(line))));
        line.clear();
    };
    for (;;) {
        auto got = watch->read(buf.data(), buf.size());
        if (!got) break;
        if (*got == 0) {
            // The last piece without a line feed is a line too.
            if (!line.empty()) deliver();
            break;
        }
        const char* at = buf.data();
        const char* const stop = at + *got;
        while (at < stop) {
            const auto* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
            if (!nl) {
                line.append(at, stop);
                break;
            }
            line.append(at, nl);
            deliver();
            at = nl + 1;
            line_start = offset + static_cast<std::uint64_t>(at - buf.data());
        }
        offset += *got;
    }
    // Closing makes ffmpeg's further writes fail instead of blocking.
    watch->end(std::move(stderr_pipe));
}

Expected<void> run_ffmpeg_pass(const App& app, platform::Command command,
                               std::optional<double> progress_duration, double progress_offset,
                               double progress_scale, double seconds_per_frame) {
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

    // ffmpeg's output is its last argument.
    const std::string target = command.args.empty() ? std::string() : command.args.back();
    auto watch = std::make_shared<LogWatch>(err.get(), target);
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

    // The bytes of the output that ffmpeg's last progress block counts as
    // written in full.
    std::optional<std::uint64_t> written_in_full;
    {
        text::LineReader reader(out.get(), kLineBuffer);
        ProgressParser parser(progress_duration, progress_offset, progress_scale, seconds_per_frame);
        std::string line;
        std::optional<std::uint64_t> total_size;
        bool marked = false;
        while (reader.next(line) == text::LineReader::Status::Line) {
            // Whatever ffmpeg writes here is its progress report.
            if (!std::exchange(marked, true)) watch->mark_progress();
            if (!text::is_valid_utf8(line)) break;
            if (auto v = progress_value(line, "total_size")) total_size = text::parse_u64(*v);
            auto step = parser.feed(line);
            if (step.event) app->emit("conversion://progress", serialize_progress(*step.event));
            if (step.end) {
                // The last block comes after the file's end was written.
                written_in_full = total_size;
                break;
            }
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
    // before the run is judged; which of its lines count is LogWatch's.
    (void)watch->wait_end(kLogDrainLimit);
    std::optional<std::uint64_t> on_disk;
    if (written_in_full) on_disk = platform::file_size(output_file(target));
    if (auto report = watch->unfinished_output(written_in_full, on_disk))
        return unexpected(std::string(kUnfinishedOutputText) + *report);
    return {};
}

}  // namespace zelvo
