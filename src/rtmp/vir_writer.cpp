#include "rtmp/vir_writer.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "amf/amf.hpp"
#include "h264/sps.hpp"
#include "metrics/stream_stats.hpp"
#include "rtmp/read_writer.hpp"
#include "util/net.hpp"
#include "util/logger.hpp"
#include "util/url.hpp"

namespace camrelay {

namespace av {
std::string Info::String() const {
    // The URL comes from the client; credentials in it stay out of the log.
    std::string url = RedactURLsInText(URL);
    if (auto u = ParseURL(URL); u && u->HasUser) url = RedactedURL(URL);
    return "<key: " + Key + ", URL: " + url + ", UID: " + UID + ", Inter: " + (Inter ? "true" : "false") + ">";
}
}  // namespace av

namespace comm {
std::string NewId() {
    uint8_t u[16];
    if (RAND_bytes(u, sizeof u) != 1) throw std::runtime_error("random source failed");
    u[6] = uint8_t((u[6] & 0x0f) | 0x40);  // version 4
    u[8] = uint8_t((u[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(16);
    for (int i = 0; i < 12; i += 3) {
        const uint32_t v = uint32_t(u[i]) << 16 | uint32_t(u[i + 1]) << 8 | u[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    return out;
}
}  // namespace comm

namespace rtmp {

VirWriter::VirWriter(std::shared_ptr<StreamReadWriteCloser> c, std::shared_ptr<Stream> m)
    : ViewerWriter(*m), Uid(comm::NewId()), conn(std::move(c)), media(std::move(m)) {}

std::shared_ptr<VirWriter> VirWriter::NewVirWriter(std::shared_ptr<StreamReadWriteCloser> conn,
                                                   std::shared_ptr<Stream> media, Executor ex) {
    auto w = std::make_shared<VirWriter>(std::move(conn), std::move(media));
    // Each task holds the writer from its first moment: the caller may let
    // go of it before either has started.
    Spawn(ex, [](std::shared_ptr<VirWriter> w) -> Task<> { co_await w->Check(); }(w));
    Spawn(ex, [](std::shared_ptr<VirWriter> w) -> Task<> {
        Error err = co_await w->SendPacket();
        ProcessLogln(err.String());
    }(w));
    return w;
}

Task<> VirWriter::Check() {
    auto self = shared_from_this();
    ChunkStream c;
    for (;;) {
        if (Error e = co_await conn->Read(c)) {
            Close(e);
            co_return;
        }
        // Nothing of it is kept: the pool block goes when the next read starts.
        c.Data = {};
        c.DataOwner.reset();
    }
}

Task<Error> VirWriter::SendPacket() {
    auto self = shared_from_this();
    msg.StreamID = 1;
    Error e = co_await Run(co_await asio::this_coro::executor);
    if (!e && Ended()) {
        // The player hears that the stream ended, and ends as at the end
        // of a file rather than on a broken connection.
        (void)co_await sayStreamEnded();
        e = Error("closed");
    }
    Close(e);
    co_return e;
}

Error VirWriter::write(const ChunkStream& c) {
    // At least one, so that an empty message is flushed too.
    size_t n = c.Data.size() + 1;
    for (const auto& sl : c.DataSlices) n += sl.Data.size();
    gathered += n;
    return conn->Write(c);
}

Error VirWriter::WriteNow(bool& whole) {
    gathered = 0;
    // Mostly the socket takes it all at once; only the rest waits.
    whole = conn->FlushNow();
    return Error();
}

Task<Error> VirWriter::FinishWrite() {
    // The socket may have room again by the time the task runs.
    if (conn->FlushNow()) co_return Error();
    // A failed flush ends the writer now rather than at a next packet that
    // may be long in coming.
    co_return co_await conn->Flush();
}

Task<Error> VirWriter::sayStreamEnded() {
    amf::Writer bytes;
    amf::Object event{{"level", "status"},
                      {"code", "NetStream.Play.UnpublishNotify"},
                      {"description", "The stream has ended."}};
    if (Error e = amf::Encoder().EncodeBatch(bytes, amf::AMF0,
                                             {std::string("onStatus"), 0, nullptr, std::move(event)}))
        co_return e;
    ChunkStream c;
    c.Format = 0;
    c.CSID = 5;
    c.StreamID = msg.StreamID;
    c.TypeID = idCommandAMF0;
    c.Timestamp = 0;
    c.Data = std::span<uint8_t>(bytes);
    c.Length = static_cast<uint32_t>(bytes.size());
    if (Error e = conn->Write(c)) co_return e;
    co_return co_await conn->Flush();
}

Error VirWriter::writeMetaData(const Packet& p) {
    auto wh = h264::GetWidthHeight(p.Data.front().Data);
    if (!wh) return Error();
    amf::Encoder enc;
    std::vector<uint8_t> buf;
    amf::Object meta{{"MetaDataCreator", "Ulko"}, {"hasVideo", true},   {"hasAudio", false},
                     {"hasMatadata", true},       {"canSeekToEnd", false}, {"duration", 0},
                     {"width", double(wh->W)},    {"height", double(wh->H)}, {"videocodecid", 7},
                     {"filesize", 0}};
    if (media->HasAudio) {
        meta.Set("hasAudio", true);
        meta.Set("audiocodecid", 10);
        meta.Set("audiosamplerate", double(media->AudioSampleRate));
        meta.Set("audiosamplesize", 16);
        meta.Set("stereo", media->AudioChannels > 1);
    }
    if (!enc.EncodeAmf0(buf, amf::Value(std::string("onMetaData")))) return Error();
    if (!enc.EncodeAmf0EcmaArray(buf, meta, true)) return Error();
    ChunkStream m;
    m.TypeID = TAG_SCRIPTDATAAMF0;
    m.CSID = 6;
    m.StreamID = 1;
    m.Timestamp = 0;
    m.SetData(std::move(buf));
    if (Error e = write(m)) return e;
    isFirst = false;
    return Error();
}

Error VirWriter::MuxPicture(std::span<const PacketPtr> nals) {
    // Units that are no picture (a delimiter before the parameter sets of
    // a key picture, say) travel inside the picture's message, never as a
    // message of their own: players take every video message for a picture.
    bool slices = false;
    for (const auto& p : nals) {
        if (isFirst && flv::NalTypeOf(*p) == 7) {
            if (Error e = writeMetaData(*p)) return e;
        }
        if (!p->IsVideo) {
            if (slices) {
                if (Error e = writeUnits()) return e;
                slices = false;
            }
            msg.TypeID = TAG_AUDIO;
            msg.CSID = 4;
            msg.Timestamp = p->TimeStamp;
            msg.DataSlices = p->Data;
            Error e = write(msg);
            msg.DataSlices.clear();
            if (e) return e;
            continue;
        }
        body.clear();
        if (!videoTag.AddHeaderToVideoTagData(*p, body)) continue;
        if (!flv::PictureBody::IsCodedUnit(body)) {
            // A sequence header: a message of its own, before the picture
            // it comes with.
            if (slices) {
                if (Error e = writeUnits()) return e;
                slices = false;
            }
            msg.TypeID = TAG_VIDEO;
            msg.CSID = 6;
            msg.Timestamp = p->TimeStamp;
            msg.DataSlices = body;
            Error e = write(msg);
            msg.DataSlices.clear();
            if (e) return e;
            continue;
        }
        extendRun(*p);
        units.Add(body, p->TimeStamp);
        slices = slices || flv::IsPictureUnit(*p);
    }
    if (!slices) {
        units.Clear();
        run = {};
        return Error();
    }
    return writeUnits();
}

void VirWriter::extendRun(const Packet& p) {
    const bool one = p.Shared && p.Data.size() == 1 && !p.Data[0].Data.empty();
    if (units.Empty()) {
        run = {};
        if (!one) return;
        run.shared = p.Shared;
        run.begin = p.Data[0].Data.data() - 4;
        run.end = p.Data[0].Data.data() + p.Data[0].Data.size();
        return;
    }
    if (!run.shared) return;
    if (one && p.Shared == run.shared && p.Data[0].Data.data() == run.end + 4) {
        run.end = p.Data[0].Data.data() + p.Data[0].Data.size();
        return;
    }
    run = {};
}

namespace {
// A picture's video message cut into chunks once, for every player of the
// frame its units came from.
struct CutPicture {
    const uint8_t* begin;
    const uint8_t* end;
    std::array<uint8_t, 5> header;
    std::vector<uint8_t> bytes;
};
}  // namespace

std::optional<Error> VirWriter::writeCutUnits() {
    const UnitRun r = std::exchange(run, UnitRun{});
    if (!r.shared) return std::nullopt;
    const auto lo = reinterpret_cast<uintptr_t>(r.shared->bytes.data());
    if (reinterpret_cast<uintptr_t>(r.begin) < lo ||
        reinterpret_cast<uintptr_t>(r.end) > lo + r.shared->bytes.size())
        return std::nullopt;
    std::array<uint8_t, 5> header{};
    std::copy_n(units.Header().begin(), header.size(), header.begin());
    msg.TypeID = TAG_VIDEO;
    msg.CSID = 6;
    msg.Timestamp = units.Time();
    msg.DataSlices.clear();
    auto cut = r.shared->Derived.Get<CutPicture>([&] {
        auto c = std::make_shared<CutPicture>(CutPicture{r.begin, r.end, header, {}});
        const FrameSlice body[] = {{header, nullptr}, {std::span<const uint8_t>(r.begin, r.end), nullptr}};
        c->bytes = Conn::CutBody(body, kOutChunkSize, Conn::OutChunkStream(msg));
        return std::shared_ptr<const CutPicture>(std::move(c));
    });
    // Another picture of the same buffer was cut first: this one goes the usual way.
    if (cut->begin != r.begin || cut->end != r.end || cut->header != header || cut->bytes.empty())
        return std::nullopt;
    const auto length = uint32_t(header.size() + size_t(r.end - r.begin));
    gathered += length;
    return conn->WriteCut(msg, length, cut->bytes, cut, kOutChunkSize);
}

Error VirWriter::writeUnits() {
    if (units.Empty()) return Error();
    if (auto e = writeCutUnits()) {
        units.Clear();
        return *e;
    }
    msg.TypeID = TAG_VIDEO;
    msg.CSID = 6;
    msg.Timestamp = units.Time();
    msg.DataSlices.clear();
    // Header and lengths have no owner: the batch takes a copy of them.
    units.ForEachSlice([&](const FrameSlice& sl) { msg.DataSlices.push_back(sl); });
    Error e = write(msg);
    msg.DataSlices.clear();
    units.Clear();
    return e;
}

av::Info VirWriter::Info() const {
    auto [app, name, url] = conn->GetInfo();
    av::Info info;
    info.URL = url;
    info.UID = Uid;
    info.Inter = true;
    auto u = ParseURL(url);
    if (!u) {
        ProcessLogln(u.error().String());
        info.Key = app + "/" + name;
        return info;
    }
    size_t i = 0;
    while (i < u->Path.size() && u->Path[i] == '/') ++i;
    info.Key = u->Path.substr(i);
    return info;
}

void VirWriter::Close(const Error& err) {
    try {
        ProcessLogln("player ", Info().String(), "closed: " + err.String());
    } catch (...) {
    }
    closed = true;
    if (media && media->Viewer) {
        // Cut off for what it left unsent: it fell behind.
        if (err == ErrUnsentOverBound()) media->Viewer->Cut();
        media->Viewer->End();
    }
    try {
        conn->Close(err);
    } catch (...) {
    }
    try {
        media->Close();
    } catch (...) {
    }
}

}  // namespace rtmp
}  // namespace camrelay
