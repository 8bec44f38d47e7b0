/*
 * Parses command JSON into a value whose nesting never passes a limit, and finds one member's raw
 * text in an object line without parsing it. BoundedBuilder takes the library parser's SAX events,
 * counts the arrays and objects still open, keeps the first error message and forwards each event
 * to the library's DOM builder. raw_member walks only the top level of the text with a flat
 * bracket counter and returns a slice of it.
 */
#include "records/json_read.hpp"

namespace zelvo::json {

namespace {

// Builds the value with the library's own DOM builder and counts the depth
// on the way; the library's parser keeps its own explicit stack, so nothing
// here recurses.
class BoundedBuilder {
    using Json = nlohmann::json;
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    BoundedBuilder(Json& out, std::size_t limit) : dom_(out, false), limit_(limit) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    // The depth check runs before the DOM builder sees the opening; with limit 64, the 64th nested
    // opening passes and the 65th returns false and ends the parse.
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    // depth_ counts only the containers still open, so siblings never add up.
    bool end_object() { --depth_; return dom_.end_object(); }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_array() { --depth_; return dom_.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        message_ = e.what();
        return false;
    }

    const std::string& message() const { return message_; }

private:
    bool open() {
        if (++depth_ > limit_) {
            message_ = "nesting deeper than " + std::to_string(limit_) + " levels";
            return false;
        }
        return true;
    }

    Dom dom_;
    std::size_t limit_;
    std::size_t depth_ = 0;
    std::string message_;
};

}  // namespace

Expected<nlohmann::json> parse_bounded(std::string_view text, std::size_t max_nesting) {
    nlohmann::json out;
    BoundedBuilder builder(out, max_nesting);
    // The final true makes the parse strict: anything but white space after the one value fails
    // it.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true);
    if (!ok) {
        // The partly built value may still be deep up to the limit only.
        return unexpected(builder.message().empty() ? std::string("invalid JSON") : builder.message());
    }
    return out;
}

// The returned view points into line, so it lives only as long as that text; it runs from the
// first non-space character of the value up to the ',' or '}' after it, keeping any spaces before
// that delimiter, as in "1 " for a in {"a": 1 , "b": 2}.
std::optional<std::string_view> raw_member(std::string_view line, std::string_view name) {
    std::size_t i = 0;
    auto skip_ws = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    };
    // Past one string literal starting at i (a '"'); false when unterminated.
    auto skip_string = [&] {
        for (++i; i < line.size(); ++i) {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string.
            if (line[i] == '\\') ++i;
            else if (line[i] == '"') return ++i, true;
        }
        return false;
    };
    skip_ws();
    if (i >= line.size() || line[i] != '{') return std::nullopt;
    ++i;
    for (;;) {
        skip_ws();
        if (i >= line.size() || line[i] != '"') return std::nullopt;
        const std::size_t key_start = i;
        if (!skip_string()) return std::nullopt;
        const std::string_view key = line.substr(key_start, i - key_start);
        skip_ws();
        if (i >= line.size() || line[i] != ':') return std::nullopt;
        ++i;
        skip_ws();
        const std::size_t value_start = i;
        std::size_t depth = 0;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '"') {
                if (!skip_string()) return std::nullopt;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) break;
            ++i;
        }
        // Text that runs out before the value's delimiter gives none, even when the key matched.
        if (i >= line.size()) return std::nullopt;
        // The key view still holds its quotes, hence the +2; when a key repeats, the first match
        // wins.
        if (key.size() == name.size() + 2 && key.substr(1, name.size()) == name)
            return line.substr(value_start, i - value_start);
        if (line[i] == '}') return std::nullopt;
        ++i;  // the ','
    }
}

}  // namespace zelvo::json
