#include "rtsp/udp_port.hpp"

#include <mutex>
#include <optional>
#include <vector>

namespace camrelay {

namespace {

constexpr int64_t kDefaultMinPort = 20000;
constexpr int64_t kDefaultMaxPort = 40000;
constexpr int kBindAttempts = 32;

size_t BitmapBytes(int64_t min, int64_t max) {
    // (max - min + 8) / 8, and nothing at all for a reversed range.
    if (max < min) return 0;
    return static_cast<size_t>((static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 8) / 8);
}

struct PortState {
    std::mutex udpLock;
    int64_t minPort = kDefaultMinPort;
    int64_t maxPort = kDefaultMaxPort;
    int64_t curUDPPort = -1;
    std::vector<uint8_t> udpBitMap = std::vector<uint8_t>(BitmapBytes(kDefaultMinPort, kDefaultMaxPort));
    bool rangeSet = false;
    // Bumped by the test reset so that older wrappers leave the new bitmap alone.
    uint64_t generation = 0;

    bool isSet(int64_t port) const {
        const int64_t off = port - minPort;
        return (udpBitMap[static_cast<size_t>(off / 8)] >> (off % 8)) & 1;
    }
    bool inside(int64_t port) const {
        return port >= minPort && static_cast<uint64_t>(port - minPort) / 8 < udpBitMap.size();
    }
    void mark(int64_t port, bool on) {
        const int64_t off = port - minPort;
        auto& byte = udpBitMap[static_cast<size_t>(off / 8)];
        const uint8_t bit = static_cast<uint8_t>(1u << (off % 8));
        byte = on ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
    }

    // Next candidate at or after the advanced cursor whose pair is not
    // reserved, wrapping once round the range. Runs under udpLock.
    std::optional<int64_t> search() {
        if (curUDPPort < 0) {
            curUDPPort = minPort;
        } else {
            curUDPPort += 2;
            if (curUDPPort >= maxPort) curUDPPort = minPort;
        }
        // One pass per byte, and one more: a search that starts inside a
        // byte must come back to that byte's first candidates after the
        // wrap, also when the range does not fill its last byte.
        for (size_t pass = 0; pass <= udpBitMap.size(); ++pass) {
            if (!inside(curUDPPort)) return std::nullopt;
            if (!isSet(curUDPPort)) return curUDPPort;
            // The rest of this byte's candidates.
            for (int64_t bit = (curUDPPort - minPort) % 8;;) {
                curUDPPort += 2;
                bit += 2;
                if (curUDPPort >= maxPort) {
                    curUDPPort = minPort;
                    break;
                }
                if (bit > 7) break;
                if (!isSet(curUDPPort)) return curUDPPort;
            }
        }
        return std::nullopt;
    }
};

PortState& State() {
    static PortState s;
    return s;
}

// A socket bound to `port` on every local address (IPv6 and IPv4 at once
// where the host has IPv6), or nothing when the port cannot be bound.
std::optional<udp::socket> BindUDP(const Executor& ex, int64_t port) {
    // Port 0 would bind a port of the system's choosing.
    if (port < 1 || port > 65535) return std::nullopt;
    boost::system::error_code ec;
    udp::socket s(ex);
    s.open(udp::v6(), ec);
    if (!ec) {
        s.set_option(asio::ip::v6_only(false), ec);
        if (!ec) s.bind(udp::endpoint(udp::v6(), static_cast<unsigned short>(port)), ec);
    } else {
        ec.clear();
        s.open(udp::v4(), ec);
        if (!ec) s.bind(udp::endpoint(udp::v4(), static_cast<unsigned short>(port)), ec);
    }
    if (!ec) s.non_blocking(true, ec);
    if (ec) return std::nullopt;
    return s;
}

}  // namespace

UDPConnWrapper::UDPConnWrapper(udp::socket conn, int p, uint64_t generation)
    : Conn(std::move(conn)), port(p), generation_(generation) {}

UDPConnWrapper::~UDPConnWrapper() { Close(); }

void UDPConnWrapper::Close() {
    if (closed_.exchange(true)) return;
    if (Conn.is_open()) {
        boost::system::error_code ec;
        Conn.close(ec);
    }
    auto& st = State();
    std::lock_guard lk(st.udpLock);
    if (st.generation == generation_ && st.inside(port)) st.mark(port, false);
}

void SetPortRange(int64_t min, int64_t max) {
    auto& st = State();
    std::lock_guard lk(st.udpLock);
    if (st.rangeSet) return;
    st.rangeSet = true;
    st.minPort = min;
    st.maxPort = max;
    st.udpBitMap.assign(BitmapBytes(min, max), 0);
}

Result<UDPConnPair> GetUDPDoubleConn(const Executor& ex) {
    auto& st = State();
    std::unique_lock lk(st.udpLock);
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        auto p = st.search();
        if (!p) return Error("No free udp port");
        // A port that fails to bind stays unmarked; the cursor has moved on.
        auto rtp = BindUDP(ex, *p);
        if (!rtp) continue;
        auto rtcp = BindUDP(ex, *p + 1);
        if (!rtcp) {
            boost::system::error_code ec;
            rtp->close(ec);
            continue;
        }
        st.mark(*p, true);
        const uint64_t generation = st.generation;
        // The wrappers take the lock themselves when they close.
        lk.unlock();
        return UDPConnPair{std::make_shared<UDPConnWrapper>(std::move(*rtp), static_cast<int>(*p), generation),
                           std::make_shared<UDPConnWrapper>(std::move(*rtcp), static_cast<int>(*p + 1), generation)};
    }
    return Error("Unknown exception");
}

void ResetPortRangeForTest() {
    auto& st = State();
    std::lock_guard lk(st.udpLock);
    st.minPort = kDefaultMinPort;
    st.maxPort = kDefaultMaxPort;
    st.curUDPPort = -1;
    st.udpBitMap.assign(BitmapBytes(kDefaultMinPort, kDefaultMaxPort), 0);
    st.rangeSet = false;
    ++st.generation;
}

}  // namespace camrelay
