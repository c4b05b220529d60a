#pragma once
// Process-wide RTSP settings and pluggable collaborators. Written during
// start-up only, read without locks afterwards.
#include <cstdint>
#include <memory>
#include <string>

#include "media/stream.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace camrelay {

class AuthInterface {
public:
    virtual ~AuthInterface() = default;
    // Must yield the password itself, not a hash of it, because CheckAuth feeds it into
    // DigestResponse. CheckAuth reports an error from here as "user not exists".
    virtual Result<std::string> GetPwd(const std::string& user) = 0;
};

// Refuses every user, so CheckAuth cannot succeed until another implementation is set.
class DefaultAuthInterface : public AuthInterface {
public:
    Result<std::string> GetPwd(const std::string& user) override;
};

class Configs {
public:
    const std::string& GetLocalPublicIP() const { return localIP; }
    Configs& SetlocalPublicIP(std::string v) { localIP = std::move(v); return *this; }
    int64_t GetCloseOld() const { return closeOld; }
    Configs& SetCloseOld(int64_t v) { closeOld = v; return *this; }
    int64_t GetAuthorizationEnable() const { return authorizationEnable; }
    Configs& SetAuthorizationEnable(int64_t v) { authorizationEnable = v; return *this; }
    int64_t GetPort() const { return port; }
    Configs& SetPort(int64_t v) { port = v; return *this; }
    int64_t GetTimeout() const { return timeout; }
    Configs& SetTimeout(int64_t v) { timeout = v; return *this; }
    int64_t GetNetworkBuffer() const { return networkBuffer; }
    Configs& SetNetworkBuffer(int64_t v) { networkBuffer = v; return *this; }
    int64_t GetDebugLogEnable() const { return debugLogEnable; }
    Configs& SetDebugLogEnable(int64_t v) { debugLogEnable = v; return *this; }
    int64_t GetPlayerQueueLimit() const { return playerQueueLimit; }
    Configs& SetPlayerQueueLimit(int64_t v) { playerQueueLimit = v; return *this; }
    int64_t GetDropPacketWhenPaused() const { return dropPacketWhenPaused; }
    Configs& SetDropPacketWhenPaused(int64_t v) { dropPacketWhenPaused = v; return *this; }
    bool GetGopCacheEnable() const { return gopCacheEnable; }
    Configs& SetGopCacheEnable(bool v) { gopCacheEnable = v; return *this; }

    // Read buffer of a control connection: max(networkBuffer, 16).
    size_t ReadBufferSize() const { return static_cast<size_t>(std::max<int64_t>(networkBuffer, 16)); }

private:
    std::string localIP;
    int64_t closeOld = 0;
    int64_t authorizationEnable = 0;
    int64_t port = 554;
    int64_t timeout = 0;
    int64_t networkBuffer = 1048576;
    int64_t debugLogEnable = 0;
    // Counted in packets. Above 0, a player drops its oldest packets beyond it; at 0 or below it
    // drops none and is stopped once it passes the safety maxima.
    int64_t playerQueueLimit = 0;
    // When nonzero, pausing empties a player's queue and frames arriving during the pause are
    // discarded.
    int64_t dropPacketWhenPaused = 0;
    bool gopCacheEnable = true;
};

class Interfaces {
public:
    Interfaces();
    const std::shared_ptr<AuthInterface>& GetAuthInterface() const { return auth; }
    Interfaces& SetAuthInterface(std::shared_ptr<AuthInterface> v) { auth = std::move(v); return *this; }
    const std::shared_ptr<LogInterface>& GetLogInterface() const { return loger; }
    Interfaces& SetLogInterface(std::shared_ptr<LogInterface> v) { loger = std::move(v); return *this; }
    const std::shared_ptr<Modles>& GetModlesInterface() const { return modles; }
    Interfaces& SetModlesInterface(std::shared_ptr<Modles> v) { modles = std::move(v); return *this; }

private:
    std::shared_ptr<AuthInterface> auth;
    std::shared_ptr<LogInterface> loger;
    // Null until set, and GetPuserFromOther returns an error while it is.
    std::shared_ptr<Modles> modles;
};

Configs& GetConfigs();
Interfaces& GetInterfaces();

// What an RTSP server, its sessions and players, and a pull client are
// given when they are made, instead of reading the process-wide records:
// the settings, the password lookup of Digest authorization, the provider
// of streams of other protocols (none: no such stream) and the log sink of
// what they make.
struct RtspContext {
    Configs Settings;
    std::shared_ptr<AuthInterface> Auth;
    std::shared_ptr<Modles> Streams;
    std::shared_ptr<LogInterface> Log;
};
// The process-wide records as they are now, for what start-up makes.
std::shared_ptr<const RtspContext> CurrentRtspContext();

// A logger with `prefix` over the current log sink of the settings.
Logger NewRTSPLogger(std::string prefix);

}  // namespace camrelay
