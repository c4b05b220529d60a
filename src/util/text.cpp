/*
 * Turns lists of already converted values into text, by a printf-like format or by joining them.
 * SprintfValues takes one argument per verb, in order; surplus arguments are ignored.
 */
#include "util/text.hpp"

namespace camrelay {

std::string SprintfValues(std::string_view f, const std::vector<TextValue>& args) {
    std::string out;
    out.reserve(f.size() + 16 * args.size());
    size_t ai = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        // A percent sign at the very end has no verb and is copied.
        if (c != '%' || i + 1 >= f.size()) {
            out += c;
            continue;
        }
        ++i;
        if (f[i] == '%') {
            out += '%';
            continue;
        }
        if (f[i] == '+' && i + 1 < f.size()) ++i;  // %+v prints like %v here
        char verb = f[i];
        // With no argument left, the verb shows up in the output: "%d" gives "%!d(MISSING)".
        if (ai >= args.size()) {
            out += fmt::format("%!{}(MISSING)", verb);
            continue;
        }
        const TextValue& a = args[ai++];
        switch (verb) {
            case 'd':
                out += a.isInt ? std::to_string(a.intValue) : a.text;
                break;
            case 'x':
                if (a.isInt) {
                    out += fmt::format("{:x}", a.intValue);
                } else {
                    // Text is printed byte by byte, so "AB" gives "4142"; unsigned char keeps
                    // bytes above 127 to two digits.
                    for (unsigned char b : a.text) out += fmt::format("{:02x}", b);
                }
                break;
            default:  // s, v, q and anything else print the default text form
                out += a.text;
                break;
        }
    }
    return out;
}

std::string SprintValues(const std::vector<TextValue>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        // A blank goes only between two neighbours that are both non-strings: 1, 2, "a", 3 gives
        // "1 2a3".
        if (i > 0 && !values[i - 1].isString && !values[i].isString) out += ' ';
        out += values[i].text;
    }
    return out;
}

std::string SprintlnValues(const std::vector<TextValue>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ' ';
        out += values[i].text;
    }
    out += '\n';
    return out;
}

}  // namespace camrelay
