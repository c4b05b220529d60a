/*
 * Turns a command line into values written straight through the caller's pointers. String and Int
 * register a flag and store its default at once. Parse then calls parseOne repeatedly, each call
 * consuming one flag and advancing a shared index, until an argument is no flag, help is wanted or
 * an error turns up. What is left goes to rest_. The pointers are kept, so the targets must
 * outlive parsing.
 */
#include "app/flags.hpp"

#include <limits>

#include "util/textparse.hpp"

namespace camrelay {

bool ParseDecimalInt(const std::string& s, int64_t& out, bool& outOfRange) {
    outOfRange = false;
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return false;
    // Accumulate negatively so that the minimum value fits.
    int64_t v = 0;
    const int64_t lim = std::numeric_limits<int64_t>::min();
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        int d = c - '0';
        if (!outOfRange) {
            // The first test bounds v so that v * 10 cannot overflow; the second makes sure that v
            // * 10 - d stays at or above the minimum. For "42", v goes 0, -4, -42 and is negated
            // after the loop.
            if (v < lim / 10 || v * 10 < lim + d) {
                outOfRange = true;
            } else {
                v = v * 10 - d;
            }
        }
    }
    if (outOfRange) return false;
    if (!neg) {
        // The minimum has no positive counterpart: 9223372036854775808 is out of range, while the
        // same digits after a minus sign are accepted.
        if (v == lim) {
            outOfRange = true;
            return false;
        }
        v = -v;
    }
    out = v;
    return true;
}

void FlagSet::String(std::string* target, const std::string& name, std::string def, std::string usage) {
    *target = def;
    flags_[name] = Flag{std::move(usage), target, def, true};
}

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def, std::string usage) {
    *target = def;
    // A default of 0 is kept as empty text, which PrintDefaults leaves out.
    flags_[name] = Flag{std::move(usage), target, def == 0 ? std::string() : std::to_string(def), false};
}

void FlagSet::Usage(std::ostream& out) const {
    out << "Usage of " << program_ << ":\n";
    PrintDefaults(out);
}

void FlagSet::PrintDefaults(std::ostream& out) const {
    for (const auto& [name, f] : flags_) {
        std::string line = "  -" + name;
        line += f.isString ? " string" : " int";
        line += "\n    \t";
        for (char c : f.usage) {
            line += c;
            if (c == '\n') line += "    \t";
        }
        if (!f.defText.empty()) line += " (default " + (f.isString ? QuoteText(f.defText) : f.defText) + ")";
        out << line << '\n';
    }
}

bool FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, std::string& err, bool& help) {
    const std::string& s = args[i];
    // A lone "-" is an ordinary argument: i stays put and err stays empty, so Parse stops and
    // keeps it in rest_.
    if (s.size() < 2 || s[0] != '-') return false;
    size_t dashes = 1;
    if (s[1] == '-') {
        dashes = 2;
        if (s.size() == 2) {  // "--" ends the flags
            ++i;
            return false;
        }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        err = "bad flag syntax: " + s;
        return false;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-a=b=c" sets a to "b=c", and "-a=" supplies an empty value
    // instead of taking the next argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
        // Checked after the lookup, so a program can register its own help or h flag.
        if (name == "help" || name == "h") {
            help = true;
            return false;
        }
        err = "flag provided but not defined: -" + name;
        return false;
    }
    // The next argument is taken whatever it looks like: "-n -5" gives n the value -5.
    if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
    }
    if (!hasValue) {
        err = "flag needs an argument: -" + name;
        return false;
    }
    Flag& f = it->second;
    if (auto* str = std::get_if<std::string*>(&f.target)) {
        **str = value;
    } else {
        int64_t v = 0;
        bool range = false;
        if (!ParseDecimalInt(value, v, range)) {
            err = "invalid value " + QuoteText(value) + " for flag -" + name + ": " +
                  (range ? "value out of range" : "parse error");
            return false;
        }
        *std::get<int64_t*>(f.target) = v;
    }
    return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
    size_t i = 0;
    for (;;) {
        if (i >= args.size()) break;
        std::string err;
        bool help = false;
        if (parseOne(args, i, err, help)) continue;
        if (help) {
            Usage(out);
            return Outcome::Help;
        }
        if (!err.empty()) {
            out << err << '\n';
            Usage(out);
            return Outcome::Error;
        }
        break;
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
    return Outcome::Ok;
}

}  // namespace camrelay
