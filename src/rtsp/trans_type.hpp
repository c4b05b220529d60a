#pragma once
// How a source or player exchanges RTP.
#include <string>

namespace camrelay {

enum TransTypeValue : int {
    TRANS_TYPE_TCP = 0,  // interleaved in the RTSP connection
    TRANS_TYPE_UDP = 1,
    TRANS_TYPE_OTHERSOURCE = 2,  // fed from another protocol
};

struct TransType {
    int value = TRANS_TYPE_TCP;
    std::string String() const {
        switch (value) {
            case TRANS_TYPE_TCP: return "TCP";
            case TRANS_TYPE_UDP: return "UDP";
            case TRANS_TYPE_OTHERSOURCE: return "OTHERSOURCE";
            default: return "unknow";
        }
    }
    bool operator==(const TransType&) const = default;
};

inline std::string TransTypeString(int t) { return TransType{t}.String(); }

}  // namespace camrelay
