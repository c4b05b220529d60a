#pragma once
// Default text forms of values, and the printf-style directives
// (%s %d %v %+v %x %%) in which this system's log and error texts are written.
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"

namespace camrelay {

template <class T>
concept HasStringMethod = requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

// One formatted value: its text, whether it was a string, and its integer
// value when it was an integer (for %d and %x).
struct TextValue {
    std::string text;
    bool isString = false;
    bool isInt = false;
    long long intValue = 0;
};

template <class T>
TextValue ToTextValue(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        return {v ? "true" : "false", false, false, 0};
    } else if constexpr (std::is_same_v<D, char>) {
        return {std::to_string(static_cast<int>(v)), false, true, static_cast<long long>(v)};
    } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
        auto n = static_cast<long long>(v);
        if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>)
            return {fmt::format("{}", v), false, true, n};
        else
            return {std::to_string(n), false, true, n};
    } else if constexpr (std::is_floating_point_v<D>) {
        return {fmt::format("{}", v), false, false, 0};
    } else if constexpr (StringLike<D>) {
        return {std::string(std::string_view(v)), true, false, 0};
    } else if constexpr (HasStringMethod<D>) {
        return {std::string(v.String()), false, false, 0};
    } else if constexpr (requires { v.get(); *v; }) {
        if (!v) return {"<nil>", false, false, 0};
        return ToTextValue(*v);
    } else {
        static_assert(sizeof(D) == 0, "value has no text form");
    }
}

template <class T>
std::string ToText(const T& v) {
    return ToTextValue(v).text;
}

std::string SprintfValues(std::string_view format, const std::vector<TextValue>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    return SprintfValues(format, std::vector<TextValue>{ToTextValue(args)...});
}

// Print: a blank between two operands only when neither is a string.
std::string SprintValues(const std::vector<TextValue>& values);
// Println: operands joined by blanks, then a newline.
std::string SprintlnValues(const std::vector<TextValue>& values);

inline Error Errorf(std::string_view format, const auto&... args) {
    return Error(Sprintf(format, args...));
}

}  // namespace camrelay
