// The JSON writer of the command records: compact JSON, the float form and
// the string escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::json {

// The float form: shortest round-trip digits; plain notation with at least
// one digit after the point for 1e-5 <= |v| < 1e16, otherwise d.ddde±N.
// Only for finite values.
std::string format_float(double v);

// A JSON string literal, escaped as RFC 8259 requires (non-ASCII unescaped).
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Writer pieces for compact objects.
class ObjectWriter {
public:
    ObjectWriter& field_raw(std::string_view key, std::string_view json);
    ObjectWriter& field(std::string_view key, std::string_view text);
    ObjectWriter& field(std::string_view key, const char* text) {
        return field(key, std::string_view(text));
    }
    ObjectWriter& field(std::string_view key, const std::string& text) {
        return field(key, std::string_view(text));
    }
    ObjectWriter& field(std::string_view key, const std::optional<std::string>& text);
    ObjectWriter& field(std::string_view key, bool b);
    ObjectWriter& field(std::string_view key, double v);  // non-finite: null
    ObjectWriter& field(std::string_view key, const std::optional<double>& v);
    ObjectWriter& field_u64(std::string_view key, const std::optional<unsigned long long>& v);
    // A JSON array of strings.
    ObjectWriter& field_list(std::string_view key, const std::vector<std::string>& items);
    std::string finish();

private:
    void key(std::string_view k);
    std::string out_ = "{";
    bool first_ = true;
};

}  // namespace zelvo::json
