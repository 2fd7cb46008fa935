#include "vorna/online/answers.hpp"

#include "vorna/json_reader.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace vorna {

namespace {

// The heap block a request of `bytes` takes (glibc: an 8-byte header, 16-byte steps, 32 at least).
constexpr std::uint64_t block(std::uint64_t bytes) {
    return std::max<std::uint64_t>(32, (bytes + 8 + 15) & ~std::uint64_t{15});
}
// A text's characters beyond the short-string buffer, which is inside the string itself.
constexpr std::uint64_t text_cost(std::size_t length) {
    return length > 15 ? block(length + 1) : 0;
}

constexpr std::uint64_t SLOT = sizeof(nlohmann::json);
constexpr std::uint64_t OBJECT = block(sizeof(nlohmann::json::object_t));
// A member: the tree node (four words of links and colour), its key and its value.
constexpr std::uint64_t MEMBER = block(4 * sizeof(void*) + sizeof(std::string) + sizeof(nlohmann::json));
constexpr std::uint64_t ARRAY = block(sizeof(nlohmann::json::array_t));
constexpr std::uint64_t STRING = block(sizeof(std::string));
// An array's length kept between the two readings (a vector that may have doubled).
constexpr std::uint64_t ARRAY_LENGTH = 3 * sizeof(std::size_t);

// The first reading: what the tree will cost, and the length of every array in document order.
struct Measure {
    JsonReader& in;
    std::uint64_t budget;
    std::uint64_t cost = 0;
    std::vector<std::size_t> lengths;

    bool add(std::uint64_t bytes) {
        cost += bytes;
        if (cost <= budget) return true;
        return in.fail_here("the answer would take more than " + std::to_string(budget) + " bytes of memory");
    }

    bool value() {
        switch (in.peek_byte()) {
        case '[': {
            const std::size_t at = lengths.size();
            lengths.push_back(0);
            if (!add(ARRAY + ARRAY_LENGTH)) return false;
            std::size_t n = 0;
            const bool read = in.read_list([&] {
                ++n;
                return add(SLOT) && value();
            });
            if (!read) return false;
            lengths[at] = n;
            return n == 0 || add(block(n * SLOT) - n * SLOT); // the storage's own header and rounding
        }
        case '{':
            return add(OBJECT) && in.read_map([&](std::string&& key) {
                return add(MEMBER + text_cost(key.size())) && value();
            });
        case '"': {
            std::string text;
            return in.read_string(text) && add(STRING + text_cost(text.size()));
        }
        default:
            return in.skip_value();
        }
    }
};

// The second reading: the tree, every array reserved at the length the first reading found.
struct Build {
    JsonReader& in;
    const std::vector<std::size_t>& lengths;
    std::size_t next = 0;

    bool value(nlohmann::json& out) {
        switch (in.peek_byte()) {
        case '[': {
            out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            items.reserve(next < lengths.size() ? lengths[next] : 0);
            ++next;
            return in.read_list([&] {
                items.emplace_back();
                return value(items.back());
            });
        }
        case '{': {
            out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            // A name given twice keeps its later value, as the reader does everywhere.
            return in.read_map([&](std::string&& key) { return value(members[std::move(key)]); });
        }
        default:
            return in.read_value(out);
        }
    }
};

} // namespace

std::uint64_t answer_memory_budget(std::size_t text_size) {
    return std::max<std::uint64_t>(ANSWER_MEMORY_FLOOR, ANSWER_MEMORY_FACTOR * text_size);
}

std::optional<std::uint64_t> json_tree_cost(std::string_view text) {
    JsonReader in(text);
    Measure m{in, std::numeric_limits<std::uint64_t>::max()};
    if (!m.value() || !in.finish()) return std::nullopt;
    return m.cost;
}

Result<nlohmann::json> parse_answer_json(std::string_view body) {
    std::vector<std::size_t> lengths;
    {
        JsonReader in(body);
        Measure m{in, answer_memory_budget(body.size())};
        if (!m.value() || !in.finish()) return fail(in.error());
        lengths = std::move(m.lengths);
    }
    JsonReader in(body);
    Build b{in, lengths};
    nlohmann::json value;
    if (!b.value(value) || !in.finish()) return fail(in.error());
    return value;
}

Result<nlohmann::json> read_answer_json(const ServiceAnswer& answer) {
    if (!answer.body_error.empty()) return fail(answer.body_error);
    return parse_answer_json(answer.body);
}

nlohmann::json answer_json_or_null(const ServiceAnswer& answer) {
    auto parsed = read_answer_json(answer);
    return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

Result<nlohmann::json> with_host(nlohmann::json answer, const std::string& host) {
    if (answer.is_null()) answer = nlohmann::json::object();
    if (!answer.is_object()) return fail("unexpected answer from " + host + ": not a JSON object");
    answer["host"] = host;
    return answer;
}

bool member_is_true(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace vorna
