#pragma once
// Bounds on what one RTSP peer may make us buffer. A peer that exceeds them
// loses its connection instead of our memory.
#include <cstddef>

namespace camrelay {

// Request or response head (start line and header lines, line ends included).
inline constexpr size_t kMaxRTSPHeadBytes = 64 * 1024;
// Message body announced by Content-Length.
inline constexpr size_t kMaxRTSPBodyBytes = 8 * 1024 * 1024;

}  // namespace camrelay
