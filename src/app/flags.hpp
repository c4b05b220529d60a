#pragma once
// A small command-line flag parser: "-name value", "-name=value", with one
// or two dashes; integer values are decimal. Parsing stops at the first
// argument that is not a flag, or after "--".
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace camrelay {

class FlagSet {
public:
    enum class Outcome { Ok, Help, Error };

    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    void String(std::string* target, const std::string& name, std::string def, std::string usage);
    void Int(int64_t* target, const std::string& name, int64_t def, std::string usage);

    // Parses args (program name excluded). On a bad command line writes the
    // error and the usage to `out` and returns Error; for -h/-help writes the
    // usage and returns Help.
    Outcome Parse(const std::vector<std::string>& args, std::ostream& out);

    // "Usage of <program>:" followed by the flag listing.
    void Usage(std::ostream& out) const;
    // Every flag sorted by name, with type, help text and non-zero default.
    void PrintDefaults(std::ostream& out) const;

    // Arguments left after the flags.
    const std::vector<std::string>& Args() const { return rest_; }

private:
    struct Flag {
        std::string usage;
        std::variant<std::string*, int64_t*> target;
        std::string defText;  // empty or "0": not shown
        bool isString;
    };
    // True when one flag was taken; false at the end of the flags, with err
    // or help set when the command line is bad or asks for the usage.
    bool parseOne(const std::vector<std::string>& args, size_t& i, std::string& err, bool& help);

    std::string program_;
    std::map<std::string, Flag> flags_;
    std::vector<std::string> rest_;
};

// Parses a decimal 64-bit integer with optional sign; false on bad syntax
// or overflow.
bool ParseDecimalInt(const std::string& s, int64_t& out, bool& outOfRange);

}  // namespace camrelay
