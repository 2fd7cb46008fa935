// The command table and its argument rules, through the real dispatcher and the in-memory shell.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "commands.hpp"
#include "online/sign_in.hpp"
#include "memory_shell.hpp"
#include "scoped_env.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"

using json = nlohmann::json;

namespace vorna {
namespace {

// Builds a whole app for one test. The order of the members matters: home comes first so that the
// environment is set before the app is made, and handle comes last because it refers to the app,
// shell and pool. They are destroyed in reverse, so the folder outlives everything that may use
// it.
struct Fixture {
    // Commands that reach the network or the data folder only ever see loopback hosts and a
    // folder of this test's own.
    struct Home {
        // Declared before env, so the folder is removed only after env has been destroyed.
        TempDir dir;
        ScopedEnv env;
        Home() {
            // Installed before the app exists, so that it starts with the loopback hosts.
            install_builtins(loopback_builtins());
            env.set("HOME", dir.path().string());
            env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
            env.set("XDG_DATA_HOME", (dir.path() / "data").string());
        }
    } home;
    MemoryShell shell;
    TaskPool pool;
    std::unique_ptr<App> app = make_app(StartupState{});
    AppHandle handle{*app, shell, pool};

    // Calls a command as the page does and waits for its one answer.
    Result<json> call(const std::string& name, json args = json::object()) {
        // A promise cannot be copied, so the callback shares it through a pointer; that also keeps
        // it alive when the answer comes from a pool thread.
        auto done = std::make_shared<std::promise<Result<json>>>();
        auto answer = done->get_future();
        handle_invoke(handle, name, std::move(args), Responder([done](Result<json> r) { done->set_value(std::move(r)); }));
        // Blocks until the answer arrives, whether the command ran at once or as a task. A second
        // answer would make set_value throw.
        return answer.get();
    }
};

// A new command has to change the 42 here, and a new task also the 16 and the list of names below.
// Since that list holds sixteen names and the count is sixteen, every other command is shown not
// to be a task.
TEST(CommandTable, HasTheFortyTwoNamesWithSixteenTasks) {
    const auto& table = command_table();
    EXPECT_EQ(table.size(), 42u);
    std::set<std::string_view> names;
    size_t tasks = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        if (c.runs == RunsOn::Task) ++tasks;
        // Compares addresses, not names: the lookup must return this very entry, so a second entry
        // with the same name would fail.
        EXPECT_EQ(find_command(c.name), &c);
        EXPECT_GE(c.name.size(), 4u);
        EXPECT_LE(c.name.size(), 16u);
    }
    EXPECT_EQ(names.size(), 42u);
    EXPECT_EQ(tasks, 16u);
    for (auto t : {"refresh", "pick_game_dir", "fb_send", "fb_thread", "send_logs", "events_get", "mm_live",
                   "rooms_live", "relic_probe", "game_net_check", "net_check", "c_login", "c_login_local", "c_api",
                   "launcher_check", "launcher_install"})
        EXPECT_EQ(find_command(t)->runs, RunsOn::Task) << t;
}

TEST(CommandDispatch, UnknownNamesAreRejectedByTheShell) {
    Fixture f;
    // Near misses of a real name: other letter case, a space on either side, an empty name and a
    // name cut short by one letter. Nothing is trimmed or completed, and the error repeats the
    // name as it was given.
    for (std::string name : {"Get_Status", "GET_STATUS", "get_status ", " get_status", "nope", "", "get_statu"}) {
        auto r = f.call(name);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), "Command " + name + " not found");
    }
}

TEST(CommandDispatch, UnknownNameIsNotHandledAndLeftUnanswered) {
    Fixture f;
    bool answered = false;
    Responder reply([&](Result<json>) { answered = true; });
    // Goes to the dispatcher directly, below handle_invoke. False means the command was not
    // handled, and the responder is left open so that the caller can give the refusal.
    EXPECT_FALSE(dispatch_command(f.handle, "Play", json::object(), reply));
    EXPECT_FALSE(reply.answered());
    // Shows that the responder still works after the failed dispatch.
    reply.refuse("done");
    EXPECT_TRUE(answered);
}

struct ArgCase {
    const char* command;
    // In the JSON lists below, braces around pairs that start with a string make an object and
    // other braces an array: {"a", "b"} is a sequence, {{"a", "b"}} a map.
    json args;
    // The whole message is compared, so its wording is part of what these tests fix.
    const char* refusal; // nullptr: the arguments are accepted
};

// GoogleTest finds this through the namespace of ArgCase and prints the command and its arguments
// for a failing case instead of raw bytes.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.command << " " << c.args.dump(); }

class ArgRules : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgRules, TakeArgs) {
    const auto& c = GetParam();
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    // Checks the arguments only; the command's body does not run, so cases can name commands that
    // would reach the network.
    auto taken = take_args(*spec, c.args);
    if (c.refusal) {
        // Ends the case here if the arguments were accepted, since there would be no error text to
        // read on the next line.
        ASSERT_FALSE(taken.has_value()) << c.args.dump();
        EXPECT_EQ(taken.error(), c.refusal);
    } else {
        EXPECT_TRUE(taken.has_value()) << (taken ? "" : taken.error());
    }
}

// No value is converted: "7" is not a number, 0 is not a boolean, and -1 or 1.5 is not an unsigned
// id, while 18446744073709551615, the largest one, is accepted. Unknown keys such as "extra" are
// ignored. Null counts as absent for the optional componentsOnly but is refused for repair; the
// value of set_setting may be null yet must be present. Elements inside lists and maps are checked
// too. Arguments that are no object, as with switch_to, are treated as having no keys.
INSTANTIATE_TEST_SUITE_P(
    Commands, ArgRules,
    ::testing::Values(
        ArgCase{"room_join", {{"id", -1}, {"name", "x"}},
                "invalid args `id` for command `room_join`: invalid type: integer `-1`, expected u64"},
        ArgCase{"room_join", {{"id", 1.5}, {"name", "x"}},
                "invalid args `id` for command `room_join`: invalid type: floating point `1.5`, expected u64"},
        ArgCase{"room_join", {{"id", "7"}, {"name", "x"}},
                "invalid args `id` for command `room_join`: invalid type: string \"7\", expected u64"},
        ArgCase{"room_join", {{"name", "x"}},
                "invalid args `id` for command `room_join`: command room_join missing required key id"},
        ArgCase{"room_join", {{"id", 7}}, "invalid args `name` for command `room_join`: command room_join missing "
                                          "required key name"},
        ArgCase{"room_join", {{"id", 18446744073709551615ull}, {"name", "x"}}, nullptr},
        ArgCase{"start_update", {{"repair", false}}, nullptr},
        ArgCase{"start_update", {{"repair", false}, {"componentsOnly", nullptr}}, nullptr},
        ArgCase{"start_update", {{"repair", true}, {"componentsOnly", true}}, nullptr},
        ArgCase{"start_update", {{"repair", false}, {"componentsOnly", "yes"}},
                "invalid args `componentsOnly` for command `start_update`: invalid type: string \"yes\", expected a "
                "boolean"},
        ArgCase{"start_update", {{"repair", nullptr}},
                "invalid args `repair` for command `start_update`: invalid type: null, expected a boolean"},
        ArgCase{"start_update", {{"repair", 0}},
                "invalid args `repair` for command `start_update`: invalid type: integer `0`, expected a boolean"},
        ArgCase{"set_setting", {{"key", "lang"}, {"value", nullptr}}, nullptr},
        ArgCase{"set_setting", {{"key", "lang"}},
                "invalid args `value` for command `set_setting`: command set_setting missing required key value"},
        ArgCase{"set_setting", {{"value", 1}},
                "invalid args `key` for command `set_setting`: command set_setting missing required key key"},
        ArgCase{"set_tray_labels", {{"open", "A"}, {"quit", "B"}, {"extra", {1, 2}}}, nullptr},
        ArgCase{"set_tray_labels", {{"open", true}, {"quit", "B"}},
                "invalid args `open` for command `set_tray_labels`: invalid type: boolean `true`, expected a string"},
        ArgCase{"set_component", {{"id", "x"}, {"on", "true"}},
                "invalid args `on` for command `set_component`: invalid type: string \"true\", expected a boolean"},
        ArgCase{"hotkeys_save", {{"changes", {{"a:b", "F1"}}}, {"grid", true}}, nullptr},
        ArgCase{"hotkeys_save", {{"changes", {{"a:b", 1}}}, {"grid", true}},
                "invalid args `changes` for command `hotkeys_save`: invalid type: integer `1`, expected a string"},
        ArgCase{"hotkeys_save", {{"changes", json::array()}, {"grid", true}},
                "invalid args `changes` for command `hotkeys_save`: invalid type: sequence, expected a map"},
        ArgCase{"fb_send", {{"text", "hi"}, {"images", {"a", "b"}}}, nullptr},
        ArgCase{"fb_send", {{"text", "hi"}, {"images", {"a", 2}}},
                "invalid args `images` for command `fb_send`: invalid type: integer `2`, expected a string"},
        ArgCase{"fb_send", {{"text", "hi"}, {"images", {{"a", "b"}}}},
                "invalid args `images` for command `fb_send`: invalid type: map, expected a sequence"},
        ArgCase{"c_api", {{"path", "/x"}}, nullptr},
        ArgCase{"c_api", {{"path", "/x"}, {"body", nullptr}}, nullptr},
        ArgCase{"c_api", {{"path", "/x"}, {"body", {{"a", 1}}}}, nullptr},
        ArgCase{"get_status", json(nullptr), nullptr},
        ArgCase{"switch_to", json::array({"x"}),
                "invalid args `id` for command `switch_to`: command switch_to missing required key id"}));

// The readers depend on the kind of the argument: the optional ones return an empty value both for
// a missing key and for null, so a command body need not tell the two apart.
TEST(CommandArgs, OptionalKindsCountNullAsAbsent) {
    auto taken = take_args(*find_command("start_update"), {{"repair", true}, {"componentsOnly", nullptr}});
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->flag("repair"));
    EXPECT_FALSE(taken->optional_flag("componentsOnly").has_value());
    auto api = take_args(*find_command("c_api"), {{"path", "/p"}, {"body", nullptr}});
    ASSERT_TRUE(api);
    EXPECT_EQ(api->text("path"), "/p");
    EXPECT_FALSE(api->optional_value("body").has_value());
    auto join = take_args(*find_command("room_join"), {{"id", 42}, {"name", "n"}});
    ASSERT_TRUE(join);
    EXPECT_EQ(join->count("id"), 42u);
}

TEST(CommandDispatch, MainCommandAnswersAtOnce) {
    Fixture f;
    // "ignored" is not an argument of this command and must not cause a refusal; the umlaut checks
    // that text arrives unchanged.
    auto r = f.call("set_tray_labels", {{"open", "Öffnen"}, {"quit", "Beenden"}, {"ignored", true}});
    ASSERT_TRUE(r) << r.error();
    // Null is the answer of a command that succeeded and has nothing to return.
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(f.shell.tray_labels(), std::make_pair(std::string("Öffnen"), std::string("Beenden")));
}

TEST(CommandDispatch, ArgumentRefusalStopsTheBody) {
    Fixture f;
    auto r = f.call("set_tray_labels", {{"open", "A"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid args `quit` for command `set_tray_labels`: command set_tray_labels missing required key quit");
    // "open" was valid, but the missing "quit" stops the command before its body, so the shell
    // still has its first label. A half-applied change would show here.
    EXPECT_EQ(f.shell.tray_labels().first, "Open Vorna Launcher");
}

TEST(CommandDispatch, TaskRefusalArrivesFromThePool) {
    Fixture f;
    // c_api runs as a task, yet its refusal comes back through the same single answer as that of a
    // command run at once.
    auto r = f.call("c_api", {{"path", 1}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("c_api"), std::string::npos);
    auto bad = f.call("c_api", {{"body", 1}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `path` for command `c_api`: command c_api missing required key path");
}

TEST(CommandDispatch, CancelUpdateRaisesTheRunningFlag) {
    Fixture f;
    EXPECT_TRUE(f.call("cancel_update").has_value()); // nothing running: still null
    // Shared between the app and the test: the update side holds it to learn of the cancel, and
    // the test reads it afterwards.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    f.app->update_cancel.set(flag);
    auto r = f.call("cancel_update");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    // The command only raises the flag; it is already set when the answer arrives.
    EXPECT_TRUE(flag->load());
}

// Every command is called with no arguments at all, so those with required ones answer with a
// refusal and the others run. All go through one app, one after another.
TEST(CommandDispatch, EveryCommandAnswersExactlyOnce) {
    Fixture f;
    // The browser sign-in would otherwise poll the (closed) service for five minutes.
    SignInEnv quick;
    // One poll with no waiting: the sign-in gives up at once and still has to answer.
    quick.poll = std::chrono::milliseconds(0);
    quick.polls = 1;
    quick.sleep = [](std::chrono::milliseconds) {};
    // No Steam account and a fixed machine id, so the result does not depend on the computer the
    // test runs on.
    quick.steam_user = [] { return std::optional<SteamAccount>(); };
    quick.machine_id = [] { return std::optional<std::string>("0123456789abcdef0123456789abcdef"); };
    set_sign_in_env_for_tests(quick);
    // The sign-in settings are global; this puts the defaults back on every way out of the test,
    // so later tests do not inherit the quick ones.
    struct Restore {
        ~Restore() { set_sign_in_env_for_tests(SignInEnv{}); }
    } restore;
    for (const auto& c : command_table()) {
        std::atomic<int> answers{0};
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        handle_invoke(f.handle, std::string(c.name), json::object(), Responder([&answers, done](Result<json>) {
                          ++answers;
                          // Set after the count goes up, so the count already includes this answer
                          // when the waiting test wakes.
                          done->set_value();
                      }));
        fut.get();
        EXPECT_EQ(answers.load(), 1) << c.name;
    }
}

// Copies of a responder share one answer: the value 1 given through the copy wins, and the later
// refusal through the original is ignored.
TEST(Responder, FirstAnswerWinsAndADroppedChannelStillAnswers) {
    std::vector<Result<json>> got;
    {
        Responder r([&](Result<json> v) { got.push_back(std::move(v)); });
        Responder copy = r;
        copy.value(1);
        r.refuse("late");
    }
    // Read after both copies are gone, so it also shows that destroying an answered responder adds
    // nothing.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0], json(1));
    got.clear();
    { Responder r([&](Result<json> v) { got.push_back(std::move(v)); }); }
    ASSERT_EQ(got.size(), 1u);
    // A responder destroyed without an answer gives an error by itself, so a caller waiting for it
    // does not wait forever.
    EXPECT_FALSE(got[0].has_value());
}

} // namespace
} // namespace vorna
