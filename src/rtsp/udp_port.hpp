#pragma once
// Process-wide allocator of adjacent UDP port pairs (RTP on p, RTCP on
// p + 1) for receiving RTP over UDP. Pairs are handed out in rotation: a
// released pair comes back only once the search cursor has gone round.
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio.hpp>

#include "util/error.hpp"
#include "util/runtime.hpp"

namespace camrelay {

using udp = asio::ip::udp;

// A socket bound to one port of a pair on all local addresses. Closing the
// RTP side releases the pair; closing the RTCP side only closes its socket.
class UDPConnWrapper {
public:
    UDPConnWrapper(udp::socket conn, int port, uint64_t generation);
    // Closes when nobody did, so that a forgotten pair is not lost for good.
    ~UDPConnWrapper();
    UDPConnWrapper(const UDPConnWrapper&) = delete;
    UDPConnWrapper& operator=(const UDPConnWrapper&) = delete;

    // Non-blocking, created on the executor given to GetUDPDoubleConn.
    udp::socket Conn;
    int Port() const { return port; }

    // Closes the socket and releases the reservation; acts once. With an
    // operation pending on the socket it must run on the socket's loop.
    void Close();

private:
    int port;
    uint64_t generation_;
    std::atomic<bool> closed_{false};
};

struct UDPConnPair {
    std::shared_ptr<UDPConnWrapper> RTP;
    std::shared_ptr<UDPConnWrapper> RTCP;
};

// Sets the range [min, max): RTP ports min, min + 2, ... below max. Only
// the first call has an effect. A max below min - 7 gives an empty range
// (the command line rejects it before it gets here).
void SetPortRange(int64_t min, int64_t max);

// Reserves a free pair and binds both sockets, their I/O on `ex`. Fails
// with "No free udp port" when every pair is reserved and with "Unknown
// exception" after 32 candidates that could not be bound.
Result<UDPConnPair> GetUDPDoubleConn(const Executor& ex);

// Test only: back to the state at load (range 20000-40000 not yet set,
// no reservation, no search run). Wrappers from before do not release
// anything in the new state.
void ResetPortRangeForTest();

}  // namespace camrelay
