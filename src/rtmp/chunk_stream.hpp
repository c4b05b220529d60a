#pragma once
// One RTMP message with the header state of the chunk stream that carries it.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "media/stream.hpp"

namespace camrelay::rtmp {

// Message type ids.
inline constexpr uint32_t idSetChunkSize = 1;
inline constexpr uint32_t idAbortMessage = 2;
inline constexpr uint32_t idAck = 3;
inline constexpr uint32_t idUserControlMessages = 4;
inline constexpr uint32_t idWindowAckSize = 5;
inline constexpr uint32_t idSetPeerBandwidth = 6;
inline constexpr uint32_t TAG_AUDIO = 8;
inline constexpr uint32_t TAG_VIDEO = 9;
inline constexpr uint32_t TAG_SCRIPTDATAAMF3 = 15;
inline constexpr uint32_t idCommandAMF3 = 17;
inline constexpr uint32_t TAG_SCRIPTDATAAMF0 = 18;
inline constexpr uint32_t idCommandAMF0 = 20;

// User control event types.
inline constexpr uint16_t streamBegin = 0;
inline constexpr uint16_t streamEOF = 1;
inline constexpr uint16_t streamDry = 2;
inline constexpr uint16_t setBufferLen = 3;
inline constexpr uint16_t streamIsRecorded = 4;
inline constexpr uint16_t pingRequest = 6;
inline constexpr uint16_t pingResponse = 7;

struct ChunkStream {
    uint32_t Format = 0;
    uint32_t CSID = 0;
    uint32_t Timestamp = 0;
    uint32_t Length = 0;
    uint32_t TypeID = 0;
    uint32_t StreamID = 0;
    uint32_t timeDelta = 0;
    bool exted = false;
    uint32_t index = 0;
    uint32_t remain = 0;
    bool got = false;
    uint32_t tmpFromat = 0;
    // Payload. A message read from the peer views a pool block that
    // DataOwner keeps alive. When sending, a payload with an owner leaves as
    // a view of it; one without is copied into the outgoing batch.
    std::span<uint8_t> Data;
    std::shared_ptr<const void> DataOwner;
    // Payload as views, used when sending and only when Data is empty.
    std::vector<FrameSlice> DataSlices;

    bool full() const { return got; }

    // Takes the bytes as this message's owned payload and sets Length.
    void SetData(std::vector<uint8_t> bytes) {
        auto owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
        Data = std::span<uint8_t>(owned->data(), owned->size());
        DataOwner = std::move(owned);
        Length = static_cast<uint32_t>(Data.size());
    }
};

}  // namespace camrelay::rtmp
