#include "vorna/online/answers.hpp"

#include "vorna/json_reader.hpp"

namespace vorna {

Result<nlohmann::json> parse_answer_json(std::string_view body) {
    JsonReader in(body);
    nlohmann::json value;
    if (!in.read_value(value) || !in.finish()) return fail(in.error());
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
