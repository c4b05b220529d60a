/*
 * Turns the transport's byte stream into whole messages and cuts messages back into chunks. For
 * input, Read picks a slot by the chunk's first byte, readChunk updates that slot's header state
 * and copies payload, and startMessage takes one buffer per message; control effects and
 * acknowledgement accounting run before Read returns the message. For output, Write and WriteCut
 * validate the message, then writeHeader and views of the payload go into the batch held by rw.
 * The two directions have separate chunk sizes, remoteChunkSize for input and chunkSize for
 * output, and a set chunk size message changes only the one for its own direction.
 */
#include "rtmp/conn.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace camrelay::rtmp {

namespace {
// Serves both as the marker in the 3-byte time field that announces a 4-byte one, and as the
// smallest time that cannot be written in the short field.
constexpr uint32_t kExtendedTimestamp = 0xFFFFFF;

// The caller must have checked that p holds at least 4 bytes; nothing is checked here.
uint32_t BE32(std::span<const uint8_t> p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Builds a message on chunk stream 2 with timestamp 0. SetData gives it an owned payload, so it
// can be queued as a view after the local object is gone.
ChunkStream Control(uint32_t type, uint32_t streamID, std::vector<uint8_t> payload) {
    ChunkStream c;
    c.Format = 0;
    c.CSID = 2;
    c.TypeID = type;
    c.StreamID = streamID;
    c.SetData(std::move(payload));
    return c;
}

// Inverse of BE32: 2500000 is 0x2625A0 and becomes 00 26 25 A0.
std::vector<uint8_t> BE32Bytes(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
}  // namespace

std::shared_ptr<Conn> Conn::NewConn(tcp::socket c, size_t bufferSize) {
    return NewConn(std::make_unique<TcpTransport>(std::move(c)), bufferSize);
}

std::shared_ptr<Conn> Conn::NewConn(std::unique_ptr<Transport> t, size_t bufferSize) {
    // The constructor is private, so std::make_shared could not call it. Close relies on
    // shared_from_this, which needs every Conn to be owned by a shared_ptr.
    return std::shared_ptr<Conn>(new Conn(std::move(t), bufferSize));
}

// rw is built from *t_, so t_ must stay declared before rw in the class; the parameter t is
// already empty by then.
Conn::Conn(std::unique_ptr<Transport> t, size_t bufferSize) : t_(std::move(t)), rw(*t_, bufferSize) {}

Error Conn::Close() {
    // The exchange lets one caller through, whichever thread it is on; later calls return success
    // without touching the transport.
    if (closed_.exchange(true)) return Error();
    // The captured shared_ptr keeps the Conn and its transport alive until the close has run on
    // the loop.
    asio::dispatch(t_->GetExecutor(), [self = shared_from_this()] { self->t_->Close(); });
    return Error();
}

// ---- reading ----

Task<Error> Conn::Read(ChunkStream& c) {
    ChunkStream* done = nullptr;
    while (!done) {
        uint32_t b = co_await rw.ReadUintBE(1);
        if (rw.ReadError()) co_return rw.ReadError();
        // The top two bits are the header format and the low six the slot: 0xC4 gives format 3,
        // slot 4.
        const uint32_t format = b >> 6, slot = b & 0x3f;
        ChunkStream& cs = chunks[slot];
        // Kept apart from Format, because a format 3 chunk must still see which kind of header
        // came before it.
        cs.tmpFromat = format;
        cs.CSID = slot;
        if (Error e = co_await readChunk(cs)) co_return e;
        if (cs.full()) done = &cs;
    }
    // This copy shares ownership of the payload, so dropping the slot's reference below does not
    // free it. Length, TypeID and the times stay in the slot for later chunks with shortened
    // headers.
    c = *done;
    // The slot keeps only the header state: the payload belongs to the caller
    // and must not pin its pool block here.
    done->Data = {};
    done->DataOwner.reset();
    // Runs between messages, so a new chunk size already applies to the next chunk read, including
    // the rest of messages unfinished in other slots.
    if (Error e = handleControlMsg(c)) co_return e;
    ack(c.Length);
    // Acknowledgements wait for the writer's next flush, but not without bound.
    if (rw.BufferedOwned() >= rw.BufferSize()) (void)co_await rw.Flush();
    co_return Error();
}

Task<Error> Conn::readChunk(ChunkStream& cs) {
    // Until a message is complete its slot accepts only continuation chunks; a fresh header would
    // replace Length while remain and index still describe the old payload.
    if (cs.remain != 0 && cs.tmpFromat != 3) co_return Errorf("inlaid remin = %d", cs.remain);
    // Slot 0 means one more byte (ids 64 to 319), slot 1 two more, low byte first: 00 01 reads as
    // 256, giving id 320. Format 3 chunks carry these bytes too, so they are read before the
    // switch.
    if (cs.CSID == 0)
        cs.CSID = co_await rw.ReadUintLE(1) + 64;
    else if (cs.CSID == 1)
        cs.CSID = co_await rw.ReadUintLE(2) + 64;

    bool start = true;
    switch (cs.tmpFromat) {
        case 0:
            cs.Format = 0;
            cs.Timestamp = co_await rw.ReadUintBE(3);
            cs.Length = co_await rw.ReadUintBE(3);
            cs.TypeID = co_await rw.ReadUintBE(1);
            cs.StreamID = co_await rw.ReadUintLE(4);
            // The 4-byte time comes after the complete message header, so it can be read only once
            // StreamID has been consumed.
            if (cs.Timestamp == kExtendedTimestamp) {
                cs.Timestamp = co_await rw.ReadUintBE(4);
                cs.exted = true;
            } else {
                cs.exted = false;
            }
            break;
        // Format 1 leaves StreamID as the slot has it and carries a time difference instead of an
        // absolute time.
        case 1: {
            cs.Format = 1;
            uint32_t delta = co_await rw.ReadUintBE(3);
            cs.Length = co_await rw.ReadUintBE(3);
            cs.TypeID = co_await rw.ReadUintBE(1);
            if (delta == kExtendedTimestamp) {
                delta = co_await rw.ReadUintBE(4);
                cs.exted = true;
            } else {
                cs.exted = false;
            }
            cs.timeDelta = delta;
            // Unsigned arithmetic, so the time wraps modulo 2^32.
            cs.Timestamp += delta;
            break;
        }
        // Format 2 carries only the time difference; length, type and stream id stay those of the
        // slot's previous message.
        case 2: {
            cs.Format = 2;
            uint32_t delta = co_await rw.ReadUintBE(3);
            if (delta == kExtendedTimestamp) {
                delta = co_await rw.ReadUintBE(4);
                cs.exted = true;
            } else {
                cs.exted = false;
            }
            cs.timeDelta = delta;
            cs.Timestamp += delta;
            break;
        }
        default:
            if (cs.remain == 0) {
                // A new message with the previous header.
                if (cs.Format == 0) {
                    if (cs.exted) cs.Timestamp = co_await rw.ReadUintBE(4);
                } else {
                    // The difference last read is applied again: after a message at 1000 with
                    // delta 20, a bare format 3 chunk starts one at 1020.
                    uint32_t delta = cs.timeDelta;
                    if (cs.exted) delta = co_await rw.ReadUintBE(4);
                    cs.Timestamp += delta;
                }
            } else {
                start = false;
                // Some peers repeat the extended timestamp in every chunk of a
                // message, some do not.
                if (cs.exted) {
                    // Peek leaves the bytes in the input. They are dropped only when they equal
                    // this message's time; otherwise they are taken as payload.
                    auto p = co_await rw.Peek(4);
                    if (p.size() == 4 && BE32(p) == cs.Timestamp) rw.Skip(4);
                }
            }
            break;
    }
    // The integer reads return plain values, so a failure among them shows up only here. It must
    // be checked before Length is used to size a buffer.
    if (rw.ReadError()) co_return rw.ReadError();
    if (start) {
        if (Error e = startMessage(cs)) co_return e;
    }
    // A 300-byte message at chunk size 128 arrives as 128, 128 and 44 bytes, written at index 0,
    // 128 and 256.
    const uint32_t size = std::min(remoteChunkSize, cs.remain);
    if (size > 0) {
        if (Error e = co_await rw.Read(cs.Data.subspan(cs.index, size))) co_return e;
        cs.index += size;
        cs.remain -= size;
    }
    // Also reached at once by a message of length 0, which is therefore complete after its header.
    if (cs.remain == 0) cs.got = true;
    co_return rw.ReadError();
}

// Checks the limits before taking memory, since Length is only what the peer declares. It runs
// once per message, when the slot has nothing outstanding.
Error Conn::startMessage(ChunkStream& cs) {
    if (cs.Length > kMaxIncomingMessage) return Errorf("rtmp: message length %d over %d", cs.Length, kMaxIncomingMessage);
    // Counting starts at 1 for this message, and the loop skips its own slot. The sum is 64-bit,
    // so adding 32-bit lengths cannot wrap past the limit.
    size_t unfinished = 1;
    uint64_t bytes = cs.Length;
    for (const auto& [slot, other] : chunks) {
        if (&other == &cs || other.remain == 0) continue;
        ++unfinished;
        bytes += other.Length;
    }
    if (unfinished > kMaxUnfinishedMessages || bytes > kMaxUnfinishedBytes)
        return Errorf("rtmp: unfinished messages over %d or %d bytes", kMaxUnfinishedMessages, kMaxUnfinishedBytes);
    cs.got = false;
    cs.index = 0;
    cs.remain = cs.Length;
    if (cs.Length == 0) {
        cs.Data = {};
        cs.DataOwner.reset();
    } else {
        auto v = pool.Get(cs.Length);
        cs.Data = v.data;
        cs.DataOwner = std::move(v.owner);
    }
    return Error();
}

// Only two types have an effect here. Read still returns every message to its caller, these two
// included.
Error Conn::handleControlMsg(const ChunkStream& c) {
    switch (c.TypeID) {
        case idSetChunkSize: {
            // A chunk size we cannot read by would stall or desynchronise the
            // stream: the connection ends instead.
            if (c.Data.size() < 4) return Error("rtmp: set chunk size message too short");
            const uint32_t size = BE32(c.Data);
            if (size == 0) return Error("rtmp: set chunk size 0");
            remoteChunkSize = size;
            break;
        }
        case idWindowAckSize:
            // A short payload is ignored and the old window kept, as the window does not affect
            // how chunks are parsed.
            if (c.Data.size() >= 4) remoteWindowAckSize = BE32(c.Data);
            break;
        default:
            break;
    }
    return Error();
}

// Counts payload bytes of completed messages, not chunk headers. ackReceived adds up across
// messages until it reaches the peer's window, then starts again from 0.
void Conn::ack(uint32_t size) {
    received += size;
    if (received >= 0xF0000000) received = 0;
    ackReceived += size;
    if (ackReceived >= remoteWindowAckSize) {
        (void)writeChunk(NewAck(ackReceived), chunkSize);
        ackReceived = 0;
    }
}

// ---- writing ----

Error Conn::Write(const ChunkStream& c) {
    if (c.TypeID == idSetChunkSize) {
        if (c.Data.size() < 4) return Error("rtmp: set chunk size message too short");
        const uint32_t size = BE32(c.Data);
        if (size == 0) return Error("rtmp: set chunk size 0");
        // Checked before chunkSize changes, so a batch that already failed leaves the size as it
        // was.
        if (rw.WriteError()) return rw.WriteError();
        // Takes effect before the message itself is cut. The zero check above matters because
        // writeChunk queues nothing at size 0.
        chunkSize = size;
    }
    return writeChunk(c, chunkSize);
}

Task<Error> Conn::Flush() { return rw.Flush(); }

// Audio gets its own chunk stream, while video and script data share one. Other types keep the
// CSID they carry, so replies go out where the request came in.
uint32_t Conn::OutChunkStream(const ChunkStream& c) {
    switch (c.TypeID) {
        case TAG_AUDIO: return 4;
        case TAG_VIDEO:
        case TAG_SCRIPTDATAAMF3:
        case TAG_SCRIPTDATAAMF0: return 6;
        default: return c.CSID;
    }
}

Error Conn::writeChunk(const ChunkStream& c, uint32_t size) {
    const uint32_t csid = OutChunkStream(c);
    const bool slices = c.Data.empty() && !c.DataSlices.empty();
    // The length is that of the payload at hand, whatever Length says.
    uint64_t length = c.Data.size();
    if (slices) {
        length = 0;
        for (const auto& s : c.DataSlices) length += s.Data.size();
    }
    // The header has three bytes for the length, so 0xFFFFFF is the largest that can be written.
    if (length > 0xFFFFFF) return Errorf("length=%d", length);
    if (csid < 2 || csid > 65599) return Errorf("rtmp: chunk stream id %d cannot be sent", csid);
    if (rw.WriteError()) return rw.WriteError();
    // An empty message succeeds but puts nothing into the batch, not even a header.
    if (length == 0 || size == 0) return Error();

    // The position in the slices outlives each chunk, since slices and chunks end at different
    // places. Slices of 100 and 200 bytes at size 128: the first chunk takes 100 + 28, the second
    // 128 and the third 44.
    size_t slice = 0, sliceOff = 0;
    for (uint64_t off = 0; off < length; off += size) {
        if (Error e = writeHeader(off == 0 ? 0 : 3, csid, c, length)) return e;
        uint64_t need = std::min<uint64_t>(size, length - off);
        if (!slices) {
            if (Error e = rw.WriteView(std::span<const uint8_t>(c.Data.data() + off, need), c.DataOwner)) return e;
            continue;
        }
        while (need > 0) {
            const auto& s = c.DataSlices[slice];
            const size_t take = std::min<uint64_t>(need, s.Data.size() - sliceOff);
            if (take > 0) {
                if (Error e = rw.WriteView(s.Data.subspan(sliceOff, take), s.owner)) return e;
            }
            need -= take;
            sliceOff += take;
            // Also steps over empty slices, where take is 0; without this the loop would not
            // advance.
            if (sliceOff == s.Data.size()) {
                ++slice;
                sliceOff = 0;
            }
        }
    }
    return Error();
}

Error Conn::writeHeader(uint32_t format, uint32_t csid, const ChunkStream& c, uint64_t length) {
    const uint32_t ts = c.Timestamp;
    // The value 0xFFFFFF itself needs the long field too, because in the short one it is the
    // marker.
    const bool ext = ts >= kExtendedTimestamp;
    // The largest header fits exactly: 3 bytes of chunk stream id, 11 of message header and 4 of
    // extended time.
    uint8_t h[18];
    size_t n = 0;
    if (csid < 64) {
        h[n++] = uint8_t(format << 6 | csid);
    } else if (csid < 320) {
        h[n++] = uint8_t(format << 6);
        h[n++] = uint8_t(csid - 64);
    } else {
        // Id 320 is stored as 256, low byte first: 00 01, the reverse of what readChunk does.
        h[n++] = uint8_t(format << 6 | 1);
        h[n++] = uint8_t((csid - 64) & 0xff);
        h[n++] = uint8_t((csid - 64) >> 8);
    }
    if (format == 0) {
        const uint32_t field = ext ? kExtendedTimestamp : ts;
        h[n++] = uint8_t(field >> 16);
        h[n++] = uint8_t(field >> 8);
        h[n++] = uint8_t(field);
        h[n++] = uint8_t(length >> 16);
        h[n++] = uint8_t(length >> 8);
        h[n++] = uint8_t(length);
        h[n++] = uint8_t(c.TypeID);
        // The stream id is the one message header field sent low byte first.
        h[n++] = uint8_t(c.StreamID);
        h[n++] = uint8_t(c.StreamID >> 8);
        h[n++] = uint8_t(c.StreamID >> 16);
        h[n++] = uint8_t(c.StreamID >> 24);
    }
    // Continuation chunks repeat the extended timestamp too: common
    // readers (ffmpeg, librtmp) expect it there.
    if (ext) {
        h[n++] = uint8_t(ts >> 24);
        h[n++] = uint8_t(ts >> 16);
        h[n++] = uint8_t(ts >> 8);
        h[n++] = uint8_t(ts);
    }
    return rw.Write(std::span<const uint8_t>(h, n));
}

std::vector<uint8_t> Conn::CutBody(std::span<const FrameSlice> body, uint32_t chunkSize, uint32_t csid) {
    std::vector<uint8_t> out;
    if (chunkSize == 0 || csid < 2 || csid >= 64) return out;
    size_t length = 0;
    for (const auto& s : body) length += s.Data.size();
    // Room for one header byte per full chunk, which is enough: 300 bytes at 128 need 2 and
    // reserve 2, while 256 need 1 and reserve 2.
    out.reserve(length + length / chunkSize);
    // Ids below 64 fit in the first byte, so a continuation header is a single byte, 0xC6 for id
    // 6.
    const uint8_t next = uint8_t(3 << 6 | csid);
    size_t inChunk = 0;
    for (const auto& s : body) {
        auto rest = s.Data;
        while (!rest.empty()) {
            // The header is added only when another byte is about to follow, so a body ending on a
            // chunk boundary gets none after it. inChunk carries over from slice to slice.
            if (inChunk == chunkSize) {
                out.push_back(next);
                inChunk = 0;
            }
            const size_t take = std::min<size_t>(rest.size(), chunkSize - inChunk);
            out.insert(out.end(), rest.begin(), rest.begin() + long(take));
            rest = rest.subspan(take);
            inChunk += take;
        }
    }
    return out;
}

std::optional<Error> Conn::WriteCut(const ChunkStream& c, uint32_t length, std::span<const uint8_t> cut,
                                    const std::shared_ptr<const void>& owner, uint32_t cutChunkSize) {
    const uint32_t csid = OutChunkStream(c);
    // Times in the extended range are refused because every continuation chunk would have to
    // repeat them, and the cut bytes have no place for that.
    if (cutChunkSize != chunkSize || c.Timestamp >= kExtendedTimestamp || csid < 2 || csid >= 64 || length == 0 ||
        length > 0xFFFFFF)
        return std::nullopt;
    if (rw.WriteError()) return rw.WriteError();
    // The header announces the length before cutting; the continuation bytes inside cut are not
    // counted in it.
    if (Error e = writeHeader(0, csid, c, length)) return e;
    return rw.WriteView(cut, owner);
}

ChunkStream Conn::NewAck(uint32_t size) { return Control(idAck, 0, BE32Bytes(size)); }
ChunkStream Conn::NewSetChunkSize(uint32_t size) { return Control(idSetChunkSize, 0, BE32Bytes(size)); }
ChunkStream Conn::NewWindowAckSize(uint32_t size) { return Control(idWindowAckSize, 0, BE32Bytes(size)); }
ChunkStream Conn::NewSetPeerBandwidth(uint32_t size) {
    auto p = BE32Bytes(size);
    p.push_back(2);  // dynamic
    return Control(idSetPeerBandwidth, 0, std::move(p));
}

Error Conn::userControl(uint16_t event) {
    // The payload is a 2-byte event type followed by stream id 1 in 4 bytes: event 4 gives 00 04
    // 00 00 00 01.
    return Write(Control(idUserControlMessages, 1, {uint8_t(event >> 8), uint8_t(event), 0, 0, 0, 1}));
}

Error Conn::SetBegin() { return userControl(streamBegin); }
Error Conn::SetRecorded() { return userControl(streamIsRecorded); }

}  // namespace camrelay::rtmp
