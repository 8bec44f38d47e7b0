#include "engine/input_seek.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/queries.hpp"
#include "engine/text.hpp"
#include "platform/platform.hpp"

namespace zelvo {

namespace {

bool is_transport_stream(const unsigned char* head, std::size_t n) {
    // 188-byte packets, 192 with a time code before each, 204 with error
    // correction after it; five sync bytes in a row at that spacing.
    constexpr int kPackets = 5;
    for (std::size_t packet : {188u, 192u, 204u}) {
        for (std::size_t first = 0; first < packet && first + (kPackets - 1) * packet < n; ++first) {
            int found = 0;
            while (found < kPackets && head[first + found * packet] == 0x47) ++found;
            if (found == kPackets) return true;
        }
    }
    return false;
}

bool is_box_type(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = p[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
        if (!ok) return false;
    }
    return true;
}

// The kind of stream that begins with an MPEG start code, by the byte after
// it: a program stream's pack header or a PES packet, or a video elementary
// stream (MPEG-1/2 and MPEG-4 headers, or an H.264, HEVC or VC-1 unit,
// whose first byte has its top bit clear).
std::optional<SeekKind> after_start_code(unsigned char code) {
    if (code == 0xBA || code == 0xBD || (code >= 0xC0 && code <= 0xEF)) return SeekKind::Timestamped;
    if (code == 0xB0 || code == 0xB3 || code == 0xB5 || code == 0xB6 || code < 0x80) return SeekKind::Untimed;
    return std::nullopt;
}

}  // namespace

SeekKind seek_kind(const std::string& path) {
    auto file = platform::ReadFile::open(path);
    if (!file) return SeekKind::Indexed;
    auto size = file->size();
    if (!size) return SeekKind::Indexed;
    unsigned char head[2048];
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*size, sizeof head));
    if (n < 8 || !file->read_exact_at(0, reinterpret_cast<char*>(head), n)) return SeekKind::Indexed;
    if (is_transport_stream(head, n)) return SeekKind::Timestamped;
    if (head[0] == 0 && head[1] == 0 && head[2] == 1)
        return after_start_code(head[3]).value_or(SeekKind::Indexed);
    // A four-byte start code; the same four bytes begin an ISO box of
    // 64-bit size, whose type follows in letters.
    if (head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 1 && !is_box_type(head + 4))
        return after_start_code(head[4]).value_or(SeekKind::Indexed);
    return SeekKind::Indexed;
}

std::optional<std::int64_t> decimal_micros(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const auto dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    const std::string_view part = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    if (whole.empty() || whole.size() > 12) return std::nullopt;
    if (dot != std::string_view::npos && part.empty()) return std::nullopt;
    std::int64_t us = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        us = us * 10 + (c - '0');
    }
    bool below = false;  // digits beyond the microsecond that are not all 0
    std::int64_t frac = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (i < 6) frac = frac * 10 + (c - '0');
        else below = below || c != '0';
    }
    for (std::size_t i = part.size(); i < 6; ++i) frac *= 10;
    us = us * 1000000 + frac;
    if (negative) us = -us - (below ? 1 : 0);
    return us;
}

std::string micros_text(std::int64_t us) {
    const bool negative = us < 0;
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(us + 1)) + 1 : static_cast<std::uint64_t>(us);
    std::string frac = std::to_string(magnitude % 1000000);
    frac.insert(0, 6 - frac.size(), '0');
    return (negative ? "-" : "") + std::to_string(magnitude / 1000000) + "." + frac;
}

std::int64_t millis_micros(double seconds) {
    // The text that "-ss" gets: three decimals, rounded from the exact
    // value, ties to even.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
    return decimal_micros(std::string_view(buf, r.ptr - buf)).value_or(0);
}

namespace {

// "30000/1001" as a number; none for a ratio that is not above zero.
std::optional<double> ratio_value(std::string_view text) {
    const auto slash = text.find('/');
    const auto num = text::parse_u64(text.substr(0, slash));
    const auto den = slash == std::string_view::npos ? std::optional<std::uint64_t>(1)
                                                     : text::parse_u64(text.substr(slash + 1));
    if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
    return static_cast<double>(*num) / static_cast<double>(*den);
}

}  // namespace

std::optional<InputFacts> input_facts_from_json(std::string_view text) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto micros_at = [](const nlohmann::json& obj, const char* key) -> std::optional<std::int64_t> {
        const auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) return std::nullopt;
        return decimal_micros(it->get_ref<const std::string&>());
    };
    InputFacts facts;
    if (const auto f = doc.find("format"); f != doc.end() && f->is_object()) facts.start_us = micros_at(*f, "start_time");

    bool any_video = false;
    bool all_pictures = true;
    if (const auto s = doc.find("streams"); s != doc.end() && s->is_array()) {
        for (const auto& stream : *s) {
            if (!stream.is_object()) return std::nullopt;
            const auto type = stream.find("codec_type");
            const auto index = stream.find("index");
            if (type == stream.end() || !type->is_string() || *type != "video") continue;
            if (index == stream.end() || !index->is_number_integer()) return std::nullopt;
            bool picture = false;
            if (const auto d = stream.find("disposition"); d != stream.end() && d->is_object()) {
                const auto a = d->find("attached_pic");
                picture = a != d->end() && a->is_number_integer() && a->get<long long>() == 1;
            }
            any_video = true;
            all_pictures = all_pictures && picture;
            if (!picture && !facts.video_index) {
                const auto i = index->get<long long>();
                if (i < 0 || i > std::numeric_limits<int>::max()) return std::nullopt;
                facts.video_index = static_cast<int>(i);
                if (const auto c = stream.find("codec_name"); c != stream.end() && c->is_string())
                    facts.video_codec = c->get<std::string>();
                if (const auto r = stream.find("avg_frame_rate"); r != stream.end() && r->is_string())
                    facts.video_rate = ratio_value(r->get_ref<const std::string&>());
            }
        }
    }
    facts.cover_only = any_video && all_pictures;

    if (const auto p = doc.find("packets"); p != doc.end() && p->is_array() && facts.video_index) {
        for (const auto& packet : *p) {
            if (!packet.is_object()) return std::nullopt;
            const auto index = packet.find("stream_index");
            if (index == packet.end() || !index->is_number_integer() || index->get<long long>() != *facts.video_index)
                continue;
            VideoPacket v;
            v.pts_us = micros_at(packet, "pts_time");
            v.dts_us = micros_at(packet, "dts_time");
            const auto flags = packet.find("flags");
            v.key = flags != packet.end() && flags->is_string() && !flags->get_ref<const std::string&>().empty() &&
                    flags->get_ref<const std::string&>().front() == 'K';
            facts.packets.push_back(v);
        }
    }
    return facts;
}

namespace {

std::string fixed3(double seconds) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
    return std::string(buf, r.ec == std::errc() ? r.ptr : buf);
}

}  // namespace

std::optional<InputFacts> probe_input_facts(const std::string& ffprobe, const std::string& input,
                                            std::optional<PacketWindow> window) {
    platform::Command cmd;
    cmd.program = ffprobe;
    cmd.args = {"-v", "error", "-select_streams", "v", "-show_entries"};
    std::string entries =
        "format=start_time:stream=index,codec_type,codec_name,avg_frame_rate:stream_disposition=attached_pic";
    if (window) entries += ":packet=stream_index,pts_time,dts_time,flags";
    cmd.args.push_back(entries);
    if (window) {
        // "+" counts from the file's start, as "-ss" does.
        cmd.args.emplace_back("-read_intervals");
        cmd.args.push_back("+" + fixed3(std::max(0.0, window->from)) + "%+" + fixed3(window->length));
    }
    for (const char* a : {"-of", "json=compact=1"}) cmd.args.emplace_back(a);
    cmd.args.push_back(tool_path_arg(input));
    auto out = run_capture_stdout(std::move(cmd));
    if (!out) return std::nullopt;
    return input_facts_from_json(*out);
}

namespace {

// How far back the listings reach, in seconds before the time; a key frame
// further back than the last one is met by reading from the start.
constexpr double kLeads[] = {8, 32, 128, 512, 2048};
// Key frames tried from one listing before a wider one is asked for.
constexpr int kTriesPerListing = 2;

}  // namespace

std::optional<InputFacts> search_key_seek(const std::string& ffprobe, const std::string& input,
                                          std::int64_t time_us, const SeekAttempt& attempt) {
    const double time = static_cast<double>(time_us) / 1e6;
    std::optional<InputFacts> file;
    std::vector<std::int64_t> tried;
    for (const double lead : kLeads) {
        const double from = time - lead;
        if (from <= 0) break;
        auto facts = probe_input_facts(ffprobe, input, PacketWindow{from, lead + 0.5});
        if (!facts) break;
        if (!file) {
            if (!facts->start_us) return std::nullopt;
            file = *facts;
            file->packets.clear();
            // Without a picture there are no key frames to look for.
            if (!file->video_index) break;
        }
        const std::int64_t start_us = *file->start_us;
        struct Candidate {
            std::int64_t shown;  // when the key frame is shown
            std::int64_t read;   // when it is decoded: where the seek must land before
        };
        std::vector<Candidate> candidates;
        for (const auto& p : facts->packets) {
            if (!p.key) continue;
            const auto shown = p.pts_us ? p.pts_us : p.dts_us;
            const auto read = p.dts_us ? p.dts_us : p.pts_us;
            if (!shown || *shown - start_us > time_us) continue;
            candidates.push_back({*shown, *read});
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.shown > b.shown; });
        int tries = 0;
        for (const auto& c : candidates) {
            // A millisecond before the key frame is decoded, on ffmpeg's
            // three-decimal "-ss": the seek lands on or before it.
            const std::int64_t ms = (c.read - start_us) / 1000 - 1;
            if (ms <= 0) {
                attempt(std::nullopt, *file);
                return file;
            }
            if (std::find(tried.begin(), tried.end(), ms) != tried.end()) continue;
            tried.push_back(ms);
            if (attempt(static_cast<double>(ms) / 1000.0, *file)) return file;
            if (++tries == kTriesPerListing) break;
        }
    }
    if (!file) {
        file = probe_input_facts(ffprobe, input, std::nullopt);
        if (!file || !file->start_us) return std::nullopt;
    }
    attempt(std::nullopt, *file);
    return file;
}

bool times_missing_frames_wrongly(const InputFacts& facts) {
    return facts.video_codec == "mpeg1video" || facts.video_codec == "mpeg2video";
}

std::vector<std::string> file_clock_args(std::optional<double> seek, std::int64_t offset_us, bool fill_in) {
    // "-copyts" keeps the file's timestamps as they are, so that no jump that
    // ffmpeg takes for a discontinuity after the seek moves the frames, and
    // makes the time zero one of the file's own clock, whichever streams are
    // read. "-noaccurate_seek" leaves every frame after the seek to the
    // caller: the exact cut is made at zero.
    std::vector<std::string> args{"-copyts", "-noaccurate_seek"};
    if (!fill_in) {
        args.emplace_back("-fflags");
        args.emplace_back("+nofillin");
    }
    if (seek) {
        args.emplace_back("-ss");
        args.push_back(fixed3(*seek));
    }
    args.emplace_back("-itsoffset");
    args.push_back(micros_text(-offset_us));
    return args;
}

bool key_frame_reached(const std::string& ffmpeg, const std::string& input, int video_index,
                       std::optional<double> seek, std::int64_t offset_us, bool fill_in) {
    // The key frame lies before zero; the frames are written as they come,
    // or the constant rate that ffmpeg would give them drops it.
    platform::Command cmd;
    cmd.program = ffmpeg;
    cmd.args = {"-hide_banner", "-loglevel", "error"};
    for (auto& a : file_clock_args(seek, offset_us, fill_in)) cmd.args.push_back(std::move(a));
    for (const std::string& a :
         {std::string("-i"), tool_path_arg(input), std::string("-map"), "0:" + std::to_string(video_index),
          std::string("-vf"), std::string("trim=end=0.001,select=eq(key\\,1),scale=16:16"), std::string("-fps_mode"),
          std::string("passthrough"), std::string("-frames:v"), std::string("1"), std::string("-f"),
          std::string("framecrc"), std::string("-")})
        cmd.args.push_back(a);
    auto run = run_collect(std::move(cmd), Collect::Stdout);
    if (!run || !run->status.success()) return false;
    for (auto line : text::split_lines(run->output))
        if (!line.empty() && line.front() != '#') return true;
    return false;
}

}  // namespace zelvo
