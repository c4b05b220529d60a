// RTP packets from any sender.
#include <cstdint>
#include <span>

#include "rtp/rtp_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> packet(data, size);
    auto info = camrelay::ParseRTP(packet);
    if (!info) return 0;
    // The payload is a non-empty view inside the packet, after the fixed header.
    if (info->Payload.empty() || info->PayloadOffset < camrelay::RTP_FIXED_HEADER_LENGTH) __builtin_trap();
    if (info->Payload.data() != data + info->PayloadOffset) __builtin_trap();
    if (size_t(info->PayloadOffset) + info->Payload.size() > size) __builtin_trap();
    return 0;
}
