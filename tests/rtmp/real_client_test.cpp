// Real RTMP clients against a small server built on the handshake, the chunk
// layer and the command session: ffmpeg (digest handshake) and GStreamer's
// rtmpsrc (librtmp) connect, play, and receive H.264 whose timestamps cross
// into the extended range; every frame must arrive intact.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "amf/amf.hpp"
#include "rtmp/conn_server.hpp"
#include "support/process.hpp"
#include "util/random.hpp"

using namespace camrelay;
using namespace camrelay::rtmp;
using namespace camrelay::testing;

namespace {

// Each call draws a new ID, so two calls with the same name give different paths. The caller
// removes the file.
std::string TmpPath(const std::string& name) { return "/tmp/camrelay-rtmp-" + name + "-" + ShortID(); }

// H.264 from ffmpeg, cut into NAL units and grouped into frames.
struct H264Sample {
    // Owns the bytes that sps, pps and every frame's nals point into. It is shared so that a
    // queued message can hold it as the owner of the NAL units it views.
    std::shared_ptr<std::string> file;
    std::span<const uint8_t> sps, pps;
    struct Frame {
        bool key = false;
        std::vector<std::span<const uint8_t>> nals;
    };
    std::vector<Frame> frames;

    // Runs ffmpeg once and parses its output. With no B-frames, decode order is display order, so
    // a frame's index alone gives its time. Each slice unit closes a frame below, which relies on
    // the encoder writing one slice per picture.
    H264Sample() {
        const std::string path = TmpPath("sample") + ".h264";
        Child gen({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc=size=320x240:rate=25", "-frames:v", "50", "-c:v", "libx264", "-preset", "ultrafast",
                   "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", path});
        EXPECT_EQ(gen.Wait(std::chrono::seconds(60)), 0);
        file = std::make_shared<std::string>(ReadFile(path));
        std::remove(path.c_str());
        const auto* d = reinterpret_cast<const uint8_t*>(file->data());
        const size_t n = file->size();
        std::vector<std::pair<size_t, size_t>> nals;  // start, end
        size_t i = 0, start = SIZE_MAX;
        while (i + 3 <= n) {
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
                if (start != SIZE_MAX) {
                    // A four-byte start code leaves its first zero in front of the three-byte
                    // pattern matched here. For 00 00 00 01 67 42 00 00 00 01 68 the second match
                    // is at 7; end steps back to 6 and the unit is 67 42. A NAL unit doesn't end
                    // in a zero byte, so no payload is lost.
                    size_t end = i;
                    while (end > start && d[end - 1] == 0) --end;
                    nals.push_back({start, end});
                }
                start = i + 3;
                i += 3;
            } else {
                ++i;
            }
        }
        // The last unit has no start code after it and runs to the end of the file.
        if (start != SIZE_MAX) nals.push_back({start, n});
        Frame cur;
        for (auto [s, e] : nals) {
            std::span<const uint8_t> nal(d + s, e - s);
            // The low five bits are the unit type: 0x67 gives 7 (SPS), 0x65 gives 5 (key picture),
            // 0x41 gives 1 (other picture).
            const int type = nal[0] & 0x1f;
            // Parameter sets travel in the sequence header and stay out of the frames; a later one
            // replaces an earlier one.
            if (type == 7) sps = nal;
            else if (type == 8) pps = nal;
            else if (type == 1 || type == 5) {
                cur.key = type == 5;
                cur.nals.push_back(nal);
                frames.push_back(std::move(cur));
                cur = Frame();
            } else {
                cur.nals.push_back(nal);  // SEI and the like go with the next picture
            }
        }
    }

    // The AVC sequence header tag body.
    std::vector<uint8_t> SequenceHeader() const {
        // The 0xFF ends in the bits for four-byte NAL lengths, which must agree with the prefixes
        // that Avcc and sendMedia write. Bytes 1 to 3 of the SPS are read unchecked, so an SPS
        // must have been found.
        std::vector<uint8_t> b = {0x17, 0, 0, 0, 0, 1, sps[1], sps[2], sps[3], 0xFF, 0xE1,
                                  uint8_t(sps.size() >> 8), uint8_t(sps.size())};
        b.insert(b.end(), sps.begin(), sps.end());
        b.insert(b.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
        b.insert(b.end(), pps.begin(), pps.end());
        return b;
    }
    // A frame's payload as the demuxer hands it on: length-prefixed NAL units.
    static std::string Avcc(const Frame& f) {
        std::string s;
        for (auto nal : f.nals) {
            const uint32_t l = uint32_t(nal.size());
            // Big-endian length: a unit of 300 bytes is led by 00 00 01 2C. The prefixes count in
            // the size and checksum that ffmpeg reports.
            s += {char(l >> 24), char(l >> 16), char(l >> 8), char(l)};
            s.append(reinterpret_cast<const char*>(nal.data()), nal.size());
        }
        return s;
    }
};

// The sample is made on the first call and then shared. The play tests call this before they start
// a server, so that the encoding doesn't hold up the server's loop inside sendMedia.
const H264Sample& Sample() {
    static H264Sample s;
    return s;
}

// Frame 6 is at 0xFFFF00 + 240 = 0xFFFFF0 and still fits the 24-bit field; frame 7 is at 0x1000018
// and needs the extended one.
constexpr uint32_t kFirstTimestamp = 0xFFFF00;  // crosses 0xFFFFFF after seven frames

// The checksum of ffmpeg's framecrc: Adler-32 started from 0.
uint32_t FrameCrc(std::string_view s) {
    // The usual Adler-32 starts a at 1, so a stock routine gives other values. For "ab", a goes
    // 97, 195 and b goes 97, 292, which makes 0x012400C3.
    uint32_t a = 0, b = 0;
    for (unsigned char c : s) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// A socket that keeps what the client sent (its first 64 KiB).
class TeeTransport : public Transport {
public:
    TeeTransport(tcp::socket s, std::shared_ptr<std::string> rec) : inner_(std::move(s)), rec_(std::move(rec)) {}
    Task<IoResult> ReadSome(std::span<uint8_t> buf) override {
        IoResult r = co_await inner_.ReadSome(buf);
        // The size is tested before the append, so the record can pass 64 KiB by up to one read.
        // Failed reads add nothing.
        if (!r.ec && rec_->size() < 65536) rec_->append(reinterpret_cast<const char*>(buf.data()), r.n);
        co_return r;
    }
    Task<boost::system::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override {
        return inner_.WriteAll(bufs);
    }
    void SetDeadline(Deadline d) override { inner_.SetDeadline(d); }
    void Close() override { inner_.Close(); }
    std::string RemoteAddr() const override { return inner_.RemoteAddr(); }
    std::string LocalAddr() const override { return inner_.LocalAddr(); }
    Executor GetExecutor() override { return inner_.GetExecutor(); }

private:
    TcpTransport inner_;
    std::shared_ptr<std::string> rec_;
};

// A server on loopback: handshake, command exchange, then for a player the
// sample's frames (the first ten in one batch, then one per 40 ms) until the
// client goes away.
class PlayServer {
public:
    // Port 0 lets the system pick a free port, which is read back for the clients' URLs.
    PlayServer() : acc_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acc_.local_endpoint().port();
        // Spawned before the thread starts, so that run() finds work and doesn't return at once.
        asio::co_spawn(ctx_, accept(), asio::detached);
        // The accept loop and all sessions run on this one thread; the test's thread shares only
        // the records and the counter with it.
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~PlayServer() {
        asio::post(ctx_, [this] {
            boost::system::error_code ec;
            acc_.close(ec);
            for (auto& c : conns_) c->Close();
        });
        ctx_.stop();
        // The loop must have ended before the members it uses are destroyed.
        thread_.join();
    }
    uint16_t Port() const { return port_; }

    struct Record {
        // An empty Error means success, but also that the step was never reached: after a failed
        // handshake readMsg is empty too. The tests therefore check played or published as well. A
        // player that has enough frames hangs up mid-stream, so send may hold an error after a
        // good run.
        Error handshake, readMsg, send;
        std::string app, name, tcUrl, type;
        bool played = false, published = false;
        std::shared_ptr<std::string> received;  // the client's bytes
        int framesSent = 0;
    };
    // Returns a copy taken under the lock; the received strings stay shared with the server.
    std::vector<Record> Records() {
        std::lock_guard lk(mu_);
        return records_;
    }
    // Polls until at least one connection has ended, not all of them. False means that the limit
    // passed first.
    bool WaitForEnd(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (ended_ > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    Task<> accept() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket s = co_await acc_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // An accept error ends only this loop; sessions already spawned carry on.
            if (ec) co_return;
            // One string with two holders: the transport appends to it, and serve puts it in the
            // record.
            auto rec = std::make_shared<std::string>();
            auto conn = Conn::NewConn(std::make_unique<TeeTransport>(std::move(s), rec), 4096);
            conns_.push_back(conn);
            asio::co_spawn(ctx_, serve(conn, rec), asio::detached);
        }
    }

    // One connection from handshake to record. Whatever step fails, control reaches the close and
    // the record at the end, so WaitForEnd also sees failed sessions.
    Task<> serve(std::shared_ptr<Conn> conn, std::shared_ptr<std::string> received) {
        Record rec;
        rec.received = received;
        rec.handshake = co_await conn->HandshakeServer();
        if (!rec.handshake) {
            auto srv = ConnServer::NewConnServer(conn);
            rec.readMsg = co_await srv->ReadMsg();
            if (!rec.readMsg && !srv->IsPublisher()) {
                rec.played = true;
                rec.app = srv->ConnInfo.App;
                rec.name = srv->PublishInfo.Name;
                rec.tcUrl = srv->ConnInfo.TcUrl;
                // Shared with the reader coroutine, which may outlast this one.
                auto gone = std::make_shared<std::atomic<bool>>(false);
                // The client's messages are read (and acknowledged) meanwhile.
                asio::co_spawn(
                    ctx_,
                    [](std::shared_ptr<ConnServer> srv, std::shared_ptr<std::atomic<bool>> gone) -> Task<> {
                        // srv and gone come in as parameters, which live in the coroutine's frame.
                        // Captures would be gone with the temporary lambda while the coroutine
                        // still runs.
                        ChunkStream c;
                        while (!co_await srv->Read(c)) {
                        }
                        *gone = true;
                    }(srv, gone),
                    asio::detached);
                rec.send = co_await sendMedia(srv, *gone, rec.framesSent);
            } else if (!rec.readMsg) {
                rec.published = true;
                rec.name = srv->PublishInfo.Name;
                rec.type = srv->PublishInfo.Type;
                // What the publisher sends next (metadata, media) is still read.
                ChunkStream c;
                // Reads at most eight messages, fewer if a read fails, and then the connection is
                // closed on the publisher.
                for (int i = 0; i < 8; ++i)
                    if (co_await srv->Read(c)) break;
            }
        }
        conn->Close();
        std::lock_guard lk(mu_);
        records_.push_back(rec);
        // Counted after the record is stored, so a test that sees the count finds the record.
        ++ended_;
    }

    // gone and sent refer to objects held by serve, which awaits this call and so keeps them
    // alive.
    static Task<Error> sendMedia(std::shared_ptr<ConnServer> srv, std::atomic<bool>& gone, int& sent) {
        const auto& s = Sample();
        // onMetaData, framed as a publisher would send it.
        amf::Writer meta;
        amf::Encoder enc;
        (void)enc.EncodeAmf0(meta, "@setDataFrame");
        (void)enc.EncodeAmf0(meta, "onMetaData");
        (void)enc.EncodeAmf0EcmaArray(meta, amf::Object{{"width", 320}, {"height", 240}, {"videocodecid", 7}}, true);
        ChunkStream m;
        m.TypeID = TAG_SCRIPTDATAAMF0;
        m.StreamID = 1;
        m.SetData(meta);
        // Write isn't awaited; the messages are sent on by the Flush in the loop below.
        if (Error e = srv->Write(m)) co_return e;
        ChunkStream seq;
        seq.TypeID = TAG_VIDEO;
        seq.StreamID = 1;
        seq.Timestamp = kFirstTimestamp;
        seq.SetData(s.SequenceHeader());
        if (Error e = srv->Write(seq)) co_return e;

        asio::steady_timer timer(co_await asio::this_coro::executor);
        // gone is set by the reader on this same thread, so it can change only while this
        // coroutine is suspended. The upper bound is about 67 minutes of frames.
        for (int i = 0; !gone && i < 100000; ++i) {
            // After the last frame the sample starts again with its first, a key frame, while the
            // timestamps go on rising. ExpectFramesIntact wraps in the same way.
            const auto& f = s.frames[i % s.frames.size()];
            ChunkStream v;
            v.TypeID = TAG_VIDEO;
            v.StreamID = 1;
            v.Timestamp = kFirstTimestamp + uint32_t(i) * 40;
            // The tag header and all length prefixes share this buffer. It must be complete before
            // the first view is taken, since an insert may move it. The three zero bytes are the
            // composition offset, zero because there are no B-frames.
            auto head = std::make_shared<std::vector<uint8_t>>();
            *head = {uint8_t(f.key ? 0x17 : 0x27), 1, 0, 0, 0};
            for (auto nal : f.nals) {
                const uint32_t l = uint32_t(nal.size());
                head->insert(head->end(), {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)});
            }
            // Tag header, then each length prefix and NAL unit as a view.
            v.DataSlices.push_back({std::span<const uint8_t>(head->data(), 5), head});
            // With two units the buffer has 5 + 4 + 4 bytes: the views are 0 to 5, 5 to 9, the
            // first unit, 9 to 13, the second unit.
            size_t off = 5;
            for (auto nal : f.nals) {
                v.DataSlices.push_back({std::span<const uint8_t>(head->data() + off, 4), head});
                // Each slice carries its owner, so the bytes outlive v, which ends with this pass
                // of the loop, possibly before any flush.
                v.DataSlices.push_back({nal, s.file});
                off += 4;
            }
            if (Error e = srv->Write(v)) co_return e;
            ++sent;
            // Frames 0 to 9 skip both flush and pause; the first Flush comes after frame 10 is
            // written, and from then on there is one per frame.
            if (i < 10) continue;  // the first ten leave together
            if (Error e = co_await srv->Flush()) co_return e;
            timer.expires_after(std::chrono::milliseconds(40));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return Error();
    }

    // Declared first and so destroyed last, after the acceptor and connections that use it.
    asio::io_context ctx_;
    tcp::acceptor acc_;
    uint16_t port_ = 0;
    std::thread thread_;
    // Touched only on the loop's thread, hence no lock.
    std::vector<std::shared_ptr<Conn>> conns_;
    std::mutex mu_;
    std::vector<Record> records_;
    std::atomic<int> ended_{0};
};

struct CrcLine {
    int64_t pts;
    size_t size;
    uint32_t crc;
};

// Video packets of ffmpeg's framecrc output.
std::vector<CrcLine> ParseFrameCrc(const std::string& text) {
    std::vector<CrcLine> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        int stream;
        long long dts, pts, dur;
        size_t size;
        unsigned crc;
        // A line counts only if all six fields parse; others are dropped without an error. "0,
        // 16776960, 16776960, 40, 4821, 0x1a2b3c4d" gives pts 16776960 and size 4821. The stream
        // number isn't checked, as the callers map video only.
        if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %zu, 0x%x", &stream, &dts, &pts, &dur, &size, &crc) == 6)
            out.push_back({pts, size, crc});
    }
    return out;
}

// With CAMRELAY_RTMP_SEEDS=<dir>, a client's bytes become fuzz seeds: all of
// them for the handshake target, those after the handshake for the chunk and
// session targets (each led by the byte that picks the read size).
void SaveSeeds(const std::string& client, const std::string& bytes) {
    const char* dir = std::getenv("CAMRELAY_RTMP_SEEDS");
    // 3073 is the client's side of the handshake: one version byte and two blocks of 1536.
    // Anything not longer has nothing for the chunk and session targets.
    if (!dir || bytes.size() <= 3073) return;
    auto save = [&](const std::string& target, const std::string& data) {
        // The target's directory must exist already, since the stream doesn't create it and a
        // failed write goes unnoticed.
        std::ofstream(std::string(dir) + "/" + target + "/" + client, std::ios::binary) << std::string(1, '\0') + data;
    };
    // The handshake and at most 512 bytes of what follows; substr stops at the end if there are
    // fewer.
    save("fuzz_rtmp_handshake", bytes.substr(0, 3073 + 512));
    save("fuzz_rtmp_chunk", bytes.substr(3073));
    save("fuzz_rtmp_session", bytes.substr(3073));
}

// Byte 0 is the version byte, bytes 1 to 4 the client's time and 5 to 8 its version field, which
// is zero in the simple handshake. Fewer than nine bytes count as simple.
bool DigestC1(const std::string& bytes) {
    return bytes.size() > 8 && (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0 || bytes[8] != 0);
}

// Index i in got must be the i-th frame the server sent, so a client that misses the first frame
// fails on all counts. A failed ASSERT leaves only this helper, not the test.
void ExpectFramesIntact(const std::vector<CrcLine>& got, size_t atLeast) {
    const auto& s = Sample();
    ASSERT_GE(got.size(), atLeast);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string want = H264Sample::Avcc(s.frames[i % s.frames.size()]);
        EXPECT_EQ(got[i].size, want.size());
        EXPECT_EQ(got[i].crc, FrameCrc(want));
        // Frame 7 must show 16777240; a timestamp cut to 24 bits would show 24.
        EXPECT_EQ(got[i].pts, int64_t(kFirstTimestamp) + int64_t(i) * 40);
    }
}

}  // namespace

TEST(RtmpRealClient, FfmpegPlays) {
    ASSERT_GT(Sample().frames.size(), 40u);
    PlayServer server;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live/rtsp_cam1";
    const std::string out = TmpPath("ffmpeg") + ".crc", log = TmpPath("ffmpeg") + ".log";
    ::testing::internal::CaptureStderr();
    // Copying without decoding keeps the payload bytes as received, and -copyts keeps the sent
    // timestamps instead of starting from zero.
    Child ff({"ffmpeg", "-hide_banner", "-loglevel", "warning", "-i", url, "-map", "0:v", "-c", "copy", "-copyts",
              "-frames:v", "60", "-f", "framecrc", out},
             log);
    const int rc = ff.Wait(std::chrono::seconds(60));
    // The server notices the client's exit a little later. Its log and records are read only after
    // that.
    ASSERT_TRUE(server.WaitForEnd(std::chrono::seconds(10)));
    const std::string serverLog = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << ReadFile(log);
    auto recs = server.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0].handshake) << recs[0].handshake.String();
    EXPECT_FALSE(recs[0].readMsg) << recs[0].readMsg.String();
    EXPECT_TRUE(recs[0].played);
    EXPECT_TRUE(DigestC1(*recs[0].received)) << "ffmpeg offers the digest handshake";
    SaveSeeds("ffmpeg_play", *recs[0].received);
    EXPECT_EQ(recs[0].app, "live");
    EXPECT_EQ(recs[0].name, "rtsp_cam1");
    EXPECT_EQ(recs[0].tcUrl, "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live");
    EXPECT_NE(serverLog.find("handle play req done"), std::string::npos) << serverLog;
    // 60 frames are more than the sample's 50, so the wrap to the first frame is covered too.
    ExpectFramesIntact(ParseFrameCrc(ReadFile(out)), 60);
    std::remove(out.c_str());
    std::remove(log.c_str());
}

TEST(RtmpRealClient, GstreamerPlays) {
    Child probe({"gst-inspect-1.0", "rtmpsrc"});
    // Any non-zero result of the probe skips the test.
    if (probe.Wait(std::chrono::seconds(30)) != 0) GTEST_SKIP() << "GStreamer's rtmpsrc is not installed";
    ASSERT_GT(Sample().frames.size(), 40u);
    PlayServer server;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live/rtsp_cam1";
    const std::string flv = TmpPath("gst") + ".flv", log = TmpPath("gst") + ".log";
    ::testing::internal::CaptureStderr();
    // rtmpsrc hands on the FLV byte stream; enough buffers for a good number of frames.
    Child gst({"gst-launch-1.0", "-q", "rtmpsrc", "location=" + url + " live=1", "num-buffers=20", "!", "filesink",
               "location=" + flv},
              log);
    const int rc = gst.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(server.WaitForEnd(std::chrono::seconds(10)));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << ReadFile(log);
    auto recs = server.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0].handshake) << recs[0].handshake.String();
    EXPECT_FALSE(recs[0].readMsg) << recs[0].readMsg.String();
    EXPECT_EQ(recs[0].name, "rtsp_cam1");
    SaveSeeds("librtmp_play", *recs[0].received);
    // Printed and not checked: either handshake form passes.
    std::printf("librtmp handshake: %s form\n", DigestC1(*recs[0].received) ? "digest" : "simple");
    // What arrived, read back from the recorded FLV.
    const std::string crc = TmpPath("gst") + ".crc";
    Child ff({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", flv, "-map", "0:v", "-c", "copy", "-copyts",
              "-f", "framecrc", crc});
    EXPECT_EQ(ff.Wait(std::chrono::seconds(30)), 0);
    auto got = ParseFrameCrc(ReadFile(crc));
    if (!got.empty()) got.pop_back();  // the last one may be cut short by the buffer count
    // 15 frames reach well past frame 7, where the extended timestamps begin.
    ExpectFramesIntact(got, 15);
    std::remove(flv.c_str());
    std::remove(crc.c_str());
    std::remove(log.c_str());
}

// ffmpeg publishing: the session answers the publish and reports a publisher.
TEST(RtmpRealClient, FfmpegPublishIsReported) {
    PlayServer server;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.Port()) + "/live/cam";
    const std::string log = TmpPath("publish") + ".log";
    ::testing::internal::CaptureStderr();
    Child ff({"ffmpeg", "-hide_banner", "-loglevel", "warning", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
              "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "flv", url},
             log);
    // The server ends first here, after its eight reads, so ffmpeg may lose its connection
    // mid-stream. That is why its exit code isn't checked.
    ASSERT_TRUE(server.WaitForEnd(std::chrono::seconds(30)));
    ff.Wait(std::chrono::seconds(30));
    const std::string serverLog = ::testing::internal::GetCapturedStderr();
    auto recs = server.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0].handshake) << recs[0].handshake.String();
    EXPECT_FALSE(recs[0].readMsg) << recs[0].readMsg.String();
    EXPECT_TRUE(recs[0].published);
    EXPECT_EQ(recs[0].name, "cam");
    EXPECT_EQ(recs[0].type, "live");
    EXPECT_NE(serverLog.find("handle publish req done"), std::string::npos) << serverLog;
    SaveSeeds("ffmpeg_publish", *recs[0].received);
    std::remove(log.c_str());
}
