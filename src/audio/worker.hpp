#pragma once
// One thread beside the event loops for the audio work a loop must not wait
// for: opening a stream's AAC encoder takes up to about a millisecond
// (bench/micro_audio_transcode, BM_TranscoderOpen), the first of the
// process more while its tables are built.
#include <cstddef>
#include <functional>

namespace camrelay::audio {

// Jobs waiting for the worker at most.
inline constexpr size_t kWorkerQueue = 256;

// Runs `job` on the worker, in order; false, and the job not taken, when
// kWorkerQueue jobs wait already.
bool RunOffLoop(std::function<void()> job);

}  // namespace camrelay::audio
