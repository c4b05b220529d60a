// SPS bytes from any camera: the picture size read, and a parsed record
// written back and read again to the same record.
#include <cstdint>
#include <span>

#include "h264/sequence_parameter_set.hpp"
#include "h264/sps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace camrelay::h264;
    std::span<const uint8_t> in(data, size);

    (void)GetWidthHeight(in);

    SequenceParameterSet first;
    if (first.UnmarshalBinary(in)) return 0;
    auto written = first.MarshalBinary();
    if (!written.ok()) __builtin_trap();  // a parsed record is always consistent
    SequenceParameterSet second;
    if (second.UnmarshalBinary(*written)) __builtin_trap();
    if (!(second == first)) __builtin_trap();
    return 0;
}
