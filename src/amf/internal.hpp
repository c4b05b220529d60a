#pragma once
// Helpers shared by the AMF decoder and encoder sources.
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "amf/amf.hpp"

namespace camrelay::amf {

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
    return Error(fmt::format(f, std::forward<A>(a)...));
}

template <class... T>
struct Overloaded : T... {
    using T::operator()...;
};
template <class... T>
Overloaded(T...) -> Overloaded<T...>;

// Rough memory a decoded value and an object member take beside their text.
inline constexpr size_t kValueCost = sizeof(Value);
inline constexpr size_t kKeyCost = sizeof(std::string);

// Counts one level of nesting for as long as it lives.
struct Decoder::Nest {
    explicit Nest(Decoder& d) : d_(d) { ++d_.depth_; }
    ~Nest() { --d_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    bool TooDeep() const { return d_.depth_ > kMaxDepth; }
    static Error DepthError() { return Errorf("decode amf: values nested deeper than {}", kMaxDepth); }

private:
    Decoder& d_;
};

inline uint16_t LoadU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t LoadU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline double LoadDouble(const uint8_t* p) {
    uint64_t bits = (uint64_t(LoadU32(p)) << 32) | LoadU32(p + 4);
    return std::bit_cast<double>(bits);
}

inline void PutU16(Writer& w, uint16_t v) {
    w.push_back(uint8_t(v >> 8));
    w.push_back(uint8_t(v));
}
inline void PutU32(Writer& w, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) w.push_back(uint8_t(v >> s));
}
inline void PutDouble(Writer& w, double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    for (int s = 56; s >= 0; s -= 8) w.push_back(uint8_t(bits >> s));
}
inline void PutBytes(Writer& w, std::string_view s) { w.insert(w.end(), s.begin(), s.end()); }

}  // namespace camrelay::amf
