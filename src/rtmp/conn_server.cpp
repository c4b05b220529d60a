/*
 * Answers a client's RTMP commands with AMF0 replies until it has asked to publish or to play,
 * then serves as a thin layer over the Conn. ReadMsg hands each command to handleCmdMsg, which
 * stores the arguments in ConnInfo, PublishInfo and transactionID before it replies through
 * writeMsg. The replies read some of those fields, so parsing has to come first. Afterwards
 * messages pass to and from the same Conn, and only outgoing data messages are rewritten on the
 * way.
 */
#include "rtmp/conn_server.hpp"

#include <cmath>
#include <limits>

#include "util/logger.hpp"

namespace camrelay::rtmp {

namespace {
// A number as the integer it is truncated to; NaN counts as 0 and the
// infinities as the extremes, so that no input is undefined.
int64_t Trunc(double d) {
    if (std::isnan(d)) return 0;
    // The limits lie just inside the int64_t range, which ends near 9.223e18, so the cast below
    // only sees values that fit; a cast out of range would be undefined.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}
}  // namespace

const Error& ErrReq() {
    static const Error e("req error");
    return e;
}

ConnServer::ConnServer(std::shared_ptr<Conn> c) : conn(std::move(c)) {}

// Messages other than commands are read and dropped. The loop ends on the first error or once
// handleCmdMsg has set done, which happens only after the publish or play reply was sent.
Task<Error> ConnServer::ReadMsg() {
    ChunkStream c;
    for (;;) {
        if (Error e = co_await conn->Read(c)) co_return e;
        if (c.TypeID == idCommandAMF0 || c.TypeID == idCommandAMF3) {
            if (Error e = co_await handleCmdMsg(c)) co_return e;
        }
        if (done) co_return Error();
    }
}

Task<Error> ConnServer::handleCmdMsg(const ChunkStream& c) {
    std::span<const uint8_t> payload = c.Data;
    // An AMF3 command starts with one format byte; AMF0 follows.
    if (c.TypeID == idCommandAMF3 && !payload.empty()) payload = payload.subspan(1);
    amf::Batch batch = decoder.DecodeBatch(payload, amf::AMF0);
    if (batch.Err && !batch.Clean()) co_return batch.Err;
    auto& values = batch.Values;
    if (values.empty() || !values.front().String()) co_return Error();
    const std::string name = *values.front().String();
    // The command name is left out, so positions in vs start at the transaction id: 0 is the id, 2
    // the stream name.
    std::vector<amf::Value> vs(std::make_move_iterator(values.begin() + 1), std::make_move_iterator(values.end()));

    if (name == cmdConnect) {
        if (Error e = connect(vs)) co_return e;
        co_return co_await connectResp(c);
    }
    if (name == cmdCreateStream) {
        createStream(vs);
        // The client matches a _result to its request by the transaction id, so the reply repeats
        // the one it sent.
        std::vector<amf::Value> reply{std::string("_result"), transactionID, nullptr, streamID};
        co_return co_await writeMsg(c.CSID, c.StreamID, std::move(reply));
    }
    if (name == cmdPublish) {
        publishOrPlay(vs);
        if (Error e = co_await publishResp(c)) co_return e;
        isPublisher = true;
        done = true;
        ProcessLogln("handle publish req done");
        co_return Error();
    }
    if (name == cmdPlay) {
        publishOrPlay(vs);
        if (Error e = co_await playResp(c)) co_return e;
        isPublisher = false;
        done = true;
        ProcessLogln("handle play req done");
        co_return Error();
    }
    if (name == cmdFcpublish || name == cmdReleaseStream || name == cmdFCUnpublish || name == cmdDeleteStream)
        co_return Error();
    ProcessLogln("no support command=", name);
    co_return Error();
}

// Accepts the arguments in any order. Each number must truncate to 1, so 1.5 passes and 2 fails
// with ErrReq; with no number at all transactionID keeps its value.
Error ConnServer::connect(const std::vector<amf::Value>& vs) {
    for (const auto& v : vs) {
        if (const auto* obj = v.As<amf::Object>()) {
            // A key whose value has the wrong kind leaves its field as it is.
            auto str = [&](const char* key, std::string& field) {
                if (const auto* x = obj->Find(key); x && x->String()) field = *x->String();
            };
            str("app", ConnInfo.App);
            str("flashVer", ConnInfo.Flashver);
            str("tcUrl", ConnInfo.TcUrl);
            if (const auto* x = obj->Find("objectEncoding")) {
                if (auto n = x->Number()) ConnInfo.ObjectEncoding = Trunc(*n);
            }
        } else if (auto n = v.Number()) {
            if (Trunc(*n) != 1) return ErrReq();
            transactionID = 1;
        }
    }
    return Error();
}

Task<Error> ConnServer::connectResp(const ChunkStream& c) {
    // The control messages wait in the batch and leave with the reply.
    if (Error e = conn->Write(Conn::NewWindowAckSize(2500000))) co_return e;
    if (Error e = conn->Write(Conn::NewSetPeerBandwidth(2500000))) co_return e;
    // A new chunk size governs the chunks after it, so it has to come ahead of the reply.
    if (Error e = conn->Write(Conn::NewSetChunkSize(kOutChunkSize))) co_return e;
    amf::Object resp{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31}};
    amf::Object event{{"level", "status"},
                      {"code", "NetConnection.Connect.Success"},
                      {"description", "Connection succeeded."},
                      {"objectEncoding", ConnInfo.ObjectEncoding}};
    std::vector<amf::Value> reply{std::string("_result"), transactionID, std::move(resp), std::move(event)};
    co_return co_await writeMsg(c.CSID, c.StreamID, std::move(reply));
}

void ConnServer::createStream(const std::vector<amf::Value>& vs) {
    for (const auto& v : vs)
        if (auto n = v.Number()) transactionID = Trunc(*n);
}

// Picks strings by position: for publish, 5, null, cam1, live the list holds 5 at 0, cam1 at 2 and
// live at 3. A value of another kind leaves its field unchanged.
void ConnServer::publishOrPlay(const std::vector<amf::Value>& vs) {
    for (size_t k = 0; k < vs.size(); ++k) {
        if (auto n = vs[k].Number()) {
            transactionID = Trunc(*n);
        } else if (const auto* s = vs[k].String()) {
            if (k == 2) PublishInfo.Name = *s;
            if (k == 3) PublishInfo.Type = *s;
        }
    }
}

// onStatus goes out with transaction id 0 since it is a notification, not the result of a call.
Task<Error> ConnServer::publishResp(const ChunkStream& c) {
    amf::Object event{{"level", "status"}, {"code", "NetStream.Publish.Start"}, {"description", "Start publising."}};
    std::vector<amf::Value> reply{std::string("onStatus"), 0, nullptr, std::move(event)};
    co_return co_await writeMsg(c.CSID, c.StreamID, std::move(reply));
}

// The two user control messages are only queued; the flush in the first writeMsg sends them ahead
// of the statuses, which leave one by one in table order.
Task<Error> ConnServer::playResp(const ChunkStream& c) {
    if (Error e = conn->SetRecorded()) co_return e;
    if (Error e = conn->SetBegin()) co_return e;
    static const std::pair<const char*, const char*> statuses[] = {
        {"NetStream.Play.Reset", "Playing and resetting stream."},
        {"NetStream.Play.Start", "Started playing stream."},
        {"NetStream.Data.Start", "Started playing stream."},
        {"NetStream.Play.PublishNotify", "Started playing notify."},
    };
    for (const auto& [code, description] : statuses) {
        amf::Object event{{"level", "status"}, {"code", code}, {"description", description}};
        std::vector<amf::Value> reply{std::string("onStatus"), 0, nullptr, std::move(event)};
        if (Error e = co_await writeMsg(c.CSID, c.StreamID, std::move(reply))) co_return e;
    }
    co_return co_await conn->Flush();
}

// Encodes everything before it queues anything, so a value that can't be encoded leaves the batch
// untouched. The replies share bytesw, but nothing waits between clear and Write, so no other task
// of the loop can overwrite it.
Task<Error> ConnServer::writeMsg(uint32_t csid, uint32_t sid, std::vector<amf::Value> args) {
    bytesw.clear();
    for (const auto& v : args) {
        auto r = encoder.Encode(bytesw, v, amf::AMF0);
        if (!r) co_return r.error();
    }
    ChunkStream c;
    c.Format = 0;
    c.CSID = csid;
    c.StreamID = sid;
    c.TypeID = idCommandAMF0;
    c.Timestamp = 0;
    // No owner: the bytes are copied into the outgoing batch, so bytesw is
    // free again at once.
    c.Data = std::span<uint8_t>(bytesw);
    c.Length = static_cast<uint32_t>(bytesw.size());
    if (Error e = conn->Write(c)) co_return e;
    co_return co_await conn->Flush();
}

void ConnServer::Close(const Error&) { conn->Close(); }

std::tuple<std::string, std::string, std::string> ConnServer::GetInfo() const {
    return {ConnInfo.App, PublishInfo.Name, ConnInfo.TcUrl + "/" + PublishInfo.Name};
}

Task<Error> ConnServer::Read(ChunkStream& c) { return conn->Read(c); }

Error ConnServer::Write(const ChunkStream& c) {
    if (c.TypeID != TAG_SCRIPTDATAAMF0 && c.TypeID != TAG_SCRIPTDATAAMF3) return conn->Write(c);
    // Lives outside the branch because payload may view it until MetaDataReform returns.
    std::vector<uint8_t> joined;
    std::span<const uint8_t> payload = c.Data;
    if (payload.empty()) {
        for (const auto& s : c.DataSlices) joined.insert(joined.end(), s.Data.begin(), s.Data.end());
        payload = joined;
    }
    auto reformed = amf::MetaDataReform(payload, amf::DEL);
    if (!reformed) return reformed.error();
    ChunkStream out = c;
    // Slices count when Data is empty, so old ones would go out in place of an empty result. Since
    // out is a copy, the caller's message stays as it was.
    out.DataSlices.clear();
    out.SetData(std::move(*reformed));
    return conn->Write(out);
}

Task<Error> ConnServer::Flush() { return conn->Flush(); }

}  // namespace camrelay::rtmp
