#include "h264/exp_golomb_code.hpp"

namespace camrelay::h264 {

int64_t GolombCodeNumToInt64(uint64_t k) {
    if (k % 2 == 1) return int64_t(k / 2 + 1);  // (k + 1) / 2 without overflowing k + 1
    return -int64_t(k / 2);
}

uint64_t Int64ToGolombCodeNum(int64_t s) {
    if (s > 0) return 2 * uint64_t(s) - 1;
    if (s == INT64_MIN) return UINT64_MAX;  // -2s does not fit; this is what reads back as INT64_MIN
    return 2 * (uint64_t(0) - uint64_t(s));
}

}  // namespace camrelay::h264
