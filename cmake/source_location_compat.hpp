#pragma once
// clang++ 14 with libstdc++ 12 lacks std::source_location (the library needs
// a builtin that clang only has from version 15). A clang build force-
// includes this stand-in built on the builtins clang 14 does have.
#include <version>
#if defined(__clang__) && !defined(__cpp_lib_source_location)
#include <cstdint>
namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* func = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE()) noexcept {
        source_location l;
        l.file_ = file;
        l.func_ = func;
        l.line_ = line;
        return l;
    }
    constexpr source_location() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return func_; }
    constexpr uint_least32_t line() const noexcept { return line_; }
    constexpr uint_least32_t column() const noexcept { return 0; }

private:
    const char* file_ = "";
    const char* func_ = "";
    uint_least32_t line_ = 0;
};
}  // namespace std
#endif
