#pragma once
// Child processes for tests (ffmpeg as a real peer), ended by their PID.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace camrelay::testing {

class Child {
public:
    // Starts argv[0] (searched on PATH) with stdout/stderr to `logPath`.
    explicit Child(std::vector<std::string> argv, const std::string& logPath = "/dev/null") {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Running() {
        if (pid_ <= 0 || done_) return false;
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            done_ = true;
            status_ = st;
            return false;
        }
        return true;
    }
    // Exit code, or -1 when it did not end within `limit`.
    int Wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (Running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!done_) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    void Stop() {
        if (!Running()) return;
        kill(pid_, SIGINT);
        if (Wait(std::chrono::seconds(5)) < 0) {
            kill(pid_, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = 0;
};

inline std::vector<std::string> FfmpegPushArgs(const std::string& url, int seconds) {
    return {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
            "testsrc=size=320x240:rate=25", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
            "ultrafast", "-tune", "zerolatency", "-g", "50", "-pix_fmt", "yuv420p", "-f", "rtsp",
            "-rtsp_transport", "tcp", url};
}

inline std::vector<std::string> FfmpegPlayArgs(const std::string& url, int seconds) {
    return {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-rtsp_transport", "tcp", "-i", url,
            "-t", std::to_string(seconds), "-an", "-f", "null", "-"};
}

inline std::string ReadFile(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

}  // namespace camrelay::testing
