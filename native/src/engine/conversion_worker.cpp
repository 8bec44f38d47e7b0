// The conversion worker (one or two passes, one end event) and cancel.
#include <csignal>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/conversion.hpp"
#include "engine/conversion_job.hpp"
#include "engine/temp_folder.hpp"
#include "engine/text.hpp"

namespace zelvo {

namespace jobs {

namespace {

// One entry per ConversionState with a job between its accepted start and
// its end event. The map's own mutex is taken inside the child-slot lock
// and never held for anything else.
struct Control {
    bool cancel_requested = false;
    platform::Process* finishing = nullptr;
    bool finishing_killed = false;
};
std::mutex registry_mutex;
std::unordered_map<const ConversionState*, Control>& registry() {
    static std::unordered_map<const ConversionState*, Control> map;
    return map;
}

}  // namespace

bool active(const ConversionState& state) {
    std::lock_guard lock(registry_mutex);
    return registry().count(&state) != 0;
}

void begin(const ConversionState& state) {
    std::lock_guard lock(registry_mutex);
    registry()[&state] = Control{};
}

void request_cancel(const ConversionState& state) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(&state);
    if (it != registry().end()) it->second.cancel_requested = true;
}

bool cancel_requested(const ConversionState& state) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(&state);
    return it != registry().end() && it->second.cancel_requested;
}

void begin_finishing(const ConversionState& state, platform::Process* process) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(&state);
    if (it == registry().end()) return;
    it->second.finishing = process;
    it->second.finishing_killed = false;
    if (it->second.cancel_requested) {
        (void)process->kill();
        it->second.finishing_killed = true;
    }
}

bool end_finishing(const ConversionState& state) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(&state);
    if (it == registry().end()) return false;
    it->second.finishing = nullptr;
    return std::exchange(it->second.finishing_killed, false);
}

bool kill_finishing(const ConversionState& state) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(&state);
    if (it == registry().end() || !it->second.finishing) return false;
    (void)it->second.finishing->kill();
    it->second.finishing_killed = true;
    return true;
}

void finish(const ConversionState& state) {
    std::lock_guard lock(registry_mutex);
    registry().erase(&state);
}

}  // namespace jobs

namespace {
// The folder of a two-pass job's statistics: its name in the temporary
// folder, and its descriptor's number in ffmpeg.
constexpr std::string_view kPasslogFolderName = "qoro_passlog.";
constexpr int kPasslogFolderFd = 3;
}  // namespace

std::string passlog_prefix(std::string_view temp_dir, platform::u128 unix_nanos) {
    const std::string name = std::string(kPasslogName) + platform::u128_to_decimal(unix_nanos);
    return text::lossy_utf8(platform::join_path(temp_dir, name));
}

// ffmpeg's SVT-AV1 encoder takes no first-pass statistics and hands none
// out: both of its "passes" would encode exactly as one, so it runs one pass.
bool is_two_pass_encoder(std::string_view encoder) {
    return encoder == "libx264" || encoder == "libx265" || encoder == "libvpx-vp9" ||
           encoder == "libaom-av1";
}

namespace {

void emit_text(const App& app, std::string_view event, std::string_view text) {
    app->emit(event, serialize_text(text));
}

// Whether a cancel has come for the job of this state since its start.
bool cancel_pending(ConversionState* state) {
    if (!state) return false;
    auto slot = state->child.lock();
    return jobs::cancel_requested(*state);
}

Expected<void> run_passes(ConversionJob& job) {
    ConversionState* state = job.app->state();
    const auto cancelled = [] { return Expected<void>(unexpected(std::string(kCancelledText))); };

    if (job.pass_count == 2 && !is_two_pass_encoder(job.encoder)) {
        emit_text(job.app, "conversion://log", "2 pass non supportato per questo encoder: uso 1 pass");
        job.pass_count = 1;
    }
    // A stream read on its own timestamps counts its progress in frames.
    const double per_frame =
        job.clock && job.seek_start && job.clock->kind == InputClock::Kind::FileClock ? job.clock->seconds_per_frame : 0;
    if (job.pass_count != 2) {
        if (cancel_pending(state)) return cancelled();
        auto cmd = build_ffmpeg_command(job, false, 0, std::nullopt, job.output_path, false);
        return run_ffmpeg_pass(job.app, std::move(cmd), job.progress_duration, 0, 1.0, per_frame);
    }

    // The statistics that pass 2 reads go into a folder made for this job
    // alone, which the job holds open and hands to both passes: in a
    // temporary folder that others may write to, no other account can put
    // its own files in their place or before them, and ffmpeg's path to
    // them stays short however long the temporary folder's is (ffmpeg cuts
    // a longer file name, which then lands elsewhere or is shared). ffmpeg
    // would only say that it cannot open its statistics file: a folder that
    // cannot take them is named here, before any pass runs.
    auto folder = private_temp_folder(kPasslogFolderName);
    if (!folder) return unexpected(std::move(folder).error());
    const std::optional<std::string> prefix =
        passlog_prefix(platform::passed_directory_path(kPasslogFolderFd), platform::unix_time_nanos());
    const auto pass_command = [&](std::uint8_t pass, const std::string& target, bool null_format) {
        auto cmd = build_ffmpeg_command(job, true, pass, prefix, target, null_format);
        cmd.passed_fds.push_back({folder->fd.get(), kPasslogFolderFd});
        return cmd;
    };
    if (cancel_pending(state)) return cancelled();
    emit_text(job.app, "conversion://log", "Pass 1/2");
    auto first =
        run_ffmpeg_pass(job.app, pass_command(1, "NUL", true), job.progress_duration, 0, 0.5, per_frame);
    if (!first) return first;
    if (cancel_pending(state)) return cancelled();
    emit_text(job.app, "conversion://log", "Pass 2/2");
    return run_ffmpeg_pass(job.app, pass_command(2, job.output_path, false), job.progress_duration, 50, 0.5,
                           per_frame);
}

}  // namespace

void run_conversion_job(ConversionJob job) {
    const App app = job.app;
    auto outcome = run_passes(job);
    // ffmpeg ends well also when its output went nowhere, as into a file
    // whose folder was removed while it wrote: the job is done only when the
    // file asked for is there.
    if (outcome && !platform::is_regular_file(job.output_path))
        outcome = unexpected(std::string(kOutputMissingText) + text::lossy_utf8(job.output_path));

    // The job's record ends under the child-slot lock. A cancel that came
    // after the last pass had ended stopped nothing: the file is complete,
    // and the outcome says so.
    if (ConversionState* state = app->state()) {
        auto slot = state->child.lock();
        jobs::finish(*state);
    }
    if (outcome) emit_text(app, "conversion://done", kDoneText);
    else emit_text(app, "conversion://error", outcome.error());
}

Expected<void> cancel_conversion(ConversionState& state) {
    auto slot = state.child.lock();
    if (slot.marked()) return unexpected(std::string(kLockText));
    jobs::request_cancel(state);
    std::optional<platform::Process> process = std::exchange(*slot, std::nullopt);
    if (process) {
        // Killed and waited for with the lock held, so the pass runner's
        // take-back can only come after the process is gone.
        (void)process->kill();
        auto status = process->wait();
        // A process that had already ended by itself was not stopped by
        // this cancel: it goes back to the slot, reaped, and its pass
        // reports how it really ended.
        const bool stopped_here = !status || (status->signaled && status->value == SIGKILL);
        if (!stopped_here) *slot = std::move(process);
    } else {
        // A pass that has ended its progress but whose ffmpeg still runs.
        (void)jobs::kill_finishing(state);
    }
    return {};
}

}  // namespace zelvo
