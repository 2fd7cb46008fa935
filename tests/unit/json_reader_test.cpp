// The record reading rules: error texts with their positions, both record forms, nesting limit,
// number forms and the document's surroundings.
#include "vorna/catalogue.hpp"
#include "vorna/json_reader.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace vorna;

namespace {

// The name doubles as the suffix of the generated test's name, so it must be unique and made of
// letters, digits and underscores only.
struct ErrorCase {
    const char* name;
    std::string document;
    std::string error;
};

// GoogleTest prints a parameter through this operator when it lists or fails a case. The name is
// enough, and it keeps control characters and broken UTF-8 from the documents out of the output.
// The operator has to stay in the namespace of ErrorCase to be found.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
    return os << c.name;
}

// TEST_P needs a fixture class derived from TestWithParam even when there is nothing to set up.
class CatalogueErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CatalogueErrorTest, GivesExactText) {
    auto result = read_launcher_config(GetParam().document);
    // The error may be asked for only when there is no value, so a document that is read by
    // mistake has to end the test here.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().error);
}

// 16 positional fields: every one at a value that is its default.
const std::string SIXTEEN = "0,null,null,[],null,[],null,[],null,[],[],[],{},{},null,[]";

// Columns count bytes from 1. A wrong scalar is reported at its last byte: in {"schema":null} the
// null covers columns 11 to 14, giving 14. A wrong list or object is reported just before its
// opening bracket, so {"schema":[1]} gives 10, the colon. A repeated key is reported at its
// closing quote. Surplus text is reported at its first byte: SIXTEEN is 58 bytes long, so after
// "[" and "," the seventeenth element stands at column 61.
INSTANTIATE_TEST_SUITE_P(
    Rules, CatalogueErrorTest,
    ::testing::Values(
        // Rule 1: the document and what surrounds it.
        ErrorCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"only_whitespace", " \n\t ", "EOF while parsing a value at line 2 column 2"},
        ErrorCase{"byte_order_mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        ErrorCase{"trailing_text", "{}x", "trailing characters at line 1 column 3"},
        ErrorCase{"second_value", "{} {}", "trailing characters at line 1 column 4"},
        ErrorCase{"string_document", "\"x\"",
                  "invalid type: string \"x\", expected struct LauncherConfig at line 1 column 3"},
        ErrorCase{"number_document", "5",
                  "invalid type: integer `5`, expected struct LauncherConfig at line 1 column 1"},
        ErrorCase{"true_document", "true",
                  "invalid type: boolean `true`, expected struct LauncherConfig at line 1 column 4"},
        ErrorCase{"false_document", "false",
                  "invalid type: boolean `false`, expected struct LauncherConfig at line 1 column 5"},
        ErrorCase{"null_document", "null",
                  "invalid type: null, expected struct LauncherConfig at line 1 column 4"},
        // Rule 3: repeated keys, also with equal values, also a null optional record.
        ErrorCase{"duplicate_schema", "{\"schema\":1,\"schema\":1}",
                  "duplicate field `schema` at line 1 column 20"},
        ErrorCase{"duplicate_after_space", "{\"schema\" :1, \"schema\" :2}",
                  "duplicate field `schema` at line 1 column 23"},
        ErrorCase{"duplicate_null_optional", "{\"news_more\":null,\"news_more\":{}}",
                  "duplicate field `news_more` at line 1 column 29"},
        ErrorCase{"duplicate_nested", "{\"components\":[{\"default\":true,\"default\":true}]}",
                  "duplicate field `default` at line 1 column 40"},
        ErrorCase{"duplicate_launch_windows", "{\"launch\":{\"windows\":{},\n\"windows\":{}}}",
                  "duplicate field `windows` at line 2 column 9"},
        ErrorCase{"malformed_extra_key", "{\"x\":[1,}", "expected value at line 1 column 9"},
        // Rule 4: positional arrays.
        ErrorCase{"seventeen_elements", "[" + SIXTEEN + ",1]", "trailing characters at line 1 column 61"},
        ErrorCase{"sixteen_and_comma", "[" + SIXTEEN + ",]", "trailing comma at line 1 column 61"},
        ErrorCase{"component_of_twelve",
                  "{\"components\":[[\"a\",\"b\",\"c\",\"d\",true,true,\"c\",\"i\",[],[],[],1]]}",
                  "trailing characters at line 1 column 60"},
        ErrorCase{"launch_cmd_of_four", "{\"launch\":[[\"p\",[],null,1]]}",
                  "trailing characters at line 1 column 25"},
        ErrorCase{"null_in_position", "[null]", "invalid type: null, expected u32 at line 1 column 5"},
        // Rule 6: u32.
        ErrorCase{"u32_too_large", "{\"schema\":4294967296}",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        ErrorCase{"u32_negative", "{\"schema\":-1}",
                  "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        ErrorCase{"u32_float", "{\"schema\":1.0}",
                  "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
        ErrorCase{"u32_exponent", "{\"schema\":1e2}",
                  "invalid type: floating point `100.0`, expected u32 at line 1 column 13"},
        ErrorCase{"u32_minus_zero", "{\"schema\":-0}",
                  "invalid type: floating point `-0.0`, expected u32 at line 1 column 12"},
        ErrorCase{"u32_string", "{\"schema\":\"5\"}",
                  "invalid type: string \"5\", expected u32 at line 1 column 13"},
        ErrorCase{"u32_null", "{\"schema\":null}", "invalid type: null, expected u32 at line 1 column 14"},
        ErrorCase{"u32_sequence", "{\"schema\":[1]}",
                  "invalid type: sequence, expected u32 at line 1 column 10"},
        ErrorCase{"u32_map", "{\"schema\":{}}", "invalid type: map, expected u32 at line 1 column 10"},
        ErrorCase{"u32_beyond_64_bits", "{\"schema\":123456789012345678901234}",
                  "invalid type: floating point `1.2345678901234569e23`, expected u32 at line 1 column 34"},
        ErrorCase{"steam_appid_negative", "{\"game\":{\"steam_appid\":-5}}",
                  "invalid value: integer `-5`, expected u32 at line 1 column 25"},
        // Rule 6: other types.
        ErrorCase{"list_null", "{\"components\":null}",
                  "invalid type: null, expected a sequence at line 1 column 18"},
        ErrorCase{"list_object", "{\"mirrors\":{}}",
                  "invalid type: map, expected a sequence at line 1 column 11"},
        ErrorCase{"list_element_null", "{\"mirrors\":[null]}",
                  "invalid type: null, expected a string at line 1 column 16"},
        ErrorCase{"conflicts_null", "{\"components\":[{\"conflicts\":null}]}",
                  "invalid type: null, expected a sequence at line 1 column 32"},
        ErrorCase{"bool_string", "{\"components\":[{\"default\":\"true\"}]}",
                  "invalid type: string \"true\", expected a boolean at line 1 column 32"},
        ErrorCase{"bool_number", "{\"components\":[{\"default\":1}]}",
                  "invalid type: integer `1`, expected a boolean at line 1 column 27"},
        ErrorCase{"bool_null", "{\"channels\":[{\"archive\":null}]}",
                  "invalid type: null, expected a boolean at line 1 column 28"},
        ErrorCase{"text_field_null", "{\"channels\":[{\"id\":null}]}",
                  "invalid type: null, expected a string at line 1 column 23"},
        ErrorCase{"record_null", "{\"game\":null}",
                  "invalid type: null, expected struct GameInfo at line 1 column 12"},
        ErrorCase{"record_string", "{\"components\":[\"x\"]}",
                  "invalid type: string \"x\", expected struct Component at line 1 column 18"},
        ErrorCase{"launch_null", "{\"launch\":null}",
                  "invalid type: null, expected struct Launch at line 1 column 14"},
        ErrorCase{"platform_null", "{\"launch\":{\"linux\":null}}",
                  "invalid type: null, expected struct LaunchCmd at line 1 column 23"},
        ErrorCase{"channel_number", "{\"channels\":[1]}",
                  "invalid type: integer `1`, expected struct Channel at line 1 column 14"},
        ErrorCase{"option_bool", "{\"components\":[{\"options\":[true]}]}",
                  "invalid type: boolean `true`, expected struct ComponentOption at line 1 column 31"},
        ErrorCase{"choice_number", "{\"components\":[{\"options\":[{\"choices\":[7]}]}]}",
                  "invalid type: integer `7`, expected struct OptionChoice at line 1 column 40"},
        ErrorCase{"link_number", "{\"links\":[2]}",
                  "invalid type: integer `2`, expected struct Link at line 1 column 11"},
        ErrorCase{"news_more_false", "{\"news_more\":false}",
                  "invalid type: boolean `false`, expected struct Link at line 1 column 18"},
        ErrorCase{"announcement_string", "{\"announcements\":[\"a\"]}",
                  "invalid type: string \"a\", expected struct Announcement at line 1 column 21"},
        ErrorCase{"news_item_list", "{\"news\":[[[]]]}",
                  "invalid type: sequence, expected a string at line 1 column 10"},
        ErrorCase{"launcher_update_number", "{\"launcher_update\":3}",
                  "invalid type: integer `3`, expected struct LauncherUpdate at line 1 column 20"},
        ErrorCase{"urls_array", "{\"launcher_update\":{\"urls\":[]}}",
                  "invalid type: sequence, expected a map at line 1 column 27"},
        ErrorCase{"urls_value_number", "{\"launcher_update\":{\"urls\":{\"a\":1}}}",
                  "invalid type: integer `1`, expected a string at line 1 column 33"},
        ErrorCase{"events_object", "{\"events\":{}}",
                  "invalid type: map, expected a sequence at line 1 column 10"},
        ErrorCase{"string_escapes_in_found", "{\"schema\":\"a\\\"\\\\\\tb\\u0001\"}",
                  "invalid type: string \"a\\\"\\\\\\tb\\u{1}\", expected u32 at line 1 column 26"},
        // Text: the untagged failure, positioned where its record ends.
        ErrorCase{"text_number", "{\"title\":5}",
                  "data did not match any variant of untagged enum Text at line 1 column 11"},
        ErrorCase{"text_number_then_more", "{\"title\":5, \"x\":1}",
                  "data did not match any variant of untagged enum Text at line 1 column 10"},
        ErrorCase{"text_array", "{\"title\":[\"a\"]}",
                  "data did not match any variant of untagged enum Text at line 1 column 15"},
        ErrorCase{"text_bool", "{\"subtitle\":true}",
                  "data did not match any variant of untagged enum Text at line 1 column 17"},
        ErrorCase{"text_member_number", "{\"title\":{\"en\":\"a\",\"de\":5}}",
                  "data did not match any variant of untagged enum Text at line 1 column 27"},
        ErrorCase{"text_member_number_repeated", "{\"title\":{\"en\":5,\"en\":\"a\"}}",
                  "data did not match any variant of untagged enum Text at line 1 column 27"},
        ErrorCase{"text_positional", "[0, 5]",
                  "data did not match any variant of untagged enum Text at line 1 column 6"},
        ErrorCase{"text_positional_more", "[0, 5, null]",
                  "data did not match any variant of untagged enum Text at line 1 column 7"},
        ErrorCase{"text_in_channel", "{\"channels\":[{\"name\":1}],\"x\":0}",
                  "data did not match any variant of untagged enum Text at line 1 column 23"},
        ErrorCase{"text_syntax_error", "{\"title\":{\"en\" \"a\"}}", "expected `:` at line 1 column 16"},
        // Syntax.
        ErrorCase{"trailing_comma_object", "{\"schema\":1,}", "trailing comma at line 1 column 13"},
        ErrorCase{"trailing_comma_list", "{\"mirrors\":[\"a\",]}", "trailing comma at line 1 column 17"},
        ErrorCase{"missing_comma", "{\"schema\":1 \"a\":2}", "expected `,` or `}` at line 1 column 13"},
        ErrorCase{"missing_list_comma", "{\"mirrors\":[\"a\" \"b\"]}",
                  "expected `,` or `]` at line 1 column 17"},
        ErrorCase{"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        ErrorCase{"unclosed_object", "{\"schema\":1", "EOF while parsing an object at line 1 column 11"},
        ErrorCase{"unclosed_list", "{\"mirrors\":[\"a\"", "EOF while parsing a list at line 1 column 15"},
        ErrorCase{"unclosed_string", "{\"x\":\"a", "EOF while parsing a string at line 1 column 7"},
        ErrorCase{"bad_escape", "{\"x\":\"\\x\"}", "invalid escape at line 1 column 8"},
        ErrorCase{"bad_hex_escape", "{\"x\":\"\\u12g4\"}", "invalid escape at line 1 column 11"},
        ErrorCase{"lone_low_surrogate", "{\"x\":\"\\udc00\"}",
                  "lone leading surrogate in hex escape at line 1 column 12"},
        ErrorCase{"lone_high_surrogate", "{\"x\":\"\\ud800\"}",
                  "unexpected end of hex escape at line 1 column 13"},
        ErrorCase{"control_character", "{\"x\":\"a\tb\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        ErrorCase{"invalid_utf8", "{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
        ErrorCase{"leading_zero", "{\"x\":01}", "invalid number at line 1 column 7"},
        ErrorCase{"bare_point", "{\"x\":1.}", "invalid number at line 1 column 8"},
        ErrorCase{"bare_minus", "{\"x\":-}", "invalid number at line 1 column 7"},
        ErrorCase{"bare_exponent", "{\"x\":1e}", "invalid number at line 1 column 8"},
        ErrorCase{"number_out_of_range", "{\"x\":1e400}", "number out of range at line 1 column 10"},
        ErrorCase{"bad_literal", "{\"x\":nul}", "expected ident at line 1 column 9"},
        ErrorCase{"not_a_value", "{\"x\":@}", "expected value at line 1 column 6"},
        ErrorCase{"missing_colon", "{\"x\" 1}", "expected `:` at line 1 column 6"},
        ErrorCase{"line_counting", "{\n  \"schema\": 1,\n  \"schema\": 2\n}",
                  "duplicate field `schema` at line 3 column 10"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rule 7: 127 levels are read, the 128th fails wherever it is.
TEST(JsonReaderDepth, LimitCountsEveryLevel) {
    // Gives n opening brackets followed by n closing ones, so nested(2) is [[]] and adds two
    // levels.
    auto nested = [](int n) {
        return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
    };
    // The outer object is level 1.
    EXPECT_TRUE(read_launcher_config("{\"x\":" + nested(126) + "}").has_value());
    // The prefix {"x": takes five columns and the object is level 1, so the 127th bracket is level
    // 128 and stands at column 5 + 127 = 132.
    auto deep = read_launcher_config("{\"x\":" + nested(127) + "}");
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 132");
    // Inside free values (events: level 2 list, then its elements).
    const std::string head = "[0,null,null,[],null,[],null,[],[";
    EXPECT_TRUE(read_launcher_config(head + nested(125) + "]]").has_value());
    auto events = read_launcher_config(head + nested(126) + "]]");
    ASSERT_FALSE(events.has_value());
    EXPECT_NE(events.error().find("recursion limit exceeded at line 1 column "), std::string::npos);
    // A Text object counts too.
    auto text = read_launcher_config("{\"title\":{\"a\":" + nested(127) + "}}");
    // The record is level 1 and the title object level 2, so the brackets start at level 3 and the
    // limit is met before the 127th. The failure has to be the limit's own text, not the untagged
    // Text error that other bad titles give.
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().rfind("recursion limit exceeded", 0), 0u);
    // A free list read on its own.
    EXPECT_TRUE(read_json_list(nested(127)).has_value());
    // Without an outer object the first bracket is level 1 itself, so one bracket more fits here
    // than in the record above.
    EXPECT_FALSE(read_json_list(nested(128)).has_value());
}

// A reader that went down one call per bracket before checking the limit would run out of stack on
// a million of them. The brackets are also never closed, so the limit has to be reported before
// the end of the text is reached; otherwise the error would be an EOF one.
TEST(JsonReaderDepth, VeryDeepInputDoesNotOverflowTheStack) {
    std::string doc(1'000'000, '[');
    auto r = read_launcher_config("{\"x\":" + doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("recursion limit exceeded", 0), 0u);
}

// The found value of a floating point: the shortest text that reads back.
TEST(JsonReaderFormat, ShortestDouble) {
    struct Case {
        double value;
        const char* text;
    };
    // The list holds both sides of each switch of notation: 1e15 is written out in full but 1e16
    // takes an exponent, and 0.00001 is written out but 0.000001 becomes 1e-6. Whole values that
    // are written out keep ".0", so an error text still shows that a floating point was found
    // where an integer was expected.
    for (const auto& c :
         {Case{1.0, "1.0"}, Case{-0.0, "-0.0"}, Case{0.0, "0.0"}, Case{1.5, "1.5"}, Case{100.0, "100.0"},
          Case{0.1, "0.1"}, Case{0.001, "0.001"}, Case{1.5e-7, "1.5e-7"}, Case{1e300, "1e300"},
          Case{1e16, "1e16"}, Case{1e15, "1000000000000000.0"}, Case{123456.789, "123456.789"},
          Case{1.2345678901234569e23, "1.2345678901234569e23"}, Case{0.00001, "0.00001"},
          Case{0.000001, "1e-6"}, Case{0.0001, "0.0001"}, Case{-2.5, "-2.5"}, Case{5e-324, "5e-324"}}) {
        EXPECT_EQ(format_shortest_double(c.value), c.text) << c.text;
    }
}

TEST(JsonReaderFormat, QuotedStrings) {
    EXPECT_EQ(quote_for_error("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quote_for_error("\t\r\n"), "\"\\t\\r\\n\"");
    // The length is passed because a plain literal would end at its first zero byte. Zero has a
    // short form of its own, while other control characters without one are given in hex between
    // braces.
    EXPECT_EQ(quote_for_error(std::string("\0\x1f", 2)), "\"\\0\\u{1f}\"");
    // A slash and the bytes of a character outside ASCII pass through as they are; only quotes,
    // backslashes and control characters are changed here.
    EXPECT_EQ(quote_for_error("/ \xD0\x96"), "\"/ \xD0\x96\"");
}

// Free values: numbers keep their kind, later members win, escapes are resolved.
TEST(JsonReaderValues, FreeValues) {
    auto list = read_json_list(
        " [1, -2, -0, 1.5, 18446744073709551615, 18446744073709551616, \"\\u00e9\\ud83d\\ude00\","
        " {\"a\":1,\"a\":2}, null, true] \n");
    ASSERT_TRUE(list.has_value()) << list.error();
    // The elements are read by index below, so a list of another length has to stop the test here.
    ASSERT_EQ(list->size(), 10u);
    EXPECT_TRUE((*list)[0].is_number_unsigned());
    EXPECT_TRUE((*list)[1].is_number_integer());
    EXPECT_EQ((*list)[1].get<long long>(), -2);
    // An integer cannot hold the sign of -0, so it is kept as a floating point. The next line asks
    // for the sign bit because -0.0 and 0.0 compare equal.
    EXPECT_TRUE((*list)[2].is_number_float());
    EXPECT_TRUE(std::signbit((*list)[2].get<double>()));
    EXPECT_EQ((*list)[3].get<double>(), 1.5);
    // This is 2^64 - 1, the largest value an unsigned 64-bit integer holds. The element after it
    // is larger by one and therefore becomes a floating point instead of wrapping to zero.
    EXPECT_EQ((*list)[4].get<unsigned long long>(), 18446744073709551615ULL);
    EXPECT_TRUE((*list)[5].is_number_float());
    // The first escape is a single character of two UTF-8 bytes. The next two are a surrogate
    // pair, which has to be joined into one code point, U+1F600, and gives four bytes; encoding
    // each half by itself would give invalid UTF-8.
    EXPECT_EQ((*list)[6].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ((*list)[7]["a"], 2);
    EXPECT_TRUE((*list)[8].is_null());
    EXPECT_EQ((*list)[9], true);
}

TEST(JsonReaderValues, JsonListDocument) {
    // The wrong type is reported before its opening bracket is consumed, and nothing stands in
    // front of it, hence column 0.
    EXPECT_EQ(read_json_list("{}").error(), "invalid type: map, expected a sequence at line 1 column 0");
    // The space after the list is allowed, and the error points at the x in column 4.
    EXPECT_EQ(read_json_list("[] x").error(), "trailing characters at line 1 column 4");
    EXPECT_EQ(read_json_list("[1] [2]").error(), "trailing characters at line 1 column 5");
    EXPECT_TRUE(read_json_list("[]").value().empty());
}

// A number too small for a double is rounded to zero and keeps its sign, whereas one too large,
// such as 1e400, is an error. A zero mantissa stays zero whatever its exponent, so 0e99999 must
// not be taken for a number out of range.
TEST(JsonReaderValues, UnderflowReadsAsZero) {
    auto list = read_json_list("[1e-400, -1e-400, 0e99999]");
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_EQ((*list)[0].get<double>(), 0.0);
    EXPECT_TRUE(std::signbit((*list)[1].get<double>()));
    EXPECT_EQ((*list)[2].get<double>(), 0.0);
}

// Direct use of the reader by other record code.
TEST(JsonReaderApi, RecordAndPendingErrors) {
    static constexpr std::string_view KEYS[] = {"a", "b"};
    JsonReader in(R"({"b": 2, "x": [1, {"y": null}], "a": 1})");
    std::uint32_t a = 0, b = 0;
    // The callback gets the key's index in KEYS, not its place in the document: "b" comes first
    // here but arrives as 1. It has to consume the value that belongs to the key. The unknown "x"
    // is skipped by the reader, nested object included, without a call.
    ASSERT_TRUE(in.read_record("struct Pair", KEYS, [&](size_t i) { return in.read_u32(i == 0 ? a : b); }));
    // read_record stops at the closing brace; finish() checks that nothing but whitespace follows.
    EXPECT_TRUE(in.finish());
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);

    JsonReader bad(R"({"a": 1 })");
    // The callback supplies only the text and the reader adds the position, so error() carries
    // both and message() the text alone.
    EXPECT_FALSE(bad.read_record("struct Pair", KEYS, [&](size_t) { return bad.fail_pending("custom"); }));
    EXPECT_EQ(bad.error(), "custom at line 1 column 6");
    EXPECT_EQ(bad.message(), "custom");
}

// Readers of the launcher's own files refuse a member name given twice in any object; by default a
// record checks only its known keys and a free value keeps the later member.
TEST(JsonReaderApi, RepeatedKeysRefusedWhenAsked) {
    static constexpr std::string_view KEYS[] = {"a"};
    // read_by_default is the result without refuse_repeated_keys(). The first document uses "y" in
    // several objects but only once in each, which has to pass in both modes.
    struct Case {
        const char* name;
        const char* document;
        bool read_by_default;
    } cases[] = {
        {"distinct keys everywhere", R"({"a": 1, "x": {"y": 1, "z": 2}, "w": [{"y": 1}, {"y": 2}]})", true},
        {"unknown key twice", R"({"x": 1, "a": 1, "x": 2})", true},
        {"key twice in a skipped object", R"({"a": 1, "x": {"y": 1, "y": 2}})", true},
        {"key twice deep in a skipped list", R"({"x": [[{"y": {"q": 1, "q": 1}}]], "a": 1})", true},
        {"known key twice", R"({"a": 1, "a": 2})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool refuse : {false, true}) {
            // Reading consumes the text, so each mode gets a reader of its own, and the mode is
            // set before the first read.
            JsonReader in(c.document);
            if (refuse) in.refuse_repeated_keys();
            std::uint32_t a = 0;
            const bool read =
                in.read_record("struct A", KEYS, [&](size_t) { return in.read_u32(a); }) && in.finish();
            // Any case not bearing this name is taken to hold a repeated key, so another case
            // without a repeat would have to be named here too. The string_view makes this a
            // comparison of text; two char pointers would be compared by address.
            const bool repeated = std::string_view(c.name) != "distinct keys everywhere";
            EXPECT_EQ(read, refuse ? !repeated : c.read_by_default) << refuse;
            if (!read) {
                // The text starts the same in both modes, whether the record's own check or the
                // stricter one found the repeat.
                EXPECT_TRUE(in.message().starts_with("duplicate field `")) << in.message();
            }
        }
    }
    // A free value: the later member by default, refused when asked.
    JsonReader lenient(R"({"k": 1, "k": 2})");
    nlohmann::json v;
    ASSERT_TRUE(lenient.read_value(v));
    EXPECT_EQ(v["k"], 2);
    JsonReader strict(R"({"k": 1, "k": 2})");
    strict.refuse_repeated_keys();
    // Nothing but the mode differs from the lenient reader above, which took the same text.
    EXPECT_FALSE(strict.read_value(v));
    EXPECT_EQ(strict.message(), "duplicate field `k`");
}

// A pass that only finds where values end takes JSON that no value can hold (a number past a double's
// range, a lone surrogate escape, in a value or a member name) and hands over its text as it stands;
// the readers that hold a value still refuse it, and what is not JSON fails as it does everywhere.
TEST(JsonReaderApi, AShapeOnlyPassTakesValuesThatCannotBeHeld) {
    static constexpr std::string_view KEYS[] = {"a", "b"};
    struct Case {
        const char* value;
        const char* held_error; // the free-value reader's
    } cases[] = {
        {"1e400", "number out of range"},
        {"-1e400", "number out of range"},
        {"-0.5e999999999999", "number out of range"},
        {R"("\ud800")", "unexpected end of hex escape"},
        {R"("\udc00x")", "lone leading surrogate in hex escape"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape"},
        {R"("\ud800\n")", "unexpected end of hex escape"},
        {R"("\ud83d\ude00 \udfff")", "lone leading surrogate in hex escape"},
        {R"([1, {"\ud800": [-1e400]}])", "unexpected end of hex escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string doc = std::string(R"({"x": )") + c.value + R"(, "\udfff": )" + c.value +
                                R"(, "a": )" + c.value + R"(, "b\u0041": 2, "b": 1})";
        // Both readers go through the same steps, so a different outcome can come only from
        // check_shape_only().
        auto read = [&](JsonReader& in, std::string_view& raw, std::uint32_t& b) {
            return in.read_record("struct Pair", KEYS, [&](size_t i) {
                return i == 0 ? in.read_raw(raw) : in.read_u32(b);
            }) && in.finish();
        };
        JsonReader in(doc);
        in.check_shape_only();
        std::string_view raw;
        std::uint32_t b = 0;
        ASSERT_TRUE(read(in, raw, b)) << in.error();
        // The raw text has its escapes unresolved and leaves out the space after the colon.
        EXPECT_EQ(raw, c.value);
        EXPECT_EQ(b, 1u);
        // A second reader given the raw text meets the error that the first pass let through, so
        // the refusal is only put off until somebody wants the value.
        JsonReader held(raw);
        nlohmann::json value;
        EXPECT_FALSE(held.read_value(value));
        EXPECT_EQ(held.message(), c.held_error);
        JsonReader strict(doc);
        EXPECT_FALSE(read(strict, raw, b));
        EXPECT_EQ(strict.message(), c.held_error);
    }
    // The readers that hold a value refuse it in such a pass too.
    JsonReader number("1e400");
    number.check_shape_only();
    std::uint64_t u = 0;
    EXPECT_FALSE(number.read_u64(u));
    // The number is read to its end before it is refused, so the column is its length.
    EXPECT_EQ(number.error(), "number out of range at line 1 column 5");
    JsonReader text(R"("\ud800")");
    text.check_shape_only();
    std::string s;
    EXPECT_FALSE(text.read_string(s));
    // The column is that of the closing quote, since only the byte after the escape shows that no
    // second half follows.
    EXPECT_EQ(text.error(), "unexpected end of hex escape at line 1 column 8");
    JsonReader free_value(R"([-1e400])");
    free_value.check_shape_only();
    nlohmann::json value;
    EXPECT_FALSE(free_value.read_value(value));
    // The opening bracket is column 1 and -1e400 covers columns 2 to 7.
    EXPECT_EQ(free_value.error(), "number out of range at line 1 column 7");
    JsonReader named(R"(1e400)");
    named.check_shape_only();
    // A number is the wrong type for a record, and the usual error would quote the value that was
    // found. This one cannot be held, so the range error is given instead.
    EXPECT_FALSE(named.read_record("struct Pair", KEYS, [](size_t) { return true; }));
    EXPECT_EQ(named.error(), "number out of range at line 1 column 5");

    // What is not JSON fails as the strict reader fails, at the same place; so does a value nested
    // past the limit, which guards the stack.
    const std::vector<std::string> refused = {R"("\ud800\u12g4")",
                                              R"("\x")",
                                              "\"\xff\"",
                                              "\"a\tb\"",
                                              R"("a)",
                                              "1e",
                                              "01",
                                              "[1,]",
                                              "nul",
                                              std::string(128, '[') + std::string(128, ']')};
    // In the first text the surrogate alone would be let through, but the bad hex digit after it
    // is not JSON. In the last one the object around the value makes the nesting deeper still than
    // its own 128 levels.
    for (const std::string& value : refused) {
        SCOPED_TRACE(value);
        const std::string doc = R"({"a": )" + value + "}";
        JsonReader shape(doc);
        shape.check_shape_only();
        JsonReader strict(doc);
        std::string_view raw;
        // Both readers use read_raw here, so the strict one shows that handing over raw text does
        // not by itself relax any of these checks.
        EXPECT_FALSE(shape.read_record("struct Pair", KEYS, [&](size_t) { return shape.read_raw(raw); }));
        EXPECT_FALSE(strict.read_record("struct Pair", KEYS, [&](size_t) { return strict.read_raw(raw); }));
        // error() includes the line and column, so this compares the place of the failure as well
        // as its text.
        EXPECT_EQ(shape.error(), strict.error());
    }
}

} // namespace
