#pragma once
// The page's command table: 42 names, each with its arguments (key and kind, in the order they are
// taken), whether it runs at once on the main thread or as a task on the pool, and its body.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "shell.hpp"
#include "vorna/result.hpp"

namespace vorna {

enum class ArgKind { Text, Flag, OptionalFlag, AnyValue, OptionalValue, Count, TextList, TextMap };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

enum class RunsOn { Main, Task };

// The arguments a command took, by key. Optional kinds are absent when the key was absent or null.
class CommandArgs {
public:
    const std::string& text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> optional_flag(std::string_view key) const;
    const nlohmann::json& value(std::string_view key) const;                       // any value
    std::optional<nlohmann::json> optional_value(std::string_view key) const;      // optional value
    std::uint64_t count(std::string_view key) const;
    std::vector<std::string> text_list(std::string_view key) const;
    std::map<std::string, std::string> text_map(std::string_view key) const;

    std::map<std::string, nlohmann::json, std::less<>> taken;
};

using CommandBody = Result<nlohmann::json> (*)(AppHandle&, const CommandArgs&);

struct CommandSpec {
    std::string_view name;
    RunsOn runs;
    std::vector<ArgSpec> args;
    CommandBody body;
};

// The 42 commands, in the table's order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name); // exact, letter case included

// Takes the command's arguments out of the page's arguments object by the argument rules; keys the
// command does not read are ignored. The refusal is the "invalid args" text.
Result<CommandArgs> take_args(const CommandSpec& spec, const nlohmann::json& args);

// The reason text for a value of the wrong kind ("invalid type: ..., expected ...").
std::string type_mismatch(const nlohmann::json& found, std::string_view expected);

// The one command handler: false for a name not in the table (the request is left unanswered and the
// caller rejects it with `command_not_found`); true otherwise, the answer going through `reply` now
// (main-thread commands) or when the task ends.
bool dispatch_command(AppHandle& handle, const std::string& name, nlohmann::json args, Responder reply);

std::string command_not_found(std::string_view name);

// Dispatches and, for an unknown name, answers the shell's own rejection.
void handle_invoke(AppHandle& handle, const std::string& name, nlohmann::json args, Responder reply);

} // namespace vorna
