// probe_media: ffprobe's JSON description of the file, read strictly into the
// few texts the probe needs, with the ffmpeg banner probe as the fall-back.
#include <span>

#include <nlohmann/json.hpp>

#include "engine/media.hpp"
#include "engine/queries.hpp"
#include "engine/text.hpp"
#include "engine/tools.hpp"
#include "platform/platform.hpp"

namespace zelvo {

namespace {

// Reads the event stream of the JSON parser straight into a Root. A repeated
// key of interest, a value of the wrong type or an array of the wrong length
// stops the parse; every other value is skipped however deep it goes.
class RootReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    Root root;

    bool null() override { return scalar(Scalar::Null, nullptr); }
    bool boolean(bool) override { return scalar(Scalar::Other, nullptr); }
    bool number_integer(number_integer_t) override { return scalar(Scalar::Other, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Scalar::Other, nullptr); }
    bool number_float(number_float_t, const string_t&) override {
        return scalar(Scalar::Other, nullptr);
    }
    bool string(string_t& s) override { return scalar(Scalar::String, &s); }
    bool binary(binary_t&) override { return scalar(Scalar::Other, nullptr); }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (f.kind == Kind::Skip) return true;
        static constexpr std::string_view kRootKeys[] = {"format", "streams"};
        static constexpr std::string_view kFormatKeys[] = {"duration", "size", "bit_rate"};
        static constexpr std::string_view kStreamKeys[] = {"duration", "bit_rate"};
        std::span<const std::string_view> keys;
        if (f.kind == Kind::RootObject) keys = kRootKeys;
        if (f.kind == Kind::FormatObject) keys = kFormatKeys;
        if (f.kind == Kind::StreamObject) keys = kStreamKeys;
        f.pending = -1;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (k != keys[i]) continue;
            if (f.seen & (1u << i)) return false;  // the same key twice
            f.seen |= 1u << i;
            f.pending = static_cast<int>(i);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Kind {
        RootObject, RootArray, FormatObject, FormatArray, StreamList, StreamObject, StreamArray,
        Skip
    };
    // Where the next value goes.
    enum class Slot { Root, Format, Streams, Text, StreamElement, Ignore, Fail };
    enum class Scalar { Null, String, Other };

    struct Frame {
        Kind kind;
        int index = 0;      // arrays: elements seen
        unsigned seen = 0;  // objects: keys of interest seen
        int pending = -1;   // objects: the field of the last key, -1 for another key
        std::size_t depth = 0;  // Skip: nesting inside the skipped value
    };

    std::vector<Frame> frames_;
    std::optional<std::string>* text_ = nullptr;

    std::optional<std::string>* format_field(int i) {
        Format& f = *root.format;
        return i == 0 ? &f.duration : i == 1 ? &f.size : &f.bit_rate;
    }
    std::optional<std::string>* stream_field(int i) {
        Stream& s = root.streams->back();
        return i == 0 ? &s.duration : &s.bit_rate;
    }

    // The slot of the value that starts now; counts array elements.
    Slot next_slot() {
        if (frames_.empty()) return Slot::Root;
        Frame& f = frames_.back();
        switch (f.kind) {
            case Kind::RootObject:
                return f.pending == 0 ? Slot::Format : f.pending == 1 ? Slot::Streams : Slot::Ignore;
            case Kind::RootArray: {
                int i = f.index++;
                return i == 0 ? Slot::Format : i == 1 ? Slot::Streams : Slot::Fail;
            }
            case Kind::FormatObject:
                if (f.pending < 0) return Slot::Ignore;
                text_ = format_field(f.pending);
                return Slot::Text;
            case Kind::FormatArray:
                if (f.index >= 3) return Slot::Fail;
                text_ = format_field(f.index++);
                return Slot::Text;
            case Kind::StreamList:
                return Slot::StreamElement;
            case Kind::StreamObject:
                if (f.pending < 0) return Slot::Ignore;
                text_ = stream_field(f.pending);
                return Slot::Text;
            case Kind::StreamArray:
                if (f.index >= 2) return Slot::Fail;
                text_ = stream_field(f.index++);
                return Slot::Text;
            case Kind::Skip:
                break;
        }
        return Slot::Fail;
    }

    bool scalar(Scalar type, std::string* s) {
        if (!frames_.empty() && frames_.back().kind == Kind::Skip) return true;
        switch (next_slot()) {
            case Slot::Format:
            case Slot::Streams:
                return type == Scalar::Null;
            case Slot::Text:
                if (type == Scalar::String) *text_ = std::move(*s);
                return type != Scalar::Other;
            case Slot::Ignore:
                return true;
            case Slot::Root:
            case Slot::StreamElement:
            case Slot::Fail:
                break;
        }
        return false;
    }

    bool open(bool array) {
        if (!frames_.empty() && frames_.back().kind == Kind::Skip) {
            ++frames_.back().depth;
            return true;
        }
        switch (next_slot()) {
            case Slot::Root:
                frames_.push_back({array ? Kind::RootArray : Kind::RootObject});
                return true;
            case Slot::Format:
                root.format.emplace();
                frames_.push_back({array ? Kind::FormatArray : Kind::FormatObject});
                return true;
            case Slot::Streams:
                if (!array) return false;
                root.streams.emplace();
                frames_.push_back({Kind::StreamList});
                return true;
            case Slot::StreamElement:
                root.streams->emplace_back();
                frames_.push_back({array ? Kind::StreamArray : Kind::StreamObject});
                return true;
            case Slot::Ignore:
                frames_.push_back({Kind::Skip, 0, 0, -1, 1});
                return true;
            case Slot::Text:
            case Slot::Fail:
                break;
        }
        return false;
    }

    bool close() {
        Frame& f = frames_.back();
        if (f.kind == Kind::Skip && --f.depth > 0) return true;
        const bool complete = (f.kind != Kind::RootArray || f.index == 2) &&
                              (f.kind != Kind::FormatArray || f.index == 3) &&
                              (f.kind != Kind::StreamArray || f.index == 2);
        frames_.pop_back();
        return complete;
    }
};

}  // namespace

std::optional<Root> deserialize_root(std::string_view json_text) {
    // The parser would pass over a byte-order mark and take a NUL byte for
    // the end of the input. Neither is JSON: only white space may stand
    // around the value, and a NUL cannot stand anywhere.
    if (json_text.starts_with("\xEF\xBB\xBF") || json_text.find('\0') != std::string_view::npos)
        return std::nullopt;
    RootReader reader;
    const bool ok = nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &reader,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return std::nullopt;
    return std::move(reader.root);
}

MediaInfo media_info_from_root(const Root& root) {
    MediaInfo info;
    if (!root.format) return info;
    const Format& format = *root.format;

    if (format.duration) info.duration_seconds = text::parse_float(*format.duration);
    if (!info.duration_seconds && root.streams) {
        for (const Stream& s : *root.streams) {
            if (!s.duration) continue;
            if (auto d = text::parse_float(*s.duration)) {
                info.duration_seconds = d;
                break;
            }
        }
    }

    if (format.size) info.size_bytes = text::parse_u64(*format.size);

    if (format.bit_rate) info.bitrate_bps = text::parse_u64(*format.bit_rate);
    if (!info.bitrate_bps && root.streams) {
        std::uint64_t sum = 0;  // wraps modulo 2^64
        for (const Stream& s : *root.streams) {
            if (!s.bit_rate) continue;
            if (auto b = text::parse_u64(*s.bit_rate)) sum += *b;
        }
        if (sum != 0) info.bitrate_bps = sum;
    }
    return info;
}

std::optional<MediaInfo> probe_with_ffprobe(const std::string& ffprobe, const std::string& input) {
    platform::Command cmd;
    cmd.program = ffprobe;
    cmd.args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", tool_path_arg(input)};
    auto run = run_collect(std::move(cmd), Collect::Stdout);
    if (!run || !run->status.success() || !run->read_ok) return std::nullopt;
    const std::string& out = run->output;
    if (!text::is_valid_utf8(out)) return std::nullopt;
    auto root = deserialize_root(out);
    if (!root) return std::nullopt;
    return media_info_from_root(*root);
}

Expected<MediaInfo> probe_media(const App& app, ConversionState& state,
                                const std::string& input_path) {
    auto tools = resolve_tools(*app, state);
    if (!tools) return unexpected(std::move(tools).error());
    // A FIFO, a device or a folder is never opened nor handed to a tool (a
    // FIFO without a writer would block every reader for good): the answer
    // is the one for a file that does not exist.
    if (!input_is_openable(input_path)) return MediaInfo{};
    if (tools->ffprobe) {
        if (auto info = probe_with_ffprobe(*tools->ffprobe, input_path)) return *info;
    }
    return probe_with_ffmpeg(tools->ffmpeg, input_path);
}

}  // namespace zelvo
