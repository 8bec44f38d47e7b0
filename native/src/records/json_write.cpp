/*
 * Writes compact JSON by hand: numbers in one float form, strings with JSON escapes, and objects
 * through ObjectWriter. ObjectWriter appends each member straight into one string that starts as
 * "{", using first_ to put a comma before every key but the first. finish adds the closing brace
 * and moves the string out, so it is the last call on a writer.
 */
#include "records/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelvo::json {

std::string format_float(double v) {
    std::string out;
    // signbit also catches -0.0, which comes out as "-0.0"; the rest works on the magnitude.
    if (std::signbit(v)) {
        out.push_back('-');
        v = -v;
    }
    if (v == 0) return out + "0.0";
    // Shortest round-trip digits, read off the scientific form d.ddde±x.
    char buf[64];
    // to_chars with a format but no precision gives the shortest digits that read back to the same
    // double.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp10 = std::stoi(std::string(sci.substr(e + 1)));

    // Traces: 1234.5 gives "1.2345e+03", digits "12345" and exp10 3, so point 4 and "1234.5"; 100
    // gives digits "1" and point 3, so "100.0"; 0.00012 gives point -3 and "0.00012"; 1e20 is out
    // of range and gives "1e+20".
    if (v >= 1e-5 && v < 1e16) {
        int point = exp10 + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    // The exponent loses the zero padding of to_chars, so 1.5e-7 reads "1.5e-7".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return out;
}

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

void ObjectWriter::key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_quoted(out_, k);
    out_.push_back(':');
}

// The json text goes in unchecked, so it must already be one valid JSON value.
ObjectWriter& ObjectWriter::field_raw(std::string_view k, std::string_view json) {
    key(k);
    out_ += json;
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, std::string_view text) {
    key(k);
    append_quoted(out_, text);
    return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, const std::optional<std::string>& text) {
    if (!text) return field_raw(k, "null");
    return field(k, std::string_view(*text));
}

ObjectWriter& ObjectWriter::field(std::string_view k, bool b) {
    return field_raw(k, b ? "true" : "false");
}

ObjectWriter& ObjectWriter::field(std::string_view k, double v) {
    if (!std::isfinite(v)) return field_raw(k, "null");
    return field_raw(k, format_float(v));
}

ObjectWriter& ObjectWriter::field(std::string_view k, const std::optional<double>& v) {
    if (!v) return field_raw(k, "null");
    return field(k, *v);
}

ObjectWriter& ObjectWriter::field_u64(std::string_view k,
                                      const std::optional<unsigned long long>& v) {
    if (!v) return field_raw(k, "null");
    return field_raw(k, std::to_string(*v));
}

ObjectWriter& ObjectWriter::field_list(std::string_view k, const std::vector<std::string>& items) {
    key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out_.push_back(',');
        append_quoted(out_, items[i]);
    }
    out_.push_back(']');
    return *this;
}

std::string ObjectWriter::finish() {
    out_.push_back('}');
    return std::move(out_);
}

}  // namespace zelvo::json
