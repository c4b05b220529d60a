#include <gtest/gtest.h>

#include <sstream>

// Table rows leave the trailing expectations at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "app/flags.hpp"
#include "service/service.hpp"

using namespace camrelay;

namespace {

struct FlagCase {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string firstLine;  // error line, or "Usage of camrelay:" for help
    int64_t api = 1088;
    int64_t rtsp = 554;
    int64_t udpMin = 20000;
    int64_t udpMax = 40000;
    std::string cb;
    std::string host;
};

}  // namespace

TEST(Flags, ParseTable) {
    using O = FlagSet::Outcome;
    const std::vector<FlagCase> cases = {
        {{}, O::Ok, ""},
        {{"-APIPort", "1200"}, O::Ok, "", 1200},
        {{"--APIPort=1201"}, O::Ok, "", 1201},
        {{"-APIPort=+7", "--RtspPort", "8554"}, O::Ok, "", 7, 8554},
        {{"-c", "http://h/cb?a=b", "-PublicIP=not an ip"}, O::Ok, "", 1088, 554, 20000, 40000, "http://h/cb?a=b",
         "not an ip"},
        // A reversed range is passed on as given.
        {{"-UDPPortMin", "50000", "-UDPPortMax", "100"}, O::Ok, "", 1088, 554, 50000, 100},
        {{"-RtspPort", "-5"}, O::Ok, "", 1088, -5},
        {{"-readTimeout", "3", "-writeTimeout=4"}, O::Ok, ""},
        {{"-c="}, O::Ok, ""},
        // Parsing stops at the first non-flag and after "--".
        {{"extra", "-APIPort", "5"}, O::Ok, ""},
        {{"--", "-APIPort", "5"}, O::Ok, ""},
        {{"-APIPort", "9", "-", "-RtspPort", "5"}, O::Ok, "", 9},
        {{"-x"}, O::Error, "flag provided but not defined: -x"},
        {{"-apiport", "1"}, O::Error, "flag provided but not defined: -apiport"},
        {{"-APIPort"}, O::Error, "flag needs an argument: -APIPort"},
        {{"-APIPort", "0x10"}, O::Error, "invalid value \"0x10\" for flag -APIPort: parse error"},
        {{"-APIPort="}, O::Error, "invalid value \"\" for flag -APIPort: parse error"},
        {{"-RtspPort", "1 "}, O::Error, "invalid value \"1 \" for flag -RtspPort: parse error"},
        {{"-UDPPortMin=99999999999999999999"}, O::Error,
         "invalid value \"99999999999999999999\" for flag -UDPPortMin: value out of range"},
        {{"---APIPort=1"}, O::Error, "bad flag syntax: ---APIPort=1"},
        {{"-=1"}, O::Error, "bad flag syntax: -=1"},
        {{"-h"}, O::Help, "Usage of camrelay:"},
        {{"-help"}, O::Help, "Usage of camrelay:"},
        {{"--help", "-x"}, O::Help, "Usage of camrelay:"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (auto& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        ServiceSettings s;
        FlagSet fs("camrelay");
        DefineServiceFlags(fs, s);
        std::ostringstream out;
        EXPECT_EQ(fs.Parse(c.args, out), c.outcome);
        std::string text = out.str();
        if (c.outcome == O::Ok) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(s.HttpPort, c.api);
            EXPECT_EQ(s.RtspPort, c.rtsp);
            EXPECT_EQ(s.udpPortMin, c.udpMin);
            EXPECT_EQ(s.udpPortMax, c.udpMax);
            EXPECT_EQ(s.callBackUrl, c.cb);
            EXPECT_EQ(s.localHost, c.host);
            EXPECT_EQ(s.HttpflvPort, 1936);
            EXPECT_EQ(s.RtmpPort, 1935);
        } else {
            EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
            // The usage listing always follows.
            EXPECT_NE(text.find("Usage of camrelay:\n  -APIPort int\n"), std::string::npos);
        }
    }
}

TEST(Flags, UsageListing) {
    ServiceSettings s;
    FlagSet fs("camrelay");
    DefineServiceFlags(fs, s);
    std::ostringstream out;
    fs.PrintDefaults(out);
    EXPECT_EQ(out.str(),
              "  -APIPort int\n    \thttp接口服务端口,默认为1088 (default 1088)\n"
              "  -FlvPort int\n    \thttp-flv服务端口,默认为1936 (default 1936)\n"
              "  -NodeID string\n    \tthis relay's identity in the cluster (default PublicIP:APIPort)\n"
              "  -PublicIP string\n    \t本机ip\n"
              "  -RtmpPort int\n    \trtmp服务端口,默认为1935 (default 1935)\n"
              "  -RtspPort int\n    \trtsp服务端口,默认为554 (default 554)\n"
              "  -UDPPortMax int\n    \tUDP端口范围最大值默认40000 (default 40000)\n"
              "  -UDPPortMin int\n    \tUDP端口范围最小值默认20000 (default 20000)\n"
              "  -c string\n    \t汇报状态服务端地址\n"
              "  -db string\n    \tcamera registry kept in this SQLite file across restarts\n"
              "  -etcd string\n    \tetcd v3 endpoints (comma-separated URLs): registry shared by a cluster of relays\n"
              "  -etcdPrefix string\n    \tprefix of the cluster's keys in etcd (default \"/camrelay/\")\n"
              "  -readTimeout int\n    \tread time out (default 10)\n"
              "  -writeTimeout int\n    \twrite time out (default 10)\n");
}

TEST(Flags, DecimalIntegers) {
    struct C {
        std::string in;
        bool ok;
        int64_t v;
        bool range;
    };
    const std::vector<C> cases = {
        {"0", true, 0, false},
        {"-0", true, 0, false},
        {"9223372036854775807", true, INT64_MAX, false},
        {"-9223372036854775808", true, INT64_MIN, false},
        {"9223372036854775808", false, 0, true},
        {"-9223372036854775809", false, 0, true},
        {"", false, 0, false},
        {"-", false, 0, false},
        {"1_000", false, 0, false},
        {"010", true, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        int64_t v = -1;
        bool range = false;
        EXPECT_EQ(ParseDecimalInt(c.in, v, range), c.ok);
        EXPECT_EQ(range, c.range);
        if (c.ok) {
            EXPECT_EQ(v, c.v);
        }
    }
}

TEST(UdpPortRangeFlags, StartUpCheck) {
    struct C {
        int64_t min, max;
        bool ok;
    };
    const std::vector<C> cases = {
        {20000, 40000, true},
        {0, 65536, true},
        // Reversed by up to 7: an empty range, passed on as given.
        {50000, 49993, true},
        {50000, 50000, true},
        // Reversed by more: it would make a bitmap of negative size.
        {50000, 49992, false},
        {50000, 100, false},
        // Outside the port space.
        {-2, 40000, false},
        {20000, 65537, false},
        {65536, 65536, false},
        {INT64_MIN, INT64_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + "~" + std::to_string(c.max));
        Error err = CheckUDPPortRange(c.min, c.max);
        EXPECT_EQ(!err, c.ok) << err.String();
        if (err) {
            EXPECT_NE(err.String().find("-UDPPortMax"), std::string::npos);
        }
    }
}
