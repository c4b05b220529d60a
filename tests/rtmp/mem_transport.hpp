#pragma once
// An RTMP transport in memory: reads come from a script, writes are recorded
// with the number of gathered writes that carried them. For tests and fuzz
// targets, run on a local io_context.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtmp/conn.hpp"
#include "rtmp/transport.hpp"

namespace camrelay::testing {

class MemTransport : public rtmp::Transport {
public:
    struct State {
        std::string in;
        size_t pos = 0;
        size_t maxRead = SIZE_MAX;  // bytes per read at most
        std::string out;
        int writes = 0;             // WriteAll calls
        size_t pieces = 0;          // buffers handed to WriteAll
        std::vector<std::pair<const char*, size_t>> bufs;  // and where they were
        std::vector<rtmp::Deadline> deadlines;
        bool closed = false;
        bool failWrites = false;
        size_t takeNow = 0;   // bytes each TrySendNow takes at most
        int sentNow = 0;      // TrySendNow calls that took something
    };

    MemTransport(Executor ex, std::shared_ptr<State> st) : ex_(std::move(ex)), st_(std::move(st)) {}

    Task<rtmp::IoResult> ReadSome(std::span<uint8_t> buf) override {
        rtmp::IoResult r;
        if (st_->closed) {
            r.ec = asio::error::operation_aborted;
            co_return r;
        }
        const size_t left = st_->in.size() - st_->pos;
        if (left == 0) {
            r.ec = asio::error::eof;
            co_return r;
        }
        r.n = std::min({buf.size(), left, st_->maxRead});
        std::memcpy(buf.data(), st_->in.data() + st_->pos, r.n);
        st_->pos += r.n;
        co_return r;
    }
    Task<boost::system::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override {
        if (st_->closed) co_return asio::error::operation_aborted;
        if (st_->failWrites) co_return asio::error::broken_pipe;
        ++st_->writes;
        for (const auto& b : bufs) {
            st_->out.append(static_cast<const char*>(b.data()), b.size());
            ++st_->pieces;
            st_->bufs.emplace_back(static_cast<const char*>(b.data()), b.size());
        }
        co_return boost::system::error_code();
    }
    size_t TrySendNow(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) override {
        if (st_->closed) ec = asio::error::operation_aborted;
        if (st_->failWrites) ec = asio::error::broken_pipe;
        if (ec) return 0;
        size_t n = 0;
        for (const auto& b : bufs) {
            const size_t take = std::min(b.size(), st_->takeNow - n);
            st_->out.append(static_cast<const char*>(b.data()), take);
            n += take;
        }
        if (n != 0) ++st_->sentNow;
        return n;
    }
    void SetDeadline(rtmp::Deadline d) override { st_->deadlines.push_back(d); }
    void Close() override { st_->closed = true; }
    std::string RemoteAddr() const override { return "mem:remote"; }
    std::string LocalAddr() const override { return "mem:local"; }
    Executor GetExecutor() override { return ex_; }

private:
    Executor ex_;
    std::shared_ptr<State> st_;
};

// A connection over a memory script, and the loop that runs it.
struct MemConn {
    asio::io_context ctx;
    std::shared_ptr<MemTransport::State> st = std::make_shared<MemTransport::State>();
    std::shared_ptr<rtmp::Conn> conn;

    explicit MemConn(std::string input = "", size_t bufferSize = 4096) {
        st->in = std::move(input);
        conn = rtmp::Conn::NewConn(std::make_unique<MemTransport>(ctx.get_executor(), st), bufferSize);
    }

    // Runs a task of the connection to its end.
    template <class T>
    T Run(Task<T> t) {
        std::optional<T> out;
        std::exception_ptr err;
        asio::co_spawn(ctx, std::move(t), [&](std::exception_ptr e, T v) {
            err = e;
            if (!e) out.emplace(std::move(v));
        });
        ctx.restart();
        ctx.run();
        if (err) std::rethrow_exception(err);
        return std::move(*out);
    }
};

}  // namespace camrelay::testing
