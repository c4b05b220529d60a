#pragma once
// Fuzz inputs that carry several packets: each behind a 16-bit big-endian
// length (a short last piece is taken as it is).
#include <algorithm>
#include <cstdint>
#include <span>

template <class F>
void ForEachLengthPrefixed(std::span<const uint8_t> in, F&& f) {
    while (!in.empty()) {
        size_t n = in.size();
        if (in.size() >= 2) {
            n = std::min(size_t(in[0] << 8 | in[1]), in.size() - 2);
            in = in.subspan(2);
        }
        f(in.first(n));
        in = in.subspan(n);
    }
}
