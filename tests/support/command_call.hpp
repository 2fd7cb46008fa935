#pragma once
// Calls a command as the page does (through the dispatcher, tasks on the pool) and waits for its one
// answer.
#include "commands.hpp"

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace vorna::test {

inline Result<nlohmann::json> call_command(AppHandle& handle, const std::string& name,
                                           nlohmann::json args = nlohmann::json::object()) {
    auto done = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto answer = done->get_future();
    handle_invoke(handle, name, std::move(args),
                  Responder([done](Result<nlohmann::json> r) { done->set_value(std::move(r)); }));
    return answer.get();
}

} // namespace vorna::test
