/*
 * Runs a table of request targets through RouteLive and checks the status and stream id each one
 * gives; a refused target is expected to yield 400 with an empty id.
 */
#include <gtest/gtest.h>

#include "flv/http_flv_server.hpp"

using namespace camrelay::flv;

// The stream a request names: its last segment up to a ".", decoded as the
// relay's own URLs escape a camera's id.
TEST(RouteLive, TheLastSegmentDecoded) {
    struct Case {
        const char* target;
        int status;
        const char* id;
    };
    // The query has to go before decoding, so an escaped %3F stays in the id, and decoding runs
    // once: %2541 becomes %41, not A. The id ends at the last dot, so rtsp_10.0.0.5.flv keeps its
    // inner ones.
    for (const auto& c : {Case{"/rtsp_cam1.flv", 200, "rtsp_cam1"},
                          Case{"/live/rtsp_cam1.flv?token=x", 200, "rtsp_cam1"},
                          Case{"/rtsp_sp%20ace.flv", 200, "rtsp_sp ace"},
                          Case{"/rtsp_q%3Fx%23h%2541%C3%BC.flv", 200, "rtsp_q?x#h%41\xC3\xBC"},
                          Case{"/rtsp_cam_1.flv", 200, "rtsp_cam_1"},
                          Case{"/rtsp_cam_1.a-b~.flv", 200, "rtsp_cam_1.a-b~"},
                          Case{"/rtsp_10.0.0.5.flv?token=x", 200, "rtsp_10.0.0.5"},
                          Case{"/rtsp_cam1.mp4", 200, "rtsp_cam1"},
                          Case{"/rtsp_bad%zz.flv", 400, ""},
                          Case{"/rtsp_cut%4.flv", 400, ""},
                          Case{"no-slash", 400, ""}}) {
        SCOPED_TRACE(c.target);
        const auto r = RouteLive(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.id, c.id);
    }
}
