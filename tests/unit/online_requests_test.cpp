// What the launcher sends to the online service, built without a network: the community call's name
// gate and body, values in addresses, the feedback message and name, the ping's id and version.
#include "ping_reference.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/online/requests.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes the program holds (its header comes with clang only).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__SANITIZE_THREAD__)
// ThreadSanitizer's own count rounds each block up to its size class: the bytes asked for are counted
// here through its allocation hooks instead.
#include <atomic>
// Returns nonzero when the pair of hooks was installed. heap_in_use() checks this before it trusts
// the count.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
namespace {
// Holds a running difference, not a true total: freeing a block that was allocated before the
// hooks were installed subtracts bytes never added. The unsigned value may then wrap, but
// subtracting two readings still gives the right growth. Relaxed order is enough because the
// counter guards no other data.
std::atomic<std::size_t> g_asked{0};
void count_malloc(const volatile void*, std::size_t size) {
    g_asked.fetch_add(size, std::memory_order_relaxed);
}
// The free hook gets a pointer and no size, so the size is asked of the runtime. It has to be in
// the same unit that count_malloc adds, the bytes asked for, or the count would drift with each
// allocate and free pair.
void count_free(const volatile void* p) {
    g_asked.fetch_sub(__sanitizer_get_allocated_size(p), std::memory_order_relaxed);
}
} // namespace
#endif

using json = nlohmann::json;

namespace vorna {
namespace {

// One call to the gate and what must come of it. When refusal is set, the test stops after
// checking the error text, so name, limit_ms and sent are mere fillers ("", 0 and none) in those
// rows.
struct GateCase {
    const char* path;
    std::optional<json> body;
    const char* refusal; // nullptr: accepted
    const char* name;
    int limit_ms;
    std::optional<json> sent; // the POST body as JSON; none = GET
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GateCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const GateCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class CommunityGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(CommunityGate, NamesBodiesAndLimits) {
    const auto& c = GetParam();
    OnlineLimits limits;
    // Two different limits, so that the expected 15 or 40 in a row shows which field was picked:
    // "say" takes community_say, the other accepted calls take community_api.
    limits.community_api = std::chrono::milliseconds(15);
    limits.community_say = std::chrono::milliseconds(40);
    auto req = build_community_api_request(c.path, c.body, "tok", limits);
    if (c.refusal) {
        // ASSERT rather than EXPECT: error() may be read only if the result holds no request.
        ASSERT_FALSE(req);
        EXPECT_EQ(req.error(), c.refusal);
        return;
    }
    ASSERT_TRUE(req) << req.error();
    // The path keeps its query while the name loses it: "say?x=1" is sent as it stands but is
    // named "say", and so gets the 40 ms limit.
    EXPECT_EQ(req->path, c.path);
    EXPECT_EQ(req->name, c.name);
    EXPECT_EQ(req->limit.count(), c.limit_ms);
    // Presence is compared first and ends the test on a mismatch, so the body is never
    // dereferenced when there is none.
    ASSERT_EQ(req->body.has_value(), c.sent.has_value());
    if (c.sent) {
        // Comparing parsed values ignores key order and spacing. The exact text is pinned by
        // BodyIsCompactWithKeysInByteOrder.
        EXPECT_EQ(json::parse(*req->body), *c.sent);
    }
}

// What is sent for an empty object, and also for a body that is neither an object nor null: the
// array [1,2] and the text "text" are dropped and just the token goes out.
const json TOKEN_ONLY = {{"token", "tok"}};

// The name is what stands before '?', and it must match exactly: "Say", "say " and "say/x" are all
// unknown calls. Rows with a known name can still be refused for their query, where a space, '#',
// a line break or a non-ASCII byte is not accepted. A token in the caller's body is overwritten,
// so "forged" becomes "tok".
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

// This plain test can share the name CommunityGate with the fixture because the parameterized rows
// are registered as "Service/CommunityGate". GoogleTest requires one fixture class per suite, and
// these are two suites.
TEST(CommunityGate, BodyIsCompactWithKeysInByteOrder) {
    // An empty token is still sent as "token":"" and not left out. The default limits are used
    // here, which fixes the default for "say" at 40 seconds.
    auto req = build_community_api_request("say", json{{"text", "hi"}, {"room", "all"}}, "", OnlineLimits{});
    ASSERT_TRUE(req);
    EXPECT_EQ(*req->body, R"({"room":"all","text":"hi","token":""})");
    EXPECT_EQ(req->limit, std::chrono::seconds(40));
}

TEST(PercentEncoding, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
    // '%' is itself encoded, so encoding a value twice changes it: a space becomes "%20" and then
    // "%2520". Values must be encoded exactly once.
    EXPECT_EQ(percent_encode("a b&c=d?e#f/g+h%"), "a%20b%26c%3Dd%3Fe%23f%2Fg%2Bh%25");
    // Works byte by byte, with two uppercase digits each: the two bytes of one letter give %C3%A9,
    // and a newline keeps its leading zero as %0A.
    EXPECT_EQ(percent_encode("\xc3\xa9\n"), "%C3%A9%0A");
    EXPECT_EQ(percent_encode(""), "");
}

TEST(Feedback, PostIsCompactWithKeysInByteOrder) {
    // The values are given by position, in the same order as the keys in the expected text. Most
    // are plain strings, so swapping two fields of the struct would still compile and send them
    // under the wrong keys.
    FeedbackPost p{{"data:image/png;base64,AA=="}, "1.4.7", "Nick", "windows", "hi \"there\"", "u1", ""};
    EXPECT_EQ(feedback_post_json(p),
              R"({"images":["data:image/png;base64,AA=="],"launcher":"1.4.7","name":"Nick",)"
              R"("os":"windows","text":"hi \"there\"","uid":"u1","vorna":""})");
}

struct OutcomeCase {
    json answer;
    const char* error; // nullptr: success
};

// Success needs the JSON boolean true; the number 1 and the text "true" do not count. Otherwise a
// textual "error" is passed on, even if "ok" is missing, and anything else becomes "rejected".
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
            // Success hands back the whole answer, so other members such as "id" stay available to
            // the caller.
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
    // Members already in the answer are kept, except that "uid" is replaced by the caller's own:
    // "other" becomes "u1".
    EXPECT_EQ(feedback_thread_answer(json{{"messages", json::array()}, {"uid", "other"}}, "h", "u1"),
              (json{{"img_base", "h/ladder/api/fb/img/"}, {"messages", json::array()}, {"uid", "u1"}}));
}

TEST(Feedback, NamesAreTrimmedAndCutToFortyEightScalarValues) {
    const std::string sixty(60, 'a');
    EXPECT_EQ(clean_feedback_name(sixty), std::string(48, 'a'));
    // Trimming covers Unicode spaces too: U+3000 at the end goes along with the ASCII space before
    // it.
    EXPECT_EQ(clean_feedback_name(" \t Nick \u3000"), "Nick");
    std::string cyrillic;
    for (int i = 0; i < 50; ++i)
        cyrillic += "\xd0\x96"; // two bytes each
    // The cut counts characters, not bytes: 50 letters of two bytes are 100 bytes, and the 48 that
    // are kept make 96. Cutting at 48 bytes would leave just 24 letters.
    EXPECT_EQ(clean_feedback_name(cyrillic).size(), 96u);
    EXPECT_EQ(clean_feedback_name("   "), "");
}

TEST(Feedback, NewIdsAreThirtySixHexDigits) {
    auto a = new_feedback_uid(), b = new_feedback_uid();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 36u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
    // The shortest accepted id has 16 characters: 15 is too short, 16 is not. New ids, at 36, are
    // well above that.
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
    // Day 20000 is 0x4E20 and fills just two bytes. Here all eight bytes differ, so a day cut to
    // 32 bits or fed in another byte order than the reference would show.
    EXPECT_EQ(usage_ping_id(secret, 0x0102030405060708ull),
              test::reference_ping_id(secret, 0x0102030405060708ull));
}

TEST(UsagePingRequest, DayNumbersAreWholeUtcDays) {
    // Times before the epoch are held at day 0; turned straight into an unsigned number they would
    // become a huge day.
    EXPECT_EQ(day_number(-5), 0u);
    EXPECT_EQ(day_number(0), 0u);
    EXPECT_EQ(day_number(86399), 0u);
    EXPECT_EQ(day_number(86400), 1u);
    // 19675 * 86400 is 1'699'920'000, which leaves 80'000 seconds, less than a day: the division
    // rounds down.
    EXPECT_EQ(day_number(1'700'000'000), 19675u);
}

TEST(UsagePingRequest, VersionIsCleanedAndCut) {
    // Letters, digits, '.' and '-' are kept, and the limit of 16 applies after the others are
    // dropped: "v1.2.3-rc.1" gives 11 and "build" 5, so the rest falls away. "none" stands for an
    // empty input only; "+++" is not empty and cleans to "".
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
    // Left as they are, '&' would start another parameter and '#' would end the query, so the
    // values would reach the service cut or split.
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
    // The text must hold exactly one value: a second one after it is an error, while white space
    // around it is fine, as the later " {\"a\":1} \n" shows.
    EXPECT_FALSE(parse_answer_json("{} {}"));
    EXPECT_FALSE(parse_answer_json(std::string(10000, '[') + std::string(10000, ']'))); // too deep, no crash
    EXPECT_EQ(*parse_answer_json(" {\"a\":1} \n"), (json{{"a", 1}}));

    // A null answer is treated as an empty object, and an existing "host" is replaced. Any other
    // kind of value is refused in the loop below, with the host named in the error.
    EXPECT_EQ(*with_host(json(nullptr), "h"), (json{{"host", "h"}}));
    EXPECT_EQ(*with_host(json{{"host", "old"}, {"rooms", json::array()}}, "h"),
              (json{{"host", "h"}, {"rooms", json::array()}}));
    for (const json& other : {json::array(), json(7), json("x"), json(true)}) {
        auto got = with_host(other, "h");
        ASSERT_FALSE(got) << other.dump();
        EXPECT_EQ(got.error(), "unexpected answer from h: not a JSON object");
    }
}

// Bytes the allocator holds for the process now (what was asked for, under the sanitizers).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__SANITIZE_THREAD__)
    // The static installs the hooks once, on the first call. That call is the "before" reading, so
    // the hooks are in place when the first tree is built.
    static const bool counting = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;
    return counting ? g_asked.load() : 0;
#else
    // uordblks leaves out blocks that malloc maps on their own, which large arrays can be, so
    // hblkhd is added.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Puts commas between items but not after the last: n = 3 with "{}" gives [{},{},{}], and n = 0
// gives just open and close.
std::string repeated(std::string_view open, std::string_view item, std::size_t n, std::string_view close) {
    std::string out(open);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += item;
    }
    return out += close;
}

TEST(Answers, TheTreesCostIsKnownBeforeItIsBuilt) {
    // The estimate against what building the tree really takes from the allocator.
    const std::string message =
        R"({"avatar":"https://avatars.test/abcdef0123456789.jpg","id":100123,"name":"PlayerName7",)"
        R"("room":"all","steam":"76561198000001234","text":"anyone up for a 2v2 tonight?","ts":1700000000})";
    const std::pair<const char*, std::string> shapes[] = {
        {"empty objects", repeated("[", "{}", 20'000, "]")},
        {"empty arrays", repeated("[", "[]", 20'000, "]")},
        {"empty texts", repeated("[", "\"\"", 20'000, "]")},
        {"numbers", repeated("[", "12345", 20'000, "]")},
        {"long texts", repeated("[", "\"" + std::string(100, 'x') + "\"", 2'000, "]")},
        {"chat messages", repeated(R"({"msgs":[)", message, 2'000, "]}")},
        {"many keys", "{" +
                          [] {
                              // Every key is different, so each adds an entry of its own to the
                              // object.
                              std::string k;
                              for (int i = 0; i < 5'000; ++i)
                                  k += (i ? "," : "") +
                                       ("\"key-number-" + std::to_string(i) + "\":" + std::to_string(i));
                              return k;
                          }() +
                          "}"},
        {"nested", std::string(100, '[') + "1" + std::string(100, ']')},
    };
    for (const auto& [what, text] : shapes) {
        SCOPED_TRACE(what);
        const auto estimate = json_tree_cost(text);
        ASSERT_TRUE(estimate);
        // Nothing else may allocate between the two readings, and the tree must still be alive at
        // the second, or the difference would not be the tree's size.
        const std::size_t before = heap_in_use();
        auto tree = parse_answer_json(text);
        const std::size_t built = heap_in_use() - before;
        ASSERT_TRUE(tree) << tree.error();
        // An estimate below the real cost would let a tree through that exceeds the budget.
        EXPECT_GE(*estimate, built);
        // The extra 4096 bytes matter for small trees such as "nested", which is just 201 bytes of
        // text.
        EXPECT_LE(*estimate, 2 * built + 4096); // close enough to bound what it is meant to bound
    }
}

TEST(Answers, AnAnswerWhoseTreeWouldCostTooMuchIsRefused) {
    EXPECT_EQ(answer_memory_budget(0), ANSWER_MEMORY_FLOOR);
    // Five times the text here: 4 MiB gives 20 MiB. For 1 MiB that would be 5 MiB, which is under
    // the floor, so the floor applies.
    EXPECT_EQ(answer_memory_budget(4u << 20), 20u << 20);
    EXPECT_EQ(answer_memory_budget(1u << 20), ANSWER_MEMORY_FLOOR);

    // Three bytes of text, eighty of tree each: refused where the budget runs out, nothing built.
    const std::string tiny = repeated("[", "{}", 1'500'000, "]");
    auto refused = parse_answer_json(tiny);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the answer would take more than " +
                                            std::to_string(answer_memory_budget(tiny.size())) +
                                            " bytes of memory at line 1 column "))
        << refused.error();

    // Messages of short texts cost about ten times their text: still within the floor at sizes far
    // past what the service sends (a page of chat history is a few dozen kilobytes).
    std::string msgs = R"({"msgs":[)";
    for (int i = 0; i < 20'000; ++i)
        msgs +=
            (i ? "," : "") +
            json{{"id", i}, {"name", "Player"}, {"room", "all"}, {"text", "hello there, who plays?"}}.dump();
    msgs += "]}";
    ASSERT_GT(msgs.size(), 1u << 20);
    // More than eight times the text is above the fivefold share, so it is the floor that lets
    // this answer through. Lowering ANSWER_MEMORY_FLOOR could make the read below fail.
    EXPECT_GT(*json_tree_cost(msgs), 8 * msgs.size());
    auto read = parse_answer_json(msgs);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["msgs"].size(), 20'000u);

    // The two readings agree on every array, and a name given twice keeps its later value.
    EXPECT_EQ(*parse_answer_json(R"([1,[2,[]],{"a":[4,[5]],"b":[],"a":[6,7,[8,9]]},[[10]]])"),
              json::parse(R"([1,[2,[]],{"a":[6,7,[8,9]],"b":[]},[[10]]])"));
}

} // namespace
} // namespace vorna
