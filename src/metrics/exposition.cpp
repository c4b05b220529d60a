/*
 * Builds metrics text by appending to one string that TextWriter owns. Family writes the header
 * lines; each Sample then adds one line, with head writing the name and labels and the number
 * following. Label values and help text are escaped on the way in, while metric names and label
 * keys go in as given, so callers must pass valid ones.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace camrelay::metrics {

namespace {

void appendEscaped(std::string& out, std::string_view v, bool quote) {
    for (char c : v) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '"':
                if (quote) {
                    out += "\\\"";
                    break;
                }
                // In help text a double quote needs no escape, so it is copied like an ordinary
                // character.
                [[fallthrough]];
            default: out += c;
        }
    }
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    appendEscaped(out, v, true);
    return out;
}

std::string EscapeHelp(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    appendEscaped(out, v, false);
    return out;
}

std::string FormatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    std::to_chars_result r;
    // Below 1e15 a double holds whole numbers exactly and the cast to int64_t cannot overflow: 3.0
    // gives "3". The rest, such as 0.25, takes the shortest form.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    } else {
        r = std::to_chars(buf, buf + sizeof buf, v);
    }
    return std::string(buf, r.ptr);
}

void TextWriter::Family(std::string_view name, Type type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    appendEscaped(out_, help, false);
    out_ += "\n# TYPE ";
    out_ += name;
    switch (type) {
        case Type::Counter: out_ += " counter\n"; break;
        case Type::Gauge: out_ += " gauge\n"; break;
        case Type::Untyped: out_ += " untyped\n"; break;
    }
}

// Two labels give name{a="x",b="y"}; with none the name stands alone, without braces.
void TextWriter::head(std::string_view name, std::initializer_list<Label> labels) {
    out_ += name;
    if (labels.size() == 0) return;
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += k;
        out_ += "=\"";
        appendEscaped(out_, v, true);
        out_ += '"';
    }
    out_ += '}';
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    head(name, labels);
    out_ += ' ';
    out_ += FormatValue(value);
    out_ += '\n';
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
    head(name, labels);
    // The largest uint64_t has 20 digits, so 24 bytes always suffice.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_ += ' ';
    out_.append(buf, r.ptr);
    out_ += '\n';
}

}  // namespace camrelay::metrics
