// Where ffmpeg starts reading an input so that the frame at a given time is
// the one shown and the first one kept: the kind of index a file has, what
// ffprobe says of its clock, its cover picture and its key frames, and the
// search for a point to seek to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

// How a seek before "-i" lands in a file of that kind.
enum class SeekKind {
    // On the key frame at or before the time, from an index (MP4, MOV,
    // Matroska, WebM, ...): ffmpeg's own seek is exact.
    Indexed,
    // On whatever packet lies near the time, by the timestamps found there:
    // MPEG transport streams (.ts, .mts, .m2ts) and program streams (.mpg,
    // .vob). The decoder gives nothing, or pictures built on missing
    // references, up to the next key frame; ffmpeg's correction of what it
    // takes for a jump in the timestamps may also move every frame after
    // such a seek.
    Timestamped,
    // No timestamps at all: raw H.264, HEVC and MPEG video streams. ffmpeg
    // cannot seek in them and numbers their frames from 0 as they come.
    Untimed,
};
// From the first bytes of the file; a file that cannot be read counts as
// indexed (ffmpeg then reports what is wrong with it).
SeekKind seek_kind(const std::string& path);

// A video packet of ffprobe's listing: its times in microseconds on the
// file's clock (none where ffprobe gives none) and whether it starts a key
// frame.
struct VideoPacket {
    std::optional<std::int64_t> pts_us;
    std::optional<std::int64_t> dts_us;
    bool key = false;
    bool operator==(const VideoPacket&) const = default;
};

// What ffprobe says of an input.
struct InputFacts {
    // The file's own start, in microseconds: the time that ffmpeg's "-ss"
    // counts from.
    std::optional<std::int64_t> start_us;
    // Every video stream is an attached picture (the cover of a song).
    bool cover_only = false;
    // The first video stream that is not an attached picture, and its
    // packets in the listed window, in file order.
    std::optional<int> video_index;
    std::string video_codec;  // ffprobe's name for that stream's codec
    std::optional<double> video_rate;  // its frames a second, where ffprobe gives them
    std::vector<VideoPacket> packets;
    bool operator==(const InputFacts&) const = default;
};
// ffprobe's JSON (format start time, video streams, packets); none when the
// text is not such a document.
std::optional<InputFacts> input_facts_from_json(std::string_view text);

// A decimal number of seconds as ffprobe writes it ("3601.376778",
// "-0.021333") in whole microseconds, rounded towards minus infinity below
// the microsecond; none for anything else.
std::optional<std::int64_t> decimal_micros(std::string_view text);
// Microseconds as seconds with six decimals ("-3603.676778").
std::string micros_text(std::int64_t us);
// The seconds that a three-decimal text of the time stands for, in
// microseconds: what ffmpeg reads from "-ss" with that time.
std::int64_t millis_micros(double seconds);

// Runs ffprobe on the input for its clock and video streams and, given a
// window (seconds from the file's start, and its length), for the video
// packets from where a seek to its start lands to its end. None when
// ffprobe fails or says nothing readable.
struct PacketWindow {
    double from;
    double length;
};
std::optional<InputFacts> probe_input_facts(const std::string& ffprobe, const std::string& input,
                                            std::optional<PacketWindow> window);

// The points to seek to for the frame at time_us (microseconds from the
// file's start) in a timestamped input, tried one after another through
// attempt until it accepts one: just before the key frames at or before the
// time, the latest first, from windows further and further back, then the
// file's start (no seek), which is always accepted. The seconds are what
// follows "-ss"; the facts, those of the file (its start, its video
// stream), without packets. Gives those facts, or none when ffprobe gave no
// start for the file; attempt is not called then.
using SeekAttempt = std::function<bool(std::optional<double> seek_seconds, const InputFacts& facts)>;
std::optional<InputFacts> search_key_seek(const std::string& ffprobe, const std::string& input,
                                          std::int64_t time_us, const SeekAttempt& attempt);

// Whether the timestamps that the file lacks are better left out than
// inferred from their neighbours: MPEG-1 and MPEG-2 video, whose pictures
// without a timestamp of their own libavformat times from the packet before
// them, which after a seek puts a dozen frames a frame or more early.
bool times_missing_frames_wrongly(const InputFacts& facts);

// The input options that read a timestamped input from seek (none: from
// its start) on the file's own timestamps, with time zero moved to
// offset_us on the file's clock: the file's start plus the time wanted;
// with fill_in false, no timestamp is inferred (see above).
std::vector<std::string> file_clock_args(std::optional<double> seek, std::int64_t offset_us, bool fill_in);

// Whether the frame at the time (zero on the clock of file_clock_args) can
// be decoded when reading from seek: a key frame at or before it is met.
// The check decodes from the seek to the time, nothing further.
bool key_frame_reached(const std::string& ffmpeg, const std::string& input, int video_index,
                       std::optional<double> seek, std::int64_t offset_us, bool fill_in);

}  // namespace zelvo
