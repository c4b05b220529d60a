/*
 * Checks what comes out of SDP text given as literals, with no files or sockets involved. The same
 * kind of text is read in three shapes: a map with one entry per media type, a list that keeps
 * sections in order, and a single audio track. They differ in strictness and spelling: the map
 * reader skips lines it can't use and yields lower-case codec names, while the list reader can
 * fail and keeps the name as written. The hex and base64 decoders are tested apart, on damaged
 * input. The tests share no state, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include "rtp/sdp_parser.hpp"

using namespace camrelay;

namespace {
// Turns text into bytes so that the expected base64 results can be written as readable strings.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(ParseSDP, VideoAndAudioSections) {
    const char* sdp =
        "v=0\r\n"
        "o=- 0 0 IN IP4 127.0.0.1\r\n"
        "a=control:*\r\n"  // before any section: ignored
        "y=0123\r\n"
        "m=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAKeKQFAe2AtwEBAaQeJEV,aM48gA==\r\n"
        "a=control:trackID=1\r\n"
        "y=0000001\r\n"
        "m=audio 0 RTP/AVP 97\r\n"
        "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
        "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; sizelength=13; indexlength=3\r\n"
        "a=control:rtsp://h/live/trackID=2\r\n";
    auto m = ParseSDP(sdp);
    // Checked before any lookup because operator[] on a map adds a default entry for a missing
    // key, which would hide a lost section.
    ASSERT_EQ(m.size(), 2u);
    const SDPInfo& v = m["video"];
    EXPECT_EQ(v.AVType, "video");
    EXPECT_EQ(v.PayloadType, 96);
    EXPECT_EQ(v.Rtpmap, 96);
    // The codec is a normalised name, not the rtpmap text: H264 becomes h264 here, and
    // MPEG4-GENERIC becomes aac below.
    EXPECT_EQ(v.Codec, "h264");
    EXPECT_EQ(v.TimeScale, 90000);
    EXPECT_EQ(v.Control, "trackID=1");
    // The section's own y= line counts; the 0123 ahead of the first m= line must not show up here.
    EXPECT_EQ(v.Y, "0000001");
    ASSERT_EQ(v.SpropParameterSets.size(), 2u);
    // 24 base64 characters without padding give 24 / 4 * 3 = 18 bytes. The comma in the fmtp value
    // separates the two sets.
    EXPECT_EQ(v.SpropParameterSets[0].size(), 18u);
    EXPECT_EQ(v.SpropParameterSets[0][0], 0x67);
    EXPECT_EQ(v.SpropParameterSets[1], (std::vector<uint8_t>{0x68, 0xCE, 0x3C, 0x80}));

    const SDPInfo& a = m["audio"];
    EXPECT_EQ(a.Codec, "aac");
    // The clock ends at the second slash: 44100/2 gives 44100, and the channel count must not
    // spoil the number.
    EXPECT_EQ(a.TimeScale, 44100);
    EXPECT_EQ(a.Rtpmap, 97);
    // The config value is hex, so 1210 becomes two bytes. This fmtp line also has a space after
    // each semicolon, which must not become part of the parameter names.
    EXPECT_EQ(a.Config, (std::vector<uint8_t>{0x12, 0x10}));
    EXPECT_EQ(a.SizeLength, 13);
    EXPECT_EQ(a.IndexLength, 3);
    EXPECT_EQ(a.Control, "rtsp://h/live/trackID=2");
    EXPECT_EQ(a.Y, "");
}

TEST(ParseSDP, SectionQuirks) {
    struct Case {
        const char* name;
        const char* sdp;
        // The map is passed as non-const because the checks look entries up with operator[].
        std::function<void(std::map<std::string, SDPInfo>&)> check;
    };
    const Case cases[] = {
        {"second audio section replaces the first",
         "m=audio 0 RTP/AVP 0\na=control:one\nm=audio 0 RTP/AVP 8\na=control:two\n",
         [](auto& m) {
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(m["audio"].Control, "two");
             EXPECT_EQ(m["audio"].PayloadType, 8);
         }},
        {"application section's attributes land in the video section",
         "m=video 0 RTP/AVP 96\na=control:v\nm=application 0 RTP/AVP 107\na=control:app\n",
         [](auto& m) {
             // The application line neither adds an entry nor ends the video section, so its
             // control overwrites "v".
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(m["video"].Control, "app");
         }},
        {"lower-case codec name sets only the clock",
         "m=video 0 RTP/AVP 96\na=rtpmap:96 h264/90000\n",
         [](auto& m) {
             EXPECT_EQ(m["video"].Codec, "");
             EXPECT_EQ(m["video"].TimeScale, 90000);
         }},
        {"single format parameter is not read",
         "m=video 0 RTP/AVP 96\na=fmtp:96 sprop-parameter-sets=Z0IA\n",
         [](auto& m) { EXPECT_TRUE(m["video"].SpropParameterSets.empty()); }},
        {"media line without formats or port",
         "m=video\nm=audio 0\n",
         [](auto& m) {
             // The size is the real proof that both sections were created: a payload type of 0 is
             // also what a default entry added by the lookup would show.
             ASSERT_EQ(m.size(), 2u);
             EXPECT_EQ(m["video"].PayloadType, 0);
             EXPECT_EQ(m["audio"].PayloadType, 0);
         }},
        {"malformed numbers read as zero",
         "m=video 0 RTP/AVP x96\na=rtpmap:9x6 H265/9k\na=fmtp:96 a=1;sizelength=1x\n",
         [](auto& m) {
             EXPECT_EQ(m["video"].PayloadType, 0);
             // A number is taken whole or not at all: 9x6 gives 0, not 9. The codec on the same
             // line is still read.
             EXPECT_EQ(m["video"].Rtpmap, 0);
             EXPECT_EQ(m["video"].Codec, "h265");
             EXPECT_EQ(m["video"].TimeScale, 0);
             // The fmtp line carries a second parameter, a=1, because a lone one is not read and
             // the bad sizelength would then go untested.
             EXPECT_EQ(m["video"].SizeLength, 0);
         }},
        {"type letters of more than one character and lines without = are skipped",
         "mm=video 0 RTP/AVP 96\nm video\n\n=\n",
         [](auto& m) { EXPECT_TRUE(m.empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = ParseSDP(c.sdp);
        // A failed ASSERT inside a check returns only from that lambda, so the remaining cases
        // still run.
        c.check(m);
    }
}

TEST(SDPDecoders, KeepWhatDecodedBeforeAFault) {
    // Decoding stops at the first pair that isn't two hex digits and keeps the bytes before it:
    // 12g0 gives 0x12, and the odd last digit of 121 is dropped.
    const std::pair<const char*, std::vector<uint8_t>> hex[] = {
        {"1210", {0x12, 0x10}}, {"12g0", {0x12}}, {"121", {0x12}}, {"AbCd", {0xAB, 0xCD}}, {"", {}}, {"zz", {}},
    };
    for (const auto& [in, want] : hex) EXPECT_EQ(DecodeHexPrefix(in), want) << in;

    const std::pair<const char*, std::vector<uint8_t>> b64[] = {
        {"aGVsbG8=", Bytes("hello")},
        {"aGVsbG8h", Bytes("hello!")},
        {"aGVs\r\nbG8=", Bytes("hello")},  // line ends are skipped
        {"aGVsbG8", Bytes("hel")},         // unpadded tail group is a fault
        {"aGVs*G8=", Bytes("hel")},        // bad character: its group is lost
        {"aGU=aGVs", Bytes("he")},         // padded group followed by more still counts
        {"aA==", Bytes("h")},
        {"a===", {}},
        {"", {}},
    };
    for (const auto& [in, want] : b64) EXPECT_EQ(DecodeBase64Prefix(in), want) << in;
}

TEST(ParseSDPMedia, SectionsInOrder) {
    const char* sdp =
        "v=0\r\n"
        "o=- 1 1 IN IP4 0.0.0.0\r\n"
        "s=Session\r\n"
        "a=control:*\r\n"
        "m=audio 0 RTP/AVP 8 0\r\n"
        "a=control:trackID=2\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "m=video 0 RTP/AVP 96 97\r\n"
        "a=rtpmap:97 H265/90000\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1\r\n"
        "a=control:rtsp://cam/live/trackID=1\r\n"
        "m=application 0 RTP/AVP 107\r\n"
        "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
        "m=video 0 RTP/AVP 26\r\n";
    auto r = ParseSDPMedia(sdp);
    ASSERT_TRUE(r) << r.error().String();
    const std::vector<SDPMedia>& m = *r;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].Type, "audio");
    EXPECT_EQ(m[0].Control, "trackID=2");
    EXPECT_EQ(m[0].Codec, "");  // the first format (8) has no rtpmap
    EXPECT_EQ(m[1].Type, "video");
    EXPECT_EQ(m[1].Control, "rtsp://cam/live/trackID=1");
    // The first format on the m= line decides, not the first rtpmap: 96 leads in "96 97", so H264
    // wins although the H265 line comes earlier.
    EXPECT_EQ(m[1].Codec, "H264");
    EXPECT_EQ(m[2].Type, "application");
    EXPECT_EQ(m[2].Codec, "vnd.onvif.metadata");
    // A second video section gets its own entry, and inherits neither the session's control:* nor
    // the first video section's control.
    EXPECT_EQ(m[3].Control, "");
}

// Text with no usable line, or with a line that lacks the type= form, is an error here, whereas
// ParseSDP skips such lines. A description without media sections is valid and gives an empty
// list.
TEST(ParseSDPMedia, Errors) {
    EXPECT_FALSE(ParseSDPMedia(""));
    EXPECT_FALSE(ParseSDPMedia("\r\n  \r\n"));
    EXPECT_FALSE(ParseSDPMedia("v=0\r\n<html>\r\n"));
    EXPECT_TRUE(ParseSDPMedia("v=0\r\n"));
    auto none = ParseSDPMedia("v=0\r\ns=x\r\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The audio track as the FLV/RTMP audio reads it: the first audio
// section's first format with its rtpmap and fmtp, or a static G.711 type.
TEST(FirstAudio, CameraDescriptions) {
    // The encoding is expected in upper case, whatever the SDP uses. An empty config means that
    // the case skips the fmtp checks.
    struct Case {
        std::string name;
        std::string sdp;
        std::string encoding;
        int pt, rate, channels;
        std::string config;
    };
    // A video section comes first in each description, so the audio has to be found behind it.
    const std::string video = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
                              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";
    const std::vector<Case> cases = {
        {"aac-hbr", video + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
                            "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1210;sizelength=13;"
                            "indexlength=3;indexdeltalength=3\r\na=control:stream=1\r\n",
         "MPEG4-GENERIC", 97, 44100, 2, "1210"},
        {"pcma with rtpmap", video + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", "PCMA", 8, 8000, 1, ""},
        {"pcmu without rtpmap", video + "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\n", "PCMU", 0, 8000, 1, ""},
        {"opus, lower case", video + "m=audio 0 RTP/AVP 96\na=rtpmap:96 opus/48000/2\na=fmtp:96 sprop-stereo=0\n",
         "OPUS", 96, 48000, 2, ""},
        {"g726", video + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n", "G726-32", 97, 8000, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = FirstAudio(c.sdp);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->Encoding(), c.encoding);
        EXPECT_EQ(t->PayloadType, c.pt);
        EXPECT_EQ(t->Rate(), c.rate);
        // Channels fall back to 1 when the rtpmap names none, as in PCMA/8000.
        EXPECT_EQ(t->Channels, c.channels);
        if (!c.config.empty()) {
            // The config stays as its hex text here, unlike the decoded bytes in ParseSDP's
            // result.
            EXPECT_EQ(t->Fmtp.at("config"), c.config);
            EXPECT_EQ(t->Param("sizelength"), 13);
            EXPECT_EQ(t->Param("indexdeltalength"), 3);
        }
    }
    // The first audio section and its first format: a later section, and
    // the parameters of another format, do not count.
    auto first = FirstAudio(video + "m=audio 0 RTP/AVP 8 97\r\na=rtpmap:97 opus/48000/2\r\n"
                                    "a=fmtp:97 sprop-stereo=1\r\na=control:trackID=1\r\n"
                                    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MPEG4-GENERIC/16000\r\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Encoding(), "PCMA");
    EXPECT_EQ(first->Rate(), 8000);
    EXPECT_TRUE(first->Fmtp.empty());
    EXPECT_EQ(first->Control, "trackID=1");
    // The second argument is returned for an absent parameter. Had format 97's fmtp leaked into
    // format 8, this would be 1.
    EXPECT_EQ(first->Param("sprop-stereo", -1), -1);
    EXPECT_FALSE(FirstAudio(video));
    // A dynamic payload type without an rtpmap names no codec.
    EXPECT_FALSE(FirstAudio(video + "m=audio 0 RTP/AVP 97\r\n"));
}

