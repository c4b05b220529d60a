#include <gtest/gtest.h>

#include "metrics/stream_stats.hpp"

using namespace camrelay::metrics;

TEST(StreamStats, PicturesKeyFramesAndGroupLength) {
    auto st = std::make_shared<StreamStats>("/p");
    // (bytes, video, ts, key): parameter sets as a batch of their own ahead
    // of the IDR slices of the same picture, an audio packet, two more
    // pictures, then the next key picture.
    struct F {
        uint64_t bytes;
        bool video;
        uint32_t ts;
        bool key;
    };
    const std::vector<F> frames = {
        {30, true, 100, true}, {1000, true, 100, true}, {50, false, 0, false}, {400, true, 200, false},
        {400, true, 300, false}, {200, true, 300, false},  // the rest of picture 300
        {1000, true, 400, true},
    };
    for (const auto& f : frames) st->OnFrame(f.bytes, f.video, f.ts, f.key);
    auto got = st->Read(false);
    EXPECT_EQ(got.receivedBytes, 3080u);
    EXPECT_EQ(got.receivedFrames, 4u);
    EXPECT_EQ(got.keyFrames, 2u);
    EXPECT_EQ(got.gopFrames, 3u);
    EXPECT_GE(got.lastFrameMsAgo, 0);
    EXPECT_LT(got.lastFrameMsAgo, 5000);
}

TEST(StreamStats, ViewerCountsSurviveTheViewerAndTheGaugeFollowsPlaying) {
    auto st = std::make_shared<StreamStats>("/p");
    auto a = st->AddViewer();
    auto b = st->AddViewer();
    // Set up but not playing yet: not a viewer for the gauge.
    EXPECT_EQ(st->Read(true).viewers[size_t(ViewerProtocol::Flv)], 0u);
    a->Begin(ViewerProtocol::Flv, "127.0.0.1:1000");
    b->Begin(ViewerProtocol::RtspUdp, "127.0.0.1:2000");
    a->AddSent(1000);
    a->AddSent(500);
    a->AddDropped(7);
    b->AddSent(20);
    auto f = st->Read(true);
    EXPECT_EQ(f.viewers[size_t(ViewerProtocol::Flv)], 1u);
    EXPECT_EQ(f.viewers[size_t(ViewerProtocol::RtspUdp)], 1u);
    EXPECT_EQ(f.sentBytes[size_t(ViewerProtocol::Flv)], 1500u);
    EXPECT_EQ(f.droppedPackets, 7u);
    ASSERT_EQ(f.viewerList.size(), 2u);
    EXPECT_EQ(f.viewerList[0].remote, "127.0.0.1:1000");
    EXPECT_EQ(f.viewerList[0].sent, 1500u);

    // Cut twice, counted once; ended: off the gauge and the list, its bytes kept.
    a->Cut();
    a->Cut();
    a->End();
    f = st->Read(true);
    EXPECT_EQ(f.viewersCut, 1u);
    EXPECT_EQ(f.viewers[size_t(ViewerProtocol::Flv)], 0u);
    EXPECT_EQ(f.viewerList.size(), 1u);
    EXPECT_EQ(f.sentBytes[size_t(ViewerProtocol::Flv)], 1500u);
    a.reset();
    b.reset();
    f = st->Read(true);
    EXPECT_EQ(f.sentBytes[size_t(ViewerProtocol::Flv)], 1500u);
    EXPECT_EQ(f.sentBytes[size_t(ViewerProtocol::RtspUdp)], 20u);
    EXPECT_EQ(f.droppedPackets, 7u);
    EXPECT_TRUE(f.viewerList.empty());
}

TEST(StreamStats, OnePathOneSetOfFiguresWhileAnythingHoldsIt) {
    auto cam = AcquireStreamStats("/rtsp_keep");
    {
        // A stream of the camera's path, and its reconnect: the same figures.
        auto first = AcquireStreamStats("/rtsp_keep");
        EXPECT_EQ(first, cam);
        first->OnFrame(10, true, 1, true);
    }
    EXPECT_EQ(AcquireStreamStats("/rtsp_keep")->Read(false).receivedBytes, 10u);
    cam.reset();
    EXPECT_EQ(FindStreamStats("/rtsp_keep"), nullptr);
    EXPECT_EQ(AcquireStreamStats("/rtsp_keep")->Read(false).receivedBytes, 0u);
}

TEST(CameraStats, LastErrorHasNoCredentials) {
    CameraStats s("/rtsp_cred");
    s.SetLastError("dial rtsp://admin:s3cret@10.0.0.9:554/h264 failed: 401 Unauthorized");
    EXPECT_EQ(s.LastError().find("s3cret"), std::string::npos) << s.LastError();
    EXPECT_NE(s.LastError().find("401 Unauthorized"), std::string::npos);
    NotePullSucceeded(s);
    EXPECT_EQ(s.reconnects.load(), 0u);
    NotePullSucceeded(s);
    EXPECT_EQ(s.reconnects.load(), 1u);
}
