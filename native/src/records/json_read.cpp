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
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool key(Json::string_t& v) { return dom_.key(v); }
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
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true);
    if (!ok) {
        // The partly built value may still be deep up to the limit only.
        return unexpected(builder.message().empty() ? std::string("invalid JSON") : builder.message());
    }
    return out;
}

}  // namespace zelvo::json
