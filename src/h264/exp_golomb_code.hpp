#pragma once
// The signed mapping of se(v) codes.
#include <cstdint>

namespace camrelay::h264 {

// 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2. The top code number wraps to INT64_MIN.
int64_t GolombCodeNumToInt64(uint64_t codeNum);

// The inverse of GolombCodeNumToInt64 for every value, INT64_MIN included.
uint64_t Int64ToGolombCodeNum(int64_t s);

}  // namespace camrelay::h264
