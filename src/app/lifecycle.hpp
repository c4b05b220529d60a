#pragma once
// What a long-running service asks of its host: a descriptor limit fit for
// thousands of viewers, readiness and stopping notices for systemd, and
// the stop signals.
#include <cstdint>
#include <functional>
#include <string>

namespace camrelay {

// RLIMIT_NOFILE before and after RaiseDescriptorLimit.
struct DescriptorLimit {
    uint64_t before = 0;  // the soft limit found
    uint64_t soft = 0;    // the soft limit now
    uint64_t hard = 0;
    std::string error;    // why it could not be read or raised, or ""
};

// Raises the soft descriptor limit to the hard one: the inherited soft
// limit (1024 on most hosts) is about 500 viewers.
DescriptorLimit RaiseDescriptorLimit();
// The log line for it, e.g. "descriptor limit: soft 1024 raised to the hard limit 4096".
std::string DescriptorLimitText(const DescriptorLimit& l);

// The service manager's notices (sd_notify): every listener is open, the
// service is stopping. Nothing is sent when no manager asked for them.
void NotifyReady();
void NotifyStopping();

// The exit status after a second stop signal: as a shell reports a death
// by that signal.
inline int SecondSignalStatus(int sig) { return 128 + sig; }

// Catches SIGTERM and SIGINT from now on. The first one calls onStop(sig)
// on a thread of the watcher's own; a second one ends the process at once
// with SecondSignalStatus. Call once.
void WatchStopSignals(std::function<void(int sig)> onStop);

// "SIGTERM", "SIGINT".
std::string SignalName(int sig);

}  // namespace camrelay
