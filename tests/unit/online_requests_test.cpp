// What the launcher sends to the online service, built without a network: the community call's name
// gate and body, values in addresses, the feedback message and name, the ping's id and version.
#include "ping_reference.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/online/requests.hpp"

#include <gtest/gtest.h>

using json = nlohmann::json;

namespace vorna {
namespace {

struct GateCase {
    const char* path;
    std::optional<json> body;
    const char* refusal; // nullptr: accepted
    const char* name;
    int limit_ms;
    std::optional<json> sent; // the POST body as JSON; none = GET
};

void PrintTo(const GateCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class CommunityGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(CommunityGate, NamesBodiesAndLimits) {
    const auto& c = GetParam();
    OnlineLimits limits;
    limits.community_api = std::chrono::milliseconds(15);
    limits.community_say = std::chrono::milliseconds(40);
    auto req = build_community_api_request(c.path, c.body, "tok", limits);
    if (c.refusal) {
        ASSERT_FALSE(req);
        EXPECT_EQ(req.error(), c.refusal);
        return;
    }
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->path, c.path);
    EXPECT_EQ(req->name, c.name);
    EXPECT_EQ(req->limit.count(), c.limit_ms);
    ASSERT_EQ(req->body.has_value(), c.sent.has_value());
    if (c.sent) {
        EXPECT_EQ(json::parse(*req->body), *c.sent);
    }
}

const json TOKEN_ONLY = {{"token", "tok"}};

INSTANTIATE_TEST_SUITE_P(
    Service, CommunityGate,
    ::testing::Values(
        GateCase{"msgs", std::nullopt, nullptr, "msgs", 15, std::nullopt},
        GateCase{"msgs?room=all&after=5&limit=120", std::nullopt, nullptr, "msgs", 15, std::nullopt},
        GateCase{"say?x=1", json::object(), nullptr, "say", 40, TOKEN_ONLY},
        GateCase{"say", json{{"room", "all"}, {"text", "hi"}, {"token", "forged"}}, nullptr, "say", 40,
                 json{{"room", "all"}, {"text", "hi"}, {"token", "tok"}}},
        GateCase{"hello", json::array({1, 2}), nullptr, "hello", 15, TOKEN_ONLY},
        GateCase{"me", json("text"), nullptr, "me", 15, TOKEN_ONLY},
        GateCase{"live", json(nullptr), nullptr, "live", 15, std::nullopt}, // null counts as absent: GET
        GateCase{"online", std::nullopt, nullptr, "online", 15, std::nullopt},
        GateCase{"Say", std::nullopt, "unknown call", "", 0, std::nullopt},
        GateCase{"", std::nullopt, "unknown call", "", 0, std::nullopt},
        GateCase{"say/x", std::nullopt, "unknown call", "", 0, std::nullopt},
        GateCase{"say ", std::nullopt, "unknown call", "", 0, std::nullopt},
        GateCase{"../rooms", std::nullopt, "unknown call", "", 0, std::nullopt},
        GateCase{"msgs?room=a b", std::nullopt, "the call's path holds characters that cannot be sent", "", 0,
                 std::nullopt},
        GateCase{"msgs?room=a#b", std::nullopt, "the call's path holds characters that cannot be sent", "", 0,
                 std::nullopt},
        GateCase{"msgs?room=a\r\nX-Evil: 1", std::nullopt,
                 "the call's path holds characters that cannot be sent", "", 0, std::nullopt},
        GateCase{"msgs?room=\xc3\xa9", std::nullopt, "the call's path holds characters that cannot be sent",
                 "", 0, std::nullopt}));

TEST(CommunityGate, BodyIsCompactWithKeysInByteOrder) {
    auto req = build_community_api_request("say", json{{"text", "hi"}, {"room", "all"}}, "", OnlineLimits{});
    ASSERT_TRUE(req);
    EXPECT_EQ(*req->body, R"({"room":"all","text":"hi","token":""})");
    EXPECT_EQ(req->limit, std::chrono::seconds(40));
}

TEST(PercentEncoding, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(percent_encode("a b&c=d?e#f/g+h%"), "a%20b%26c%3Dd%3Fe%23f%2Fg%2Bh%25");
    EXPECT_EQ(percent_encode("\xc3\xa9\n"), "%C3%A9%0A");
    EXPECT_EQ(percent_encode(""), "");
}

TEST(Feedback, PostIsCompactWithKeysInByteOrder) {
    FeedbackPost p{{"data:image/png;base64,AA=="}, "1.4.7", "Nick", "windows", "hi \"there\"", "u1", ""};
    EXPECT_EQ(feedback_post_json(p),
              R"({"images":["data:image/png;base64,AA=="],"launcher":"1.4.7","name":"Nick",)"
              R"("os":"windows","text":"hi \"there\"","uid":"u1","vorna":""})");
}

struct OutcomeCase {
    json answer;
    const char* error; // nullptr: success
};

TEST(Feedback, OnlyOkTrueIsASuccess) {
    const OutcomeCase cases[] = {
        {{{"ok", true}, {"id", 3}}, nullptr},
        {{{"ok", 1}}, "rejected"},
        {{{"ok", "true"}}, "rejected"},
        {{{"ok", false}}, "rejected"},
        {{{"ok", false}, {"error", "too many pictures"}}, "too many pictures"},
        {{{"ok", false}, {"error", 7}}, "rejected"},
        {{{"error", "slow down"}}, "slow down"},
        {json(nullptr), "rejected"},
        {json::array({1}), "rejected"},
    };
    for (const auto& c : cases) {
        auto got = feedback_send_outcome(c.answer);
        if (!c.error) {
            ASSERT_TRUE(got) << c.answer.dump();
            EXPECT_EQ(*got, c.answer);
        } else {
            ASSERT_FALSE(got) << c.answer.dump();
            EXPECT_EQ(got.error(), c.error) << c.answer.dump();
        }
    }
}

TEST(Feedback, ThreadAnswerAlwaysAnObjectWithImageBaseAndUid) {
    EXPECT_EQ(feedback_thread_answer(json("not an object"), "https://s.example", "u1"),
              (json{{"img_base", "https://s.example/ladder/api/fb/img/"}, {"uid", "u1"}}));
    EXPECT_EQ(feedback_thread_answer(json{{"messages", json::array()}, {"uid", "other"}}, "h", "u1"),
              (json{{"img_base", "h/ladder/api/fb/img/"}, {"messages", json::array()}, {"uid", "u1"}}));
}

TEST(Feedback, NamesAreTrimmedAndCutToFortyEightScalarValues) {
    const std::string sixty(60, 'a');
    EXPECT_EQ(clean_feedback_name(sixty), std::string(48, 'a'));
    EXPECT_EQ(clean_feedback_name(" \t Nick \u3000"), "Nick");
    std::string cyrillic;
    for (int i = 0; i < 50; ++i)
        cyrillic += "\xd0\x96"; // two bytes each
    EXPECT_EQ(clean_feedback_name(cyrillic).size(), 96u);
    EXPECT_EQ(clean_feedback_name("   "), "");
}

TEST(Feedback, NewIdsAreThirtySixHexDigits) {
    auto a = new_feedback_uid(), b = new_feedback_uid();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 36u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(feedback_uid_too_short("abc"));
    EXPECT_TRUE(feedback_uid_too_short(std::string(15, 'a')));
    EXPECT_FALSE(feedback_uid_too_short(std::string(16, 'a')));
}

TEST(UsagePingRequest, DailyIdChangesWithTheDay) {
    const std::string secret(64, 'a');
    const std::uint64_t day = 20000;
    EXPECT_EQ(usage_ping_id(secret, day), test::reference_ping_id(secret, day));
    EXPECT_EQ(usage_ping_id(secret, day + 1), test::reference_ping_id(secret, day + 1));
    EXPECT_NE(usage_ping_id(secret, day), usage_ping_id(secret, day + 1));
    EXPECT_EQ(usage_ping_id(secret, 0x0102030405060708ull),
              test::reference_ping_id(secret, 0x0102030405060708ull));
}

TEST(UsagePingRequest, DayNumbersAreWholeUtcDays) {
    EXPECT_EQ(day_number(-5), 0u);
    EXPECT_EQ(day_number(0), 0u);
    EXPECT_EQ(day_number(86399), 0u);
    EXPECT_EQ(day_number(86400), 1u);
    EXPECT_EQ(day_number(1'700'000'000), 19675u);
}

TEST(UsagePingRequest, VersionIsCleanedAndCut) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "none"},
        {"1.2.3", "1.2.3"},
        {"1.2 beta+7", "1.2beta7"},
        {"v1.2.3-rc.1_build/../x", "v1.2.3-rc.1build"}, // 16 kept characters
        {"0123456789abcdefXYZ", "0123456789abcdef"},
        {"\xd0\x96 1", "1"},
        {"+++", ""},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(clean_ping_version(in), out) << in;
}

TEST(UsagePingRequest, PathEncodesEveryValue) {
    EXPECT_EQ(usage_ping_path("00ff", "1.4.7", "windows", "1.0-b"),
              "/stats/api/ping?h=00ff&v=1.4.7&os=windows&vorna=1.0-b");
    EXPECT_EQ(usage_ping_path("a b", "1&2", "x=y", "#"),
              "/stats/api/ping?h=a%20b&v=1%262&os=x%3Dy&vorna=%23");
    auto secret = new_ping_secret();
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Answers, JsonReaderMessagesAndHost) {
    auto html = parse_answer_json("<!DOCTYPE html>");
    ASSERT_FALSE(html);
    EXPECT_NE(html.error().find("line 1 column 1"), std::string::npos) << html.error();
    EXPECT_FALSE(parse_answer_json(""));
    EXPECT_FALSE(parse_answer_json("{} {}"));
    EXPECT_FALSE(parse_answer_json(std::string(10000, '[') + std::string(10000, ']'))); // too deep, no crash
    EXPECT_EQ(*parse_answer_json(" {\"a\":1} \n"), (json{{"a", 1}}));

    EXPECT_EQ(*with_host(json(nullptr), "h"), (json{{"host", "h"}}));
    EXPECT_EQ(*with_host(json{{"host", "old"}, {"rooms", json::array()}}, "h"),
              (json{{"host", "h"}, {"rooms", json::array()}}));
    for (const json& other : {json::array(), json(7), json("x"), json(true)}) {
        auto got = with_host(other, "h");
        ASSERT_FALSE(got) << other.dump();
        EXPECT_EQ(got.error(), "unexpected answer from h: not a JSON object");
    }
}

} // namespace
} // namespace vorna
