/*
 * Turns parsed JSON into a ConvertRequest and the command replies into JSON text. A request comes
 * either as an object keyed by field name or as an array of 13 elements in kFields order; both
 * forms map a key or index to a position and hand each value to read_field, which checks its type
 * and range and stores it. Every failure becomes a reason text such as "invalid type: <found>,
 * expected <what>", and the argument readers wrap it in the command's refusal text. The
 * serializers build their objects with json::ObjectWriter.
 */
#include "records/records.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "records/json_write.hpp"

namespace zelvo {

using Json = nlohmann::json;

namespace {

enum class FieldType { RequiredText, OptionalText, OptionalU32, OptionalU8, OptionalF64 };

struct FieldSpec {
    std::string_view key;
    FieldType type;
};

// Declaration order: the position is the element index of the array form.
constexpr std::array<FieldSpec, 13> kFields{{
    {"input_path", FieldType::RequiredText},
    {"output_path", FieldType::RequiredText},
    {"container", FieldType::RequiredText},
    {"hw", FieldType::RequiredText},
    {"vcodec", FieldType::RequiredText},
    {"acodec", FieldType::RequiredText},
    {"video_bitrate_kbps", FieldType::OptionalU32},
    {"audio_bitrate_kbps", FieldType::OptionalU32},
    {"rate_control", FieldType::OptionalText},
    {"pass_count", FieldType::OptionalU8},
    {"framerate", FieldType::OptionalText},
    {"trim_start_seconds", FieldType::OptionalF64},
    {"trim_end_seconds", FieldType::OptionalF64},
}};

// Debug-style quoting of a string for a reason text.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        unsigned cp = 0;
        if (c < 0x20 || c == 0x7F) {
            cp = c;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            cp = static_cast<unsigned char>(s[i + 1]);  // C1 control characters
            // Skips the second byte too, since both were written as one escape.
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
        out += buf;
    }
    out.push_back('"');
    return out;
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
    return "invalid value: " + describe_json_value(v) + ", expected " + std::string(expected);
}

template <class U>
Expected<std::optional<U>> read_unsigned(const Json& v, std::string_view name,
                                         std::uint64_t max) {
    if (v.is_null()) return std::optional<U>{};
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return unexpected(invalid_value(v, name));
        return std::optional<U>(static_cast<U>(n));
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return unexpected(invalid_value(v, name));
        return std::optional<U>(static_cast<U>(n));
    }
    return unexpected(invalid_type(v, name));
}

// Every JSON number is accepted and converted to double; null gives an absent value.
Expected<std::optional<double>> read_f64(const Json& v) {
    if (v.is_null()) return std::optional<double>{};
    if (v.is_number_unsigned()) return std::optional<double>(static_cast<double>(v.get<std::uint64_t>()));
    if (v.is_number_integer()) return std::optional<double>(static_cast<double>(v.get<std::int64_t>()));
    if (v.is_number_float()) return std::optional<double>(v.get<double>());
    return unexpected(invalid_type(v, "f64"));
}

// Reads one field's value into the request; the error is the reason.
Expected<void> read_field(ConvertRequest& r, int pos, const Json& v) {
    // pos must be 0..12, an index into kFields.
    const FieldSpec& field = kFields[static_cast<std::size_t>(pos)];
    std::optional<std::string> text;
    if (field.type == FieldType::RequiredText || field.type == FieldType::OptionalText) {
        if (v.is_string()) {
            text = v.get<std::string>();
        } else if (!(v.is_null() && field.type == FieldType::OptionalText)) {
            return unexpected(invalid_type(v, "a string"));
        }
    }
    switch (pos) {
        // For positions 0..5 the check above has returned unless the value is a string, so text
        // holds a value here.
        case 0: r.input_path = std::move(*text); break;
        case 1: r.output_path = std::move(*text); break;
        case 2: r.container = std::move(*text); break;
        case 3: r.hw = std::move(*text); break;
        case 4: r.vcodec = std::move(*text); break;
        case 5: r.acodec = std::move(*text); break;
        case 6:
        case 7: {
            auto n = read_unsigned<std::uint32_t>(v, "u32", 4294967295u);
            if (!n) return unexpected(std::move(n).error());
            (pos == 6 ? r.video_bitrate_kbps : r.audio_bitrate_kbps) = *n;
            break;
        }
        case 8: r.rate_control = std::move(text); break;
        case 9: {
            auto n = read_unsigned<std::uint8_t>(v, "u8", 255);
            if (!n) return unexpected(std::move(n).error());
            r.pass_count = *n;
            break;
        }
        case 10: r.framerate = std::move(text); break;
        case 11:
        case 12: {
            auto f = read_f64(v);
            if (!f) return unexpected(std::move(f).error());
            (pos == 11 ? r.trim_start_seconds : r.trim_end_seconds) = *f;
            break;
        }
        default: break;
    }
    return {};
}

std::string refusal(std::string_view cmd, std::string_view key, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + reason;
}

const Json* find_arg(const Json& args, std::string_view key) {
    // Args that are no object count as having no key, so every reader reports the key as missing.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::string missing_key(std::string_view cmd, std::string_view key) {
    return "command " + std::string(cmd) + " missing required key " + std::string(key);
}

}  // namespace

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: {
            double d = v.get<double>();
            // Any non-finite value reads as NaN, infinities included.
            return "floating point `" + (std::isfinite(d) ? json::format_float(d) : std::string("NaN")) + "`";
        }
        case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "unknown";
    }
}

std::optional<int> convert_request_field(std::string_view key) {
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i].key == key) return static_cast<int>(i);
    return std::nullopt;
}

// Keys not in kFields are ignored. The first bad value ends the read, so with both acodec and
// vcodec wrong the reason names acodec; the required check runs only after all members, so a bad
// value outranks a missing field.
Expected<ConvertRequest> convert_request_from_object(const Json& v) {
    ConvertRequest r;
    std::array<bool, 13> seen{};
    // The parsed object holds its members in ascending byte order of keys.
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto pos = convert_request_field(it.key());
        if (!pos) continue;
        if (auto ok = read_field(r, *pos, it.value()); !ok) return unexpected(std::move(ok.error()));
        seen[static_cast<std::size_t>(*pos)] = true;
    }
    // The first six positions are the required text fields; the reason names the first missing one
    // in field order, input_path before hw.
    for (std::size_t i = 0; i < 6; ++i)
        if (!seen[i]) return unexpected("missing field `" + std::string(kFields[i].key) + "`");
    return r;
}

Expected<ConvertRequest> convert_request_from_array(const Json& v) {
    ConvertRequest r;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        // Elements are read in order, so a bad element is reported before a short length: with
        // five valid elements the reason is "invalid length 5, expected struct ConvertRequest with
        // 13 elements". Optional fields still need their element, null for none.
        if (v.size() == i)
            return unexpected("invalid length " + std::to_string(i) +
                              ", expected struct ConvertRequest with 13 elements");
        if (auto ok = read_field(r, static_cast<int>(i), v[i]); !ok)
            return unexpected(std::move(ok.error()));
    }
    // Extra elements are checked only after all 13 are read, so 14 elements give "invalid length
    // 14, expected fewer elements in array".
    if (v.size() > kFields.size())
        return unexpected("invalid length " + std::to_string(v.size()) +
                          ", expected fewer elements in array");
    return r;
}

Expected<ConvertRequest> convert_request_from_value(const Json& v) {
    if (v.is_array()) return convert_request_from_array(v);
    if (v.is_object()) return convert_request_from_object(v);
    // Any other type fails, so a string x gives: invalid type: string "x", expected struct
    // ConvertRequest.
    return unexpected(invalid_type(v, "struct ConvertRequest"));
}

Expected<std::string> read_string_arg(const Json& args, std::string_view cmd, std::string_view key) {
    const Json* v = find_arg(args, key);
    // A missing key k of command c reads "invalid args `k` for command `c`: command c missing
    // required key k".
    if (!v) return unexpected(refusal(cmd, key, missing_key(cmd, key)));
    if (!v->is_string()) return unexpected(refusal(cmd, key, invalid_type(*v, "a string")));
    return v->get<std::string>();
}

Expected<double> read_f64_arg(const Json& args, std::string_view cmd, std::string_view key) {
    const Json* v = find_arg(args, key);
    if (!v) return unexpected(refusal(cmd, key, missing_key(cmd, key)));
    // The number check comes first, so read_f64 below can neither fail nor return none, and the
    // double dereference holds.
    if (!v->is_number()) return unexpected(refusal(cmd, key, invalid_type(*v, "f64")));
    auto f = read_f64(*v);
    return **f;
}

Expected<ConvertRequest> read_request_arg(const Json& args, std::string_view cmd, std::string_view key) {
    const Json* v = find_arg(args, key);
    if (!v) return unexpected(refusal(cmd, key, missing_key(cmd, key)));
    auto r = convert_request_from_value(*v);
    // The request's own reason goes after the refusal prefix.
    if (!r) return unexpected(refusal(cmd, key, r.error()));
    return r;
}

// Members come out in this order; a missing version writes null.
std::string serialize_ffmpeg_info(const FfmpegInfo& info) {
    return json::ObjectWriter()
        .field("available", info.available)
        .field("version", info.version)
        .field_list("hwaccels", info.hwaccels)
        .field_list("encoders", info.encoders)
        .finish();
}

std::string serialize_media_info(const MediaInfo& info) {
    // Turns each optional<uint64_t> into the optional<unsigned long long> that field_u64 takes; a
    // missing duration, or a non-finite one, writes null.
    auto u64 = [](const std::optional<std::uint64_t>& v) {
        return v ? std::optional<unsigned long long>(*v) : std::nullopt;
    };
    return json::ObjectWriter()
        .field("duration_seconds", info.duration_seconds)
        .field_u64("size_bytes", u64(info.size_bytes))
        .field_u64("bitrate_bps", u64(info.bitrate_bps))
        .finish();
}

// A non-finite percent or time writes null, and so does a missing speed.
std::string serialize_progress(const ProgressPayload& p) {
    return json::ObjectWriter()
        .field("percent", p.percent)
        .field("out_time_seconds", p.out_time_seconds)
        .field("speed", p.speed)
        .finish();
}

// The text as one JSON string literal, quotes included.
std::string serialize_text(std::string_view s) { return json::quote(s); }

}  // namespace zelvo
