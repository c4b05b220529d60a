/*
 * Feeds literal SDP text to ParseSDPMedia, then checks the list of media it returns and which
 * inputs it refuses.
 */
#include <gtest/gtest.h>

#include "rtsp/sdp_media.hpp"

using namespace camrelay;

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
    // The rtpmap lines are in the opposite order to the formats, so H264 shows that the codec
    // follows the first format on the m= line (96), not the first rtpmap (97).
    EXPECT_EQ(m[1].Codec, "H264");
    EXPECT_EQ(m[2].Type, "application");
    EXPECT_EQ(m[2].Codec, "vnd.onvif.metadata");
    // The session-level control:* is not inherited by a section without its own control.
    EXPECT_EQ(m[3].Control, "");
}

TEST(ParseSDPMedia, Errors) {
    EXPECT_FALSE(ParseSDPMedia(""));
    EXPECT_FALSE(ParseSDPMedia("\r\n  \r\n"));
    EXPECT_FALSE(ParseSDPMedia("v=0\r\n<html>\r\n"));
    // No m= line is still valid SDP: success with an empty list, unlike the failures above.
    EXPECT_TRUE(ParseSDPMedia("v=0\r\n"));
    auto none = ParseSDPMedia("v=0\r\ns=x\r\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}
