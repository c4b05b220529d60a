#pragma once
// The RTMP play server: handshake and command exchange on every connection,
// publishers refused, players handed a VirWriter over the stream that the
// provider has under the requested name.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/stream.hpp"
#include "rtmp/conn.hpp"

namespace camrelay::rtmp {

// Command-line values "readTimeout" and "writeTimeout": accepted, unused
// (a playing session runs without deadlines).
inline int64_t readTimeout = 10;
inline int64_t writeTimeout = 10;

// The streams a player's URL (tcUrl "/" play name) may name, in the order
// they are looked for: the play name's last segment whole and
// percent-decoded, as the relay writes a camera's publish_rtmp (an id may
// hold dots and escapes), then that segment up to its first "."; empty when
// it names none.
std::vector<std::string> PlayNames(const std::string& url);

class Server : public std::enable_shared_from_this<Server> {
public:
    // addr: ":port" (all interfaces) or "host:port".
    static std::shared_ptr<Server> NewRtmpServer(std::string addr, std::shared_ptr<Modles> m);

    // Listens on addr and serves; an error when listening fails or the
    // accept loop ends.
    Task<Error> Start();
    Task<Error> Serve(std::shared_ptr<tcp::acceptor> listener);
    void Stop();

    // One connection, on its own loop: handshake, commands, then a player's
    // writer or the end of the connection.
    Task<Error> handleConn(std::shared_ptr<Conn> conn);

    // The port listened on, once Start has it; 0 before.
    int BoundPort() const { return boundPort_.load(); }
    std::atomic<bool> Stoped{false};

private:
    Server(std::string addr, std::shared_ptr<Modles> m) : addr(std::move(addr)), m(std::move(m)) {}

    std::string addr;
    std::shared_ptr<Modles> m;
    std::mutex listenMu;
    std::shared_ptr<tcp::acceptor> listen;
    std::atomic<int> boundPort_{0};
};

}  // namespace camrelay::rtmp
