// RichConn on loopback: gathered writes of many pieces (fast path, slow
// peers, deadlines) and a buffered reader that grows with the input.
#include "rtsp/rich_conn.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <thread>

#include "rtsp/fixtures.hpp"

namespace camrelay {
namespace {

using namespace std::chrono_literals;
using testing::SocketPair;

// Spawns the task on ex and blocks the calling thread until it ends, so ex must be run by another
// thread. An exception thrown inside the task comes out of get() here; the limit turns a hung task
// into an exception rather than an endless wait.
template <class T>
T RunOn(const Executor& ex, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(ex, std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return fut.get();
}

// Small kernel buffers fill after little data, which forces a write to wait for its peer. The size
// is a request, not an exact capacity: Linux doubles it and applies a minimum.
void SetBuffers(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// The peer of the coalescing cases: writes `first`, waits until the reader
// has taken it (and set `drained`), then does `then` with its socket.
struct DrainedPeer {
    std::promise<void> drained;
    std::thread writer;
    DrainedPeer(tcp::socket& s, const std::string& first, std::function<void(tcp::socket&)> then)
        : writer([&s, &first, then = std::move(then), taken = drained.get_future()] {
              asio::write(s, asio::buffer(first));
              taken.wait();
              then(s);
          }) {}
    void Join() { writer.join(); }
};

// Reads exactly n bytes from a blocking socket; less if it stalls for 10 s.
std::string ReadExactly(tcp::socket& s, size_t n) {
    std::string out(n, '\0');
    // The timeout holds for each recv call, so a slow but steady sender may take longer in total.
    struct timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(s.native_handle(), out.data() + got, n - got, 0);
        // Zero means the peer closed, a negative value an error or the timeout; either way the
        // caller gets a short string and sees the failure by its size.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

TEST(RichConnWrite, PiecesArriveWholeAndInOrder) {
    struct Case {
        const char* name;
        size_t pieces;
        bool withEmpty;      // zero-length pieces in between
        int smallBuffers;    // socket buffer sizes, 0: system default
        std::chrono::milliseconds readerDelay;
    };
    const Case cases[] = {
        {"three small pieces", 3, false, 0, 0ms},
        {"more pieces than one sendmsg takes", 2500, false, 0, 0ms},
        {"empty pieces in between", 300, true, 0, 0ms},
        // Most of it waits for a peer that reads late, through small buffers:
        // the rest resumes in the middle of pieces.
        {"slow peer", 2500, true, 16384, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        if (c.smallBuffers) {
            SetBuffers(sp.server.native_handle(), c.smallBuffers);
            SetBuffers(sp.client.native_handle(), c.smallBuffers);
        }
        // Taken before the socket is moved into the connection, since sp.server can't be relied on
        // afterwards.
        auto ex = sp.server.get_executor();
        auto conn = std::make_shared<RichConn>(std::move(sp.server), 0ns, 4096);
        // Odd sizes, so that partial sends end inside pieces.
        std::vector<std::string> data;
        std::vector<asio::const_buffer> bufs;
        std::string expect;
        for (size_t i = 0; i < c.pieces; ++i) {
            // Lengths run from 1 to 1500: piece 2 has 1 + 794 = 795 bytes. With withEmpty, pieces
            // 1, 4, 7 and so on are empty. The letters start at a different offset in neighbouring
            // pieces, so a swap or repeat shows up in the comparison.
            size_t len = (c.withEmpty && i % 3 == 1) ? 0 : 1 + (i * 397) % 1500;
            std::string piece(len, '\0');
            for (size_t k = 0; k < len; ++k) piece[k] = char('a' + (i + k) % 26);
            expect += piece;
            data.push_back(std::move(piece));
        }
        // The views are made after data has stopped growing: a reallocation moves the strings, and
        // short ones keep their bytes inside the object, so earlier pointers would dangle.
        for (const auto& d : data) bufs.emplace_back(d.data(), d.size());

        std::string got;
        // The peer must read on its own thread, as a write larger than the socket buffers can't
        // finish until someone drains them. The main thread looks at got after join(), so it needs
        // no lock.
        std::thread reader([&] {
            std::this_thread::sleep_for(c.readerDelay);
            got = ReadExactly(sp.client, expect.size());
        });
        size_t written = 0;
        // The inputs are coroutine parameters and so live in its frame. The span merely points at
        // bufs, which outlives the write because RunOn blocks until it ends.
        EXPECT_NO_THROW(written = RunOn(ex, [](std::shared_ptr<RichConn> conn, std::span<const asio::const_buffer> b)
                                                -> Task<size_t> { co_return co_await conn->Write(b); }(conn, bufs)));
        reader.join();
        EXPECT_EQ(written, expect.size());
        ASSERT_EQ(got.size(), expect.size());
        // Compared as a bool so that a mismatch doesn't print megabytes of data.
        EXPECT_TRUE(got == expect) << "the bytes differ";
        conn->Close();
    }
}

TEST(RichConnWrite, DeadlineEndsAWriteThePeerNeverReads) {
    SocketPair sp;
    SetBuffers(sp.server.native_handle(), 4096);
    SetBuffers(sp.client.native_handle(), 4096);
    auto ex = sp.server.get_executor();
    auto conn = std::make_shared<RichConn>(std::move(sp.server), 200ms, 4096);
    // 4 << 20 is 4 MiB, far more than the shrunken buffers hold, so with nobody reading, the 200
    // ms limit has to end the write.
    std::string big(4 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    bool threw = RunOn(ex, [](std::shared_ptr<RichConn> conn, const std::string& big) -> Task<bool> {
        try {
            co_await conn->Write(asio::buffer(big));
        } catch (const boost::system::system_error&) {
            co_return true;
        }
        co_return false;
    }(conn, big));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(threw);
    // The lower bound rules out a write that fails at once, with some slack below 200 ms; the
    // upper one leaves room for a loaded machine yet stays under RunOn's 20 s.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 10s);
    conn->Close();
}

TEST(RichConnWrite, ClosedConnectionFails) {
    SocketPair sp;
    auto ex = sp.server.get_executor();
    auto conn = std::make_shared<RichConn>(std::move(sp.server), 0ns, 4096);
    bool threw = RunOn(ex, [](std::shared_ptr<RichConn> conn) -> Task<bool> {
        conn->Close();  // on the connection's own loop: closes at once
        try {
            co_await conn->Write(asio::buffer(std::string_view("OPTIONS")));
        } catch (const boost::system::system_error&) {
            co_return true;
        }
        co_return false;
    }(conn));
    EXPECT_TRUE(threw);
}

TEST(RichConnRead, ReadsIntactWhateverTheBufferSize) {
    struct Case {
        const char* name;
        size_t readBuffer;
    };
    // 16: the smallest reader; 1 MiB: grows from a small start while the
    // input keeps filling it.
    const Case cases[] = {{"16 bytes", 16}, {"4 KiB", 4096}, {"1 MiB", 1 << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair sp;
        auto ex = sp.server.get_executor();
        auto conn = std::make_shared<RichConn>(std::move(sp.server), 0ns, c.readBuffer);
        // A long line, then 3 MB read back in uneven chunks.
        std::string line(20000, 'L');
        std::string blob(3 << 20, '\0');
        // The pattern repeats every 251 bytes, which divides none of the buffer sizes, so data
        // shifted by a whole buffer is still noticed.
        for (size_t i = 0; i < blob.size(); ++i) blob[i] = char(i * 131 % 251);
        std::string all = line + "\r\n" + blob;
        // Sent from another thread because asio::write blocks once the socket buffers are full,
        // until the coroutine below reads.
        std::thread writer([&] { asio::write(sp.client, asio::buffer(all)); });
        auto [gotLine, gotBlob] = RunOn(
            ex, [](std::shared_ptr<RichConn> conn, size_t n) -> Task<std::pair<std::string, std::string>> {
                // The limit of 65536 leaves room for the 20000-byte line, which is itself longer
                // than the two smaller read buffers. The result keeps the "\r" but not the "\n".
                std::string l = co_await conn->ReadLine(1 << 16);
                std::string b(n, '\0');
                // Sizes just below, at and above 4096, and some far beyond the smaller buffers,
                // mixed with single bytes so that ReadByte and ReadFull must carry on from each
                // other's position.
                const size_t chunks[] = {1, 7, 4095, 4096, 5000, 70000, 1 << 20};
                size_t off = 0;
                for (size_t i = 0; off < n; ++i) {
                    // One round of chunks is 1131775 bytes, so the third round is cut short: its
                    // last chunk takes the remaining 798979 bytes instead of 1 MiB.
                    size_t take = std::min(chunks[i % std::size(chunks)], n - off);
                    if (take == 1) {
                        b[off] = static_cast<char>(co_await conn->ReadByte());
                    } else {
                        co_await conn->ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data() + off), take));
                    }
                    off += take;
                }
                co_return std::pair{l, b};
            }(conn, blob.size()));
        writer.join();
        EXPECT_EQ(gotLine, line + "\r");
        EXPECT_TRUE(gotBlob == blob) << "the bytes differ";
        conn->Close();
    }
}

TEST(RichConnRead, CoalescingTakesABurstInOneRead) {
    // A peer writes B and, `gap` later, C, right after the reader emptied
    // the socket. Reading at once takes B alone; a reader that lets data
    // pile up takes both in its one read.
    struct Case {
        const char* name;
        std::chrono::milliseconds coalesce, gap;
        size_t firstRead;
    };
    const std::string a(100, 'a'), b(300, 'b'), c(500, 'c');
    const Case cases[] = {
        {"reads at once", 0ms, 200ms, b.size()},
        {"lets a burst pile up", 600ms, 50ms, b.size() + c.size()},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        SocketPair sp;
        auto ex = sp.server.get_executor();
        auto conn = std::make_shared<RichConn>(std::move(sp.server), 0ns, 4096);
        DrainedPeer peer(sp.client, a, [&](tcp::socket& s) {
            asio::write(s, asio::buffer(b));
            std::this_thread::sleep_for(k.gap);
            asio::write(s, asio::buffer(c));
        });
        const auto got = RunOn(ex, [](std::shared_ptr<RichConn> conn, std::chrono::milliseconds coalesce,
                                      std::promise<void>& drained) -> Task<std::pair<size_t, size_t>> {
            conn->SetReadCoalesce(coalesce);
            co_await conn->Fill();
            const size_t one = conn->Buffered();
            conn->Consume(one);
            drained.set_value();
            co_await conn->Fill();
            co_return std::pair{one, conn->Buffered()};
        }(conn, k.coalesce, peer.drained));
        peer.Join();
        EXPECT_EQ(got.first, a.size());
        EXPECT_EQ(got.second, k.firstRead);
        conn->Close();
    }
}

TEST(RichConnRead, CoalescingReaderKeepsItsBufferToATicksWorth) {
    // A camera's stream: small writes every 10 ms, now and then a key
    // picture's burst far larger than a tick's worth. The burst is read in
    // several bites and leaves the buffer as it was; only a rate that fills
    // the buffer at tick after tick grows it.
    struct Case {
        const char* name;
        size_t write;  // every 10 ms
        size_t burst;  // twice, between the writes
        size_t minBuffer, maxBuffer;
    };
    const Case cases[] = {
        {"bursts now and then", 2000, 400000, 0, 64 << 10},
        {"a rate that fills it every tick", 16000, 0, 64 << 10, 1 << 20},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        SocketPair sp;
        SetBuffers(sp.client.native_handle(), 1 << 20);
        SetBuffers(sp.server.native_handle(), 1 << 20);
        auto ex = sp.server.get_executor();
        auto conn = std::make_shared<RichConn>(std::move(sp.server), 0ns, 1 << 20);
        const int writes = 150;
        const size_t total = k.write * writes + 2 * k.burst;
        std::thread writer([&] {
            std::string small(k.write, 's'), burst(k.burst, 'k');
            for (int i = 0; i < writes; ++i) {
                if (k.burst && (i == 50 || i == 100)) asio::write(sp.client, asio::buffer(burst));
                asio::write(sp.client, asio::buffer(small));
                std::this_thread::sleep_for(10ms);
            }
        });
        const size_t buffer = RunOn(ex, [](std::shared_ptr<RichConn> conn, size_t total) -> Task<size_t> {
            conn->SetReadCoalesce(40ms);
            for (size_t got = 0; got < total;) {
                co_await conn->Fill();
                got += conn->Buffered();
                conn->Consume(conn->Buffered());
            }
            co_return conn->BufferBytes();
        }(conn, total));
        writer.join();
        EXPECT_GE(buffer, k.minBuffer);
        EXPECT_LE(buffer, k.maxBuffer);
        conn->Close();
    }
}

TEST(RichConnRead, CoalescingReaderStillHearsAQuietPeer) {
    // While it waits for its tick the reader ignores arrivals; a tick that
    // finds nothing must leave it listening for any byte again, and an end
    // of stream must show whenever it comes.
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        bool close;
    };
    const Case cases[] = {
        {"a few bytes after a quiet spell", 400ms, false},
        {"end of stream during the tick", 0ms, true},
        {"end of stream after a quiet spell", 400ms, true},
    };
    const std::string a(100, 'a'), b(10, 'b');
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        SocketPair sp;
        auto ex = sp.server.get_executor();
        auto conn = std::make_shared<RichConn>(std::move(sp.server), 0ns, 4096);
        DrainedPeer peer(sp.client, a, [&](tcp::socket& s) {
            std::this_thread::sleep_for(k.pause);
            boost::system::error_code ec;
            if (k.close)
                s.shutdown(tcp::socket::shutdown_send, ec);
            else
                asio::write(s, asio::buffer(b));
        });
        const auto got = RunOn(
            ex, [](std::shared_ptr<RichConn> conn, std::promise<void>& drained) -> Task<std::string> {
                conn->SetReadCoalesce(50ms);
                co_await conn->Fill();
                conn->Consume(conn->Buffered());
                drained.set_value();
                try {
                    co_await conn->Fill();
                } catch (const boost::system::system_error& e) {
                    co_return e.code() == asio::error::eof ? "eof" : e.code().message();
                }
                co_return std::to_string(conn->Buffered()) + " bytes";
            }(conn, peer.drained));
        peer.Join();
        EXPECT_EQ(got, k.close ? "eof" : std::to_string(b.size()) + " bytes");
        conn->Close();
    }
}

}  // namespace
}  // namespace camrelay
