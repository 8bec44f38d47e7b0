// The conversion job and its pieces: the job record, the ffmpeg argument
// builder, the pass runner, the worker, and the rules of the start (trim,
// encoder choice, duration probe).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "engine/shell.hpp"
#include "engine/state.hpp"
#include "platform/platform.hpp"
#include "records/records.hpp"

namespace zelvo {

// How the input is read when the window starts inside it and ffmpeg's own
// seek before "-i" would not start it on the right frame.
struct InputClock {
    enum class Kind {
        // A timestamped stream (MPEG-TS, program stream), read on its own
        // timestamps from just before a key frame at or before the start.
        FileClock,
        // A stream without timestamps, read from its start.
        Untimed,
        // A song whose video is its cover picture, one frame at the start.
        Cover,
    };
    Kind kind = Kind::FileClock;
    // FileClock: "-ss" before "-i"; none reads from the start.
    std::optional<double> seek;
    // FileClock: the file's start plus the window's start, in microseconds.
    std::int64_t offset_us = 0;
    // FileClock: whether timestamps that the file lacks are inferred.
    bool fill_in = true;
    // FileClock: the length of one output frame, for the progress (0: not
    // known). On the file's own timestamps ffmpeg counts its reported time
    // from wherever its output stood at its first report, which the sound
    // read ahead of the picture may have taken seconds into the window; the
    // frames it has encoded count from the start.
    double seconds_per_frame = 0;
    bool operator==(const InputClock&) const = default;
};

// Everything one accepted start has decided, handed whole to the worker.
struct ConversionJob {
    std::optional<double> seek_start;
    std::optional<double> clip_duration;
    std::optional<double> progress_duration;
    App app;
    std::string encoder;
    std::string ffmpeg_path;
    std::string hw;
    std::vector<std::string> hwaccels;
    std::string input_path;
    std::string rate_control;
    std::string acodec;
    std::string output_path;
    std::optional<std::string> framerate;
    std::optional<std::uint32_t> video_bitrate_kbps;
    std::optional<std::uint32_t> audio_bitrate_kbps;
    std::uint8_t pass_count = 1;
    // Set only with seek_start; none: ffmpeg's own seek.
    std::optional<InputClock> clock;
    // The video is a single attached picture (the cover of a song).
    bool cover_picture = false;
};

inline constexpr std::string_view kCancelledText =
    "ffmpeg non più disponibile (probabile annullamento)";
inline constexpr std::string_view kBusyText = "Conversione già in corso";
inline constexpr std::string_view kLockText = "lock conversion state";
inline constexpr std::string_view kDoneText = "Conversione completata";
// A job whose last pass ended well but whose output is not a file at the
// path asked for; the path follows.
inline constexpr std::string_view kOutputMissingText = "File di output non trovato al termine della conversione: ";
// A start whose output is its own input under another name.
inline constexpr std::string_view kSameFileText = "Il file di output coincide con il file di input";
// A trim that starts at or past the end of the input's known duration. The
// end is as near as the trim track shows it: a start that leaves less than
// one of its steps (0.1 s) starts at the end. Both handles at the end of a
// 6.016 s clip send 6.0, and would give 16 ms of sound and no picture.
inline constexpr std::string_view kTrimPastEndText = "L'inizio del taglio è alla fine del video o oltre";
inline constexpr double kTrimEndMargin = 0.1;

// ---- ffmpeg arguments ----

// Seconds with exactly three decimals, rounded from the exact binary value
// with ties to even, never in exponent form.
std::string format_seconds(double seconds);
void add_bitrate_args(platform::Command& cmd, std::uint32_t video_bitrate_kbps,
                      std::string_view rate_control);
platform::Command build_ffmpeg_command(const ConversionJob& job, bool two_pass,
                                       std::uint8_t pass_number,
                                       const std::optional<std::string>& passlog_prefix,
                                       const std::string& output_target, bool null_format);

// The frames a second of a rate as ffmpeg reads it: a number, a ratio, or
// one of ffmpeg's names (pal, ntsc, film, ...); none for anything else.
std::optional<double> frame_rate_value(std::string_view rate);

// Real ffmpeg calls the SVT-AV1 encoder "libsvtav1"; both names stand for it.
bool is_svtav1(std::string_view encoder);

// ---- pass runner ----

// "exit code: N" (hexadecimal "0x..." when bit 31 is set), or "signal: N"
// for a process that a signal ended.
std::string exit_code_text(std::uint32_t code);
std::string exit_status_text(const platform::ExitStatus& status);

// Turns ffmpeg's "-progress" lines into progress payloads.
class ProgressParser {
public:
    // With seconds_per_frame above 0, the time is the frames encoded times
    // that length, not ffmpeg's reported time.
    ProgressParser(std::optional<double> progress_duration, double offset, double scale,
                   double seconds_per_frame = 0)
        : duration_(progress_duration), offset_(offset), scale_(scale), per_frame_(seconds_per_frame) {}
    struct Step {
        std::optional<ProgressPayload> event;  // one per "progress" line
        bool end = false;                      // the value was "end"
    };
    Step feed(std::string_view line);

private:
    std::optional<double> duration_;
    double offset_;
    double scale_;
    double per_frame_;
    double time_ = 0;
    std::optional<std::string> speed_;
};

// Runs one pass to its end: progress events from standard output, log events
// from standard error (through forward_ffmpeg_log), the process registered in
// the child slot while it runs. Success or the pass's error message.
Expected<void> run_ffmpeg_pass(const App& app, platform::Command command,
                               std::optional<double> progress_duration, double progress_offset,
                               double progress_scale, double seconds_per_frame = 0);
// What the forwarder of one run has seen of ffmpeg's error output, for the
// runner: whether the stream has ended, and ffmpeg's report of an output
// that it could not finish (its trailer, as the index of MP4 and MOV or the
// cues of Matroska) or close. ffmpeg still ends with exit code 0 then.
//
// ffmpeg prints names and metadata as they are, line feeds included, so its
// report cannot be told from such text by its words alone. A line counts
// only when it names the output exactly as ffmpeg got it (the last argument)
// and either
// - starts in the error output after ffmpeg's first progress block: ffmpeg
//   prints every name and tag with the input and output headers, and writes
//   no progress before all of them are out. When the runner reads its first
//   progress line, it marks how far the error output went at that moment:
//   what the forwarder has read plus what still waits in the pipe, taken
//   together under the lock that every read of the forwarder holds; or
// - the output file shows it: it holds more bytes than ffmpeg's last
//   progress block says were written in full, so a write failed part way.
//   Of a file that ffmpeg wrote completely the two sizes are the same.
// A report that neither shows is not counted: one from a run that came to
// its end before the runner got its first progress line, by a write that
// failed before its first byte.
class LogWatch {
public:
    LogWatch(int stderr_fd, std::string_view output_target);

    // The forwarder's side. One read of the error output, taken under the
    // lock once the pipe has something: the byte count, 0 at its end, or
    // the errno value.
    Expected<std::size_t, int> read(char* buf, std::size_t size);
    // A line of the error output (its bytes, without the line feed) and
    // where in the stream it starts.
    void note_line(std::string_view raw, std::uint64_t offset);
    // Closes the pipe, under the lock, and marks the end of the stream.
    void end(platform::Fd pipe);

    // The runner's side. Marks that ffmpeg has written its first progress
    // block; only the first call counts.
    void mark_progress();
    // Waits until the stream has ended, at most for limit; whether it did.
    bool wait_end(std::chrono::milliseconds limit);
    // ffmpeg's report, when one counts; written_in_full is ffmpeg's
    // "total_size" in its last progress block, on_disk the output's size.
    std::optional<std::string> unfinished_output(std::optional<std::uint64_t> written_in_full,
                                                 std::optional<std::uint64_t> on_disk) const;

private:
    void found(std::string text, std::uint64_t offset);

    // Set up once; used by the forwarder alone.
    const int fd_;
    std::string heads_[2];
    std::size_t head_breaks_ = 0;  // line feeds in the output's name
    struct Line {
        std::string raw;
        std::uint64_t offset;
    };
    std::vector<Line> recent_;  // the last lines, when a report spans several

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::uint64_t consumed_ = 0;
    std::optional<std::uint64_t> progress_mark_;
    std::optional<std::string> last_report_;  // anywhere in the stream
    std::optional<std::string> report_after_mark_;
};
inline constexpr std::string_view kUnfinishedOutputText = "File di output incompleto: ";
// How long a run that ended well waits for the rest of ffmpeg's error
// output once ffmpeg has ended. ffmpeg closes it as it ends; only a process
// that inherited it could keep it open.
inline constexpr std::chrono::milliseconds kLogDrainLimit{5000};

// Thread body: each line of ffmpeg's error output as one log event, noted in
// watch as well; the pipe is read through watch.
void forward_ffmpeg_log(App app, platform::Fd stderr_pipe, std::shared_ptr<LogWatch> watch);

// ---- worker ----

inline constexpr std::string_view kPasslogName = "qoro_passlog_";
// The two-pass log prefix for that temporary folder and clock reading.
std::string passlog_prefix(std::string_view temp_dir, platform::u128 unix_nanos);
bool is_two_pass_encoder(std::string_view encoder);
// Thread body of a started conversion: one or two passes, then exactly one
// done or error event.
void run_conversion_job(ConversionJob job);

// The job bookkeeping of a ConversionState beside its child slot. Every call
// expects the caller to hold that state's child-slot lock.
namespace jobs {
bool active(const ConversionState& state);
void begin(const ConversionState& state);
// Records a cancel for the running job; nothing when none runs.
void request_cancel(const ConversionState& state);
bool cancel_requested(const ConversionState& state);
// Ends the job's record.
void finish(const ConversionState& state);
// The process a pass has taken back from the slot but not yet reaped: a
// cancel kills it there. begin_finishing kills it at once when a cancel is
// already pending; end_finishing tells whether a cancel killed it.
void begin_finishing(const ConversionState& state, platform::Process* process);
bool end_finishing(const ConversionState& state);
// Kills the finishing process, if any; whether there was one.
bool kill_finishing(const ConversionState& state);
}  // namespace jobs

// ---- start ----

struct TrimWindow {
    std::optional<double> seek_start;
    std::optional<double> clip_duration;
    std::optional<double> progress_duration;
};
TrimWindow apply_trim(std::optional<double> trim_start, std::optional<double> trim_end,
                      std::optional<double> probed_duration);

// The video codec that "auto" stands for in that container.
std::string resolve_video_codec(std::string_view vcodec, std::string_view container);

bool is_hardware_encoder(std::string_view encoder);
// Whether a listed hardware encoder may be used; only asked for hw "auto".
using EncoderCheck = std::function<bool(const std::string& encoder)>;
std::optional<std::string> choose_video_encoder(std::string_view hw, std::string_view codec,
                                                const std::vector<std::string>& encoders,
                                                const EncoderCheck& hardware_works = {});

// One-frame test encodes of a tiny generated picture, one per encoder, all
// run at once and all killed at the time limit. A success is remembered per
// ffmpeg path and encoder for the program's life, a failure for
// failure_memory (a busy device may be free again later).
inline constexpr std::chrono::milliseconds kHardwareTestLimit{3000};
inline constexpr std::chrono::milliseconds kHardwareFailureMemory{std::chrono::minutes(3)};
std::map<std::string, bool> hardware_encoders_work(
    const std::string& ffmpeg, const std::vector<std::string>& encoders,
    std::chrono::milliseconds time_limit = kHardwareTestLimit,
    std::chrono::milliseconds failure_memory = kHardwareFailureMemory);
bool hardware_encoder_works(const std::string& ffmpeg, const std::string& encoder,
                            std::chrono::milliseconds time_limit = kHardwareTestLimit);
// How many test encodes have run so far (all ffmpeg paths).
std::size_t hardware_probe_runs();

// ffprobe's bare duration, then the native MP4/MOV reader, then ffmpeg's
// banner; none when all three fail.
std::optional<double> probe_duration(const ToolPaths& tools, const std::string& input_path);

}  // namespace zelvo
