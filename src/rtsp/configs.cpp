/*
 * Creates the process-wide settings and collaborators on first use and hands out snapshots of
 * them.
 */
#include "rtsp/configs.hpp"

namespace camrelay {

// Fails for every user, so password lookups cannot succeed until another AuthInterface is set.
Result<std::string> DefaultAuthInterface::GetPwd(const std::string&) {
    return Error("DefaultAuthInterface.GetPwd()\xEF\xBC\x9A" "default failed");
}

Interfaces::Interfaces()
    : auth(std::make_shared<DefaultAuthInterface>()), loger(std::make_shared<StdoutLogSink>()) {}

Configs& GetConfigs() {
    static Configs c;
    return c;
}

Interfaces& GetInterfaces() {
    static Interfaces i;
    return i;
}

std::shared_ptr<const RtspContext> CurrentRtspContext() {
    // Settings are copied and collaborators shared by pointer, so later setter calls on the
    // process-wide records do not change a context already made.
    return std::make_shared<const RtspContext>(
        RtspContext{GetConfigs(), GetInterfaces().GetAuthInterface(), GetInterfaces().GetModlesInterface(),
                    GetInterfaces().GetLogInterface()});
}

Logger NewRTSPLogger(std::string prefix) {
    return Logger(GetInterfaces().GetLogInterface(), std::move(prefix));
}

}  // namespace camrelay
