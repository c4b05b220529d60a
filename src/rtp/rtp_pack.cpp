#include "rtp/rtp_pack.hpp"

namespace camrelay {

std::string RTPType::String() const {
    switch (value) {
        case RTP_TYPE_AUDIO: return "audio";
        case RTP_TYPE_VIDEO: return "video";
        case RTP_TYPE_AUDIOCONTROL: return "audio control";
        case RTP_TYPE_VIDEOCONTROL: return "video control";
        default: return "unknow";
    }
}

}  // namespace camrelay
