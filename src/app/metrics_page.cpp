/*
 * Renders the relay's figures as text in two forms, JSON per stream and a Prometheus page. Both
 * start from the camera records and the map of published paths; the JSON joins the two by path and
 * then lists the paths left over, while the Prometheus page writes the camera families from the
 * records and the stream families from the published paths. Picture sizes are not stored anywhere
 * here: they are parsed on request out of the cached packets or the SDP. Figures are read while
 * streams run, so a page is a series of readings rather than one frozen moment.
 */
#include "app/metrics_page.hpp"

#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/ipc_manage.hpp"
#include "app/json_text.hpp"
#include "h264/sps.hpp"
#include "hub/pusher.hpp"
#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "rtp/rtp_parser.hpp"
#include "rtp/sdp_parser.hpp"
#include "hub/registry.hpp"

namespace camrelay::metrics {

namespace {

using T = TextWriter::Type;

// Returns the map by value: RenderStats erases entries from its own copy without touching the
// registry.
std::map<std::string, std::shared_ptr<Pusher>> published(const std::shared_ptr<PathRegistry>& paths) {
    return paths ? paths->GetPushers() : std::map<std::string, std::shared_ptr<Pusher>>{};
}

// Joins a camera to its path in both directions: id "7" is published as "/rtsp_7", and cutting the
// prefix off gives the id back.
constexpr std::string_view CameraPathPrefix = "/rtsp_";

// The SPS in one H.264 RTP payload: a single NAL unit or inside a STAP-A.
std::optional<h264::WidthHeight> sizeInPayload(std::span<const uint8_t> p) {
    if (p.empty()) return std::nullopt;
    // The low five bits of the first byte are the NAL unit type: 0x67 & 0x1f = 7, an SPS. Type 24
    // is a STAP-A, a packet that carries several units.
    const int type = p[0] & 0x1f;
    if (type == 7) {
        if (auto wh = h264::GetWidthHeight(p)) return *wh;
        return std::nullopt;
    }
    if (type != 24) return std::nullopt;
    // After the one-byte STAP-A header each unit follows its 16-bit big-endian length. With the
    // bytes 00 19 at i = 1 the unit is 25 bytes long, starts at 3, and the next length is read at
    // 28.
    for (size_t i = 1; i + 2 <= p.size();) {
        const size_t n = (size_t(p[i]) << 8) | p[i + 1];
        i += 2;
        // Ends the walk on an empty unit or one that runs past the packet; past this test p[i] is
        // known to exist.
        if (n == 0 || i + n > p.size()) break;
        if ((p[i] & 0x1f) == 7)
            if (auto wh = h264::GetWidthHeight(p.subspan(i, n))) return *wh;
        i += n;
    }
    return std::nullopt;
}

// The picture size of the stream: from the SPS that began the cached group
// of pictures (the one in force), else from the sender's SDP.
std::optional<h264::WidthHeight> pictureSize(Pusher& p) {
    for (const auto& pack : p.GopCache()) {
        if (pack->Type.value != RTP_TYPE_VIDEO) continue;
        // A packet may be held in several pieces, and the parser wants one run of bytes. The copy
        // is made for each video packet until one yields a size.
        std::vector<uint8_t> flat;
        pack->ForEachPiece([&](std::span<const uint8_t> b) { flat.insert(flat.end(), b.begin(), b.end()); });
        auto rtp = ParseRTP(flat);
        if (!rtp) continue;
        if (auto wh = sizeInPayload(rtp->Payload)) return wh;
    }
    // Reached when no cached packet gave a size, for instance while the cache is still empty. Only
    // parameter sets of type 7 are tried; the others, such as a PPS, carry no picture size.
    auto sdp = ParseSDP(p.SDPRaw());
    if (auto it = sdp.find("video"); it != sdp.end())
        for (const auto& set : it->second.SpropParameterSets)
            if (!set.empty() && (set[0] & 0x1f) == 7)
                if (auto wh = h264::GetWidthHeight(set)) return *wh;
    return std::nullopt;
}

// UTC with whole seconds, the fraction dropped: the epoch gives "1970-01-01T00:00:00Z". gmtime_r
// fills the caller's own tm, so pages built on several threads do not share a buffer.
std::string isoTime(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Appends one element of the list, without a separator, which is the caller's job. Either pusher
// or cam may be null: a pushed path has no camera record, and a camera that is not published has
// no pusher.
void appendStream(std::string& out, const std::string& id, const std::string& path, bool online,
                  const std::shared_ptr<Pusher>& pusher, const CameraStats* cam) {
    // The pusher's figures come first; a camera without them falls back to those kept in its
    // record, so its totals can still be shown while it is offline.
    std::shared_ptr<StreamStats> st = pusher ? pusher->Stats() : nullptr;
    if (!st && cam) st = cam->stream;
    const StreamStats::Figures f = st ? st->Read(true) : StreamStats::Figures{};
    std::optional<h264::WidthHeight> wh;
    std::string codec;
    if (pusher) {
        codec = upper(pusher->VCodec());
        // Sizes are worked out for H.264 only; other codecs, and streams whose SPS was not found,
        // show 0 by 0.
        if (pusher->IsH264()) wh = pictureSize(*pusher);
    }
    out += "{\"id\":";
    AppendJSONString(out, id);
    out += ",\"path\":";
    AppendJSONString(out, path);
    out += online ? ",\"online\":true" : ",\"online\":false";
    out += ",\"codec\":";
    AppendJSONString(out, codec);
    // Adding 0.5 before the cast rounds to the nearest whole number: 1999.6 becomes 2000, where
    // the cast alone would give 1999.
    out += fmt::format(",\"width\":{},\"height\":{},\"fps\":{:.1f},\"bitrate_kbps\":{},\"gop_frames\":{}",
                       wh ? wh->W : 0, wh ? wh->H : 0, f.fps, static_cast<uint64_t>(f.bitrateKbps + 0.5),
                       f.gopFrames);
    out += fmt::format(",\"received_bytes\":{},\"last_frame_ms_ago\":", f.receivedBytes);
    // A negative age stands for no age to report and becomes a JSON null, not a number a client
    // could take for a delay.
    out += f.lastFrameMsAgo < 0 ? std::string("null") : std::to_string(f.lastFrameMsAgo);
    out += fmt::format(",\"reconnects\":{},\"last_error\":", cam ? cam->reconnects.load() : 0);
    AppendJSONString(out, cam ? cam->LastError() : std::string());
    out += ",\"viewers\":[";
    bool first = true;
    for (const auto& v : f.viewerList) {
        if (!first) out += ',';
        first = false;
        out += "{\"protocol\":";
        AppendJSONString(out, ProtocolName(v.protocol));
        out += ",\"remote\":";
        AppendJSONString(out, v.remote);
        out += ",\"since\":";
        AppendJSONString(out, isoTime(v.since));
        out += fmt::format(",\"sent_bytes\":{},\"dropped_packets\":{}}}", v.sent, v.dropped);
    }
    out += "]}";
}

}  // namespace

// Lists cameras first and takes each one's path out of the map, so that what remains belongs to no
// listed camera. An unknown id gives an empty list, not an error.
std::string RenderStats(const IpcManage& cameras, const std::shared_ptr<PathRegistry>& paths, const std::string& id) {
    auto pushers = published(paths);
    std::string out = "{\"list\":[";
    bool first = true;
    auto sep = [&] {
        if (!first) out += ',';
        first = false;
    };
    auto records = cameras.queryIPC(id);
    for (const auto& rec : records) {
        const std::string path = std::string(CameraPathPrefix) + rec->ID;
        auto it = pushers.find(path);
        sep();
        appendStream(out, rec->ID, path, rec->Live(), it == pushers.end() ? nullptr : it->second, rec->Stats.get());
        // Without this the second loop would meet the camera's path again.
        if (it != pushers.end()) pushers.erase(it);
    }
    // Only a request for everything goes on to the other paths; they have no id to be asked for
    // by.
    if (id.empty()) {
        for (const auto& [path, p] : pushers) {
            // The path of a camera being replaced or deleted is not a pushed one.
            if (path.starts_with(CameraPathPrefix) && cameras.Lookup(path.substr(CameraPathPrefix.size()))) continue;
            sep();
            appendStream(out, "", path, !p->Stoped(), p, nullptr);
        }
    }
    out += "]}";
    return out;
}

std::string RenderMetrics(const IpcManage& cameras, const std::shared_ptr<PathRegistry>& paths) {
    TextWriter w;
    WriteProcess(w);

    auto records = cameras.queryIPC("");
    // A rough guess to spare reallocations, not a limit: 1000 cameras reserve 304096 bytes.
    w.Reserve(4096 + records.size() * 300);
    // Live is asked once per camera and remembered. A camera that changes state during rendering
    // would otherwise make the online total disagree with the samples below.
    std::vector<char> live(records.size());
    size_t online = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        live[i] = records[i]->Live();
        online += live[i] ? 1 : 0;
    }
    w.Family("camrelay_cameras", T::Gauge, "Registered cameras.");
    w.Sample("camrelay_cameras", static_cast<double>(records.size()));
    w.Family("camrelay_cameras_online", T::Gauge, "Registered cameras whose stream is published.");
    w.Sample("camrelay_cameras_online", static_cast<double>(online));
    w.Family("camrelay_camera_online", T::Gauge, "1 while the camera's stream is published, else 0.");
    // The text format wants all samples of a family together under its header, hence one pass over
    // the records per family instead of one pass writing everything.
    for (size_t i = 0; i < records.size(); ++i)
        w.Sample("camrelay_camera_online", {{"id", records[i]->ID}}, live[i] ? 1.0 : 0.0);
    w.Family("camrelay_camera_pull_attempts_total", T::Counter, "Pulls of the camera's stream begun.");
    for (const auto& r : records)
        w.Sample("camrelay_camera_pull_attempts_total", {{"id", r->ID}}, r->Stats->pullAttempts.load());
    w.Family("camrelay_camera_pull_failures_total", T::Counter, "Pulls of the camera's stream that failed.");
    for (const auto& r : records)
        w.Sample("camrelay_camera_pull_failures_total", {{"id", r->ID}}, r->Stats->pullFailures.load());

    struct Row {
        std::string path;
        StreamStats::Figures f;
    };
    // Each stream is read once, so a path's samples in all families below come from the same
    // reading. Pushers without stats get no row.
    std::vector<Row> rows;
    for (const auto& [path, p] : published(paths))
        if (auto st = p->Stats()) rows.push_back(Row{path, st->Read(false)});
    // The member pointer picks which figure of each row becomes the sample; a new plain counter
    // needs just one more call.
    auto family = [&](const char* name, T type, const char* help, uint64_t StreamStats::Figures::*field) {
        w.Family(name, type, help);
        for (const auto& r : rows) w.Sample(name, {{"path", r.path}}, r.f.*field);
    };
    family("camrelay_stream_received_bytes_total", T::Counter, "Bytes of RTP received from the path's source.",
           &StreamStats::Figures::receivedBytes);
    family("camrelay_stream_received_frames_total", T::Counter, "Video pictures received from the path's source.",
           &StreamStats::Figures::receivedFrames);
    family("camrelay_stream_key_frames_total", T::Counter, "Key pictures received from the path's source.",
           &StreamStats::Figures::keyFrames);
    family("camrelay_stream_dropped_packets_total", T::Counter,
           "Packets dropped for viewers that did not keep up.", &StreamStats::Figures::droppedPackets);
    family("camrelay_stream_viewers_cut_total", T::Counter, "Viewers cut off for falling too far behind.",
           &StreamStats::Figures::viewersCut);
    // As above for figures kept per protocol, the array index being the enum value. Protocols with
    // no viewers are written too, as 0, so a series does not vanish when its last viewer leaves.
    auto perProtocol = [&](const char* name, T type, const char* help,
                           std::array<uint64_t, ViewerProtocolCount> StreamStats::Figures::*field) {
        w.Family(name, type, help);
        for (const auto& r : rows)
            for (size_t p = 0; p < ViewerProtocolCount; ++p) {
                const auto proto = static_cast<ViewerProtocol>(p);
                w.Sample(name, {{"path", r.path}, {"protocol", ProtocolName(proto)}}, (r.f.*field)[p]);
            }
    };
    perProtocol("camrelay_stream_viewers", T::Gauge, "Viewers playing the path now.", &StreamStats::Figures::viewers);
    perProtocol("camrelay_stream_sent_bytes_total", T::Counter, "Bytes written to the path's viewers.",
                &StreamStats::Figures::sentBytes);

    WriteCallbacks(w);
    WriteApiRequests(w);
    return w.Take();
}

}  // namespace camrelay::metrics
