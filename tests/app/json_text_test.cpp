/*
 * Feeds tables of text through the JSON string writer and the two request decoders and compares
 * the results exactly. The writer appends to a string the caller owns, while each decoder takes a
 * whole body and returns a result that holds either the decoded list or an error. The decoder
 * loops check for success before they dereference the result, since a failed one has no list. Each
 * row is traced with its body, so a failure names the input that caused it.
 */
#include <gtest/gtest.h>

#include "app/json_text.hpp"

using namespace camrelay;

TEST(JsonText, StringEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain id-1", R"("plain id-1")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"back\\slash\n\r\t", R"("back\\slash\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"caf\xC3\xA9 \xE6\x91\x84", "\"caf\xC3\xA9 \xE6\x91\x84\""},
        {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
    };
    for (const auto& [in, want] : cases) {
        std::string out;
        AppendJSONString(out, in);
        EXPECT_EQ(out, want) << in;
    }
}

TEST(JsonText, AddIpcRequestTable) {
    struct C {
        std::string body;
        bool ok;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    // Keys match regardless of case but only as whole names, so "idx" doesn't fill id. A missing
    // or null field leaves an empty string, and a null element still yields an entry. When "list"
    // is repeated the last one wins, with null clearing what came before, but a wrongly typed
    // earlier one still fails the body.
    const std::vector<C> cases = {
        {R"({"list":[]})", true, {}},
        {R"({"list":[{"id":"a","rtspurl":"rtsp://h/1"},{"id":"b","rtspurl":"rtsp://h/2"}]})", true,
         {{"a", "rtsp://h/1"}, {"b", "rtsp://h/2"}}},
        {R"({"LIST":[{"ID":"a","RtspUrl":"u"}]})", true, {{"a", "u"}}},
        {"{\"li\xC5\xBFt\":[{\"id\":\"a\"}]}", true, {{"a", ""}}},  // long s folds to s
        {R"({"list":[{"rtspurl":"u"}]})", true, {{"", "u"}}},
        {R"({"list":null})", true, {}},
        {R"({})", true, {}},
        {R"(null)", true, {}},
        {" \n{\"list\":[]} \t\n", true, {}},
        {R"({"list":[null,{"id":"b","rtspurl":null}]})", true, {{"", ""}, {"b", ""}}},
        {R"({"list":[{"id":"a","x":{"deep":[1,2.5e3,{"y":null,"z":true}]}}],"other":5})", true, {{"a", ""}}},
        {R"({"list":[{"id":"a"}],"list":null})", true, {}},
        {R"({"list":[{"id":"a"}],"list":[{"id":"b"}]})", true, {{"b", ""}}},
        {"{\"list\":[{\"id\":\"a\xFF\"}]}", true, {{"a\xEF\xBF\xBD", ""}}},
        {R"({"list":[{"id":"a\u003cb\u00e9"}]})", true, {{"a<b\xC3\xA9", ""}}},
        {R"({"x":1e400,"list":[]})", true, {}},
        {R"({"list":[{"idx":"a","rtspurls":"u"}]})", true, {{"", ""}}},
        // Wrong types anywhere, and malformed text, fail the whole body.
        {R"({"list":[{"id":5}]})", false, {}},
        {R"({"list":[{"id":"a"},{"id":true}]})", false, {}},
        {R"({"list":[{"id":"a","rtspurl":["u"]}]})", false, {}},
        {R"({"list":{}})", false, {}},
        {R"({"list":"a"})", false, {}},
        {R"({"list":5,"list":[]})", false, {}},
        {R"({"list":["a"]})", false, {}},
        {R"([])", false, {}},
        {R"("x")", false, {}},
        {R"(12)", false, {}},
        {R"({"list":[]} x)", false, {}},
        {R"({"list":[]}{})", false, {}},
        {R"({"list":[])", false, {}},
        {R"({"list":[],})", false, {}},
        {R"({'list':[]})", false, {}},
        {" ", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = DecodeAddIpcRequest(c.body);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().String());
        if (!c.ok) continue;
        // The sizes must agree before the loop below indexes both lists.
        ASSERT_EQ(r->size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ((*r)[i].id, c.entries[i].first);
            EXPECT_EQ((*r)[i].rtspurl, c.entries[i].second);
        }
    }
}

TEST(JsonText, DelIpcRequestTable) {
    struct C {
        std::string body;
        bool ok;
        std::vector<std::string> ids;
    };
    // Here the list holds bare strings, so an object that the add request would accept is an
    // error. "*" comes out as an ordinary id, and null becomes an empty one.
    const std::vector<C> cases = {
        {R"({"list":["a","*","b"]})", true, {"a", "*", "b"}},
        {R"({"List":["a",null]})", true, {"a", ""}},
        {R"({"list":null,"x":[{}]})", true, {}},
        {R"({"list":["a",1]})", false, {}},
        {R"({"list":[{"id":"a"}]})", false, {}},
        {R"({"list":["a"]}])", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = DecodeDelIpcRequest(c.body);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.ids);
        }
    }
}

TEST(JsonText, DeepNestingInsideUnknownMember) {
    // The 200 nested arrays sit under a key the decoder doesn't know and come before "list", so
    // they must be skipped in balance for the rest to parse.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_TRUE(DecodeAddIpcRequest(R"({"x":)" + deep + R"(,"list":[]})").ok());
}
