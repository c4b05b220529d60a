/*
 * Raises the process's descriptor limit, sends systemd its notices in builds that have it, and
 * turns SIGTERM and SIGINT into calls on an ordinary thread. A signal travels as one byte through
 * a pipe, from the handler that writes it to a detached thread that reads it, so the pipe must
 * exist before the handlers are installed.
 */
#include "app/lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if CAMRELAY_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "util/logger.hpp"

namespace camrelay {

DescriptorLimit RaiseDescriptorLimit() {
    DescriptorLimit out;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        out.error = std::strerror(errno);
        return out;
    }
    out.before = out.soft = rl.rlim_cur;
    out.hard = rl.rlim_max;
    // Nothing to raise, e.g. 4096 and 4096: before and soft stay equal, which the text below
    // reports as a plain reading.
    if (rl.rlim_cur >= rl.rlim_max) return out;
    rlimit want{rl.rlim_max, rl.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
        out.error = std::strerror(errno);
        return out;
    }
    out.soft = rl.rlim_max;
    return out;
}

namespace {
std::string LimitText(uint64_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); }
}  // namespace

std::string DescriptorLimitText(const DescriptorLimit& l) {
    // With an error set, hard is 0 only when getrlimit failed: a failed setrlimit comes after hard
    // was filled in.
    if (!l.error.empty() && l.hard == 0) return "descriptor limit: cannot be read: " + l.error;
    if (!l.error.empty())
        return "descriptor limit: soft " + LimitText(l.before) + " could not be raised to the hard limit " +
               LimitText(l.hard) + ": " + l.error;
    if (l.soft != l.before)
        return "descriptor limit: soft " + LimitText(l.before) + " raised to the hard limit " + LimitText(l.hard);
    return "descriptor limit: soft " + LimitText(l.soft) + ", the hard limit " + LimitText(l.hard);
}

void NotifyReady() {
#if CAMRELAY_HAVE_SYSTEMD
    sd_notify(0, "READY=1");
#endif
}

void NotifyStopping() {
#if CAMRELAY_HAVE_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
}

std::string SignalName(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "signal " + std::to_string(sig);
    }
}

namespace {
// The handler only hands the signal number to the watcher's thread: the
// work (logging, stopping) is not async-signal-safe.
int signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(signalPipe[1], &b, 1);
    (void)n;
    errno = saved;
}
}  // namespace

void WatchStopSignals(std::function<void(int sig)> onStop) {
    if (pipe2(signalPipe, O_CLOEXEC) != 0) {
        ProcessLogln("stop signals cannot be watched:", std::string(std::strerror(errno)));
        return;
    }
    std::thread([onStop = std::move(onStop)] {
        bool stopping = false;
        for (;;) {
            unsigned char b = 0;
            ssize_t n = read(signalPipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1) return;
            const int sig = b;
            // onStop runs on this same thread, so the next signal is read from the pipe only once
            // it has returned.
            if (!stopping) {
                stopping = true;
                onStop(sig);
                continue;
            }
            ProcessLogf("%s received while stopping: exiting at once", SignalName(sig));
            // _Exit flushes no stdio buffers and runs no destructors, hence the flush by hand. A
            // second SIGINT gives status 128 + 2 = 130.
            std::fflush(nullptr);
            std::_Exit(SecondSignalStatus(sig));
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted then resume after the handler instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace camrelay
