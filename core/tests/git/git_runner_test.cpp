#include "git/git_runner.h"

#include "base/json_write.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorval::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// A stand-in git: reports the version written in its folder's "version"
// file, logs each call, and otherwise acts by its first argument or prints
// its arguments and the configuration variables it was given.
constexpr std::string_view kStandInGit = R"(#!/bin/sh
dir=$(dirname "$0")
if [ "$1" = "--version" ]; then
    if [ -e "$dir/slow-version" ]; then sleep 5; fi
    cat "$dir/version"; exit 0
fi
printf '%s\n' "$*" >> "$dir/calls"
case "$1" in
    sleep) sleep "$2"; exit 0 ;;
    drip) i=0; while [ $i -lt "$2" ]; do echo tick >&2; sleep 0.1; i=$((i+1)); done; exit 0 ;;
    pid) echo $$ > "$dir/pid"; exec sleep 30 ;;
    refuse) printf '%s\n' "$2" >&2; exit "$3" ;;
    say) printf '%s\n' "$2"; printf '%s\n' "$2" >&2; exit 0 ;;
esac
for a in "$@"; do printf 'arg:%s\n' "$a"; done
env | grep -E '^GIT_(CONFIG_(COUNT|KEY_|VALUE_)|TERMINAL_PROMPT)' | sort | sed 's/^/env:/'
)";

void write_file(fs::path const& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

using test::read_text;

Lines lines_of(std::string_view text)
{
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto const end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

class GitRunnerTest : public ::testing::Test {
protected:
    // Git never reads or writes the user's configuration here.
    void use_private_configuration(GitContext& context) const
    {
        fs::create_directories(m_temp / "home");
        context.child_env.emplace_back("HOME", (m_temp / "home").string());
        context.child_env.emplace_back("GIT_CONFIG_GLOBAL", global_config().string());
        context.child_env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
        context.child_env.emplace_back("GIT_CONFIG_COUNT", std::nullopt);
    }

    // A context whose git is the stand-in, reporting `version`.
    std::unique_ptr<GitContext> stand_in_context(std::string_view version)
    {
        fs::create_directories(bin());
        write_file(bin() / "git", kStandInGit);
        fs::permissions(bin() / "git", fs::perms::owner_all);
        write_file(bin() / "version", std::string(version) + "\n");
        fs::remove(bin() / "calls");
        auto context = std::make_unique<GitContext>();
        use_private_configuration(*context);
        context->child_env.emplace_back("PATH", bin().string() + ":/usr/bin:/bin");
        return context;
    }

    std::unique_ptr<GitContext> real_git_context()
    {
        auto context = std::make_unique<GitContext>();
        use_private_configuration(*context);
        return context;
    }

    Lines calls() const { return lines_of(read_text(bin() / "calls")); }
    fs::path bin() const { return m_temp / "bin"; }
    fs::path global_config() const { return m_temp / "gitconfig"; }
    fs::path const& folder() const { return m_temp.path(); }

    test::TempFolder m_temp { "quorval-git" };
};

TEST_F(GitRunnerTest, ConfigurationTravelsByEnvironmentFromGit231AndAsArgumentsBefore)
{
    Args const commit = { "-c", "user.name=A", "-c", "user.email=b", "commit", "-m", "x" };
    struct Case {
        char const* name;
        std::string_view version;
        std::optional<std::string> inherited_count;
        std::vector<std::pair<std::string, std::string>> request_env;
        Lines want;
    };
    Case const cases[] = {
        { "2.30 puts the pairs on the command line", "git version 2.30.2", std::nullopt, {},
            { "arg:-c", "arg:user.name=A", "arg:-c", "arg:user.email=b", "arg:commit", "arg:-m", "arg:x",
                "env:GIT_TERMINAL_PROMPT=0" } },
        { "an unreadable version counts as old", "hub version 2.45.0", std::nullopt, {},
            { "arg:-c", "arg:user.name=A", "arg:-c", "arg:user.email=b", "arg:commit", "arg:-m", "arg:x",
                "env:GIT_TERMINAL_PROMPT=0" } },
        { "2.37 numbers them from 0", "git version 2.37.1", std::nullopt, {},
            { "arg:commit", "arg:-m", "arg:x", "env:GIT_CONFIG_COUNT=2", "env:GIT_CONFIG_KEY_0=user.name",
                "env:GIT_CONFIG_KEY_1=user.email", "env:GIT_CONFIG_VALUE_0=A", "env:GIT_CONFIG_VALUE_1=b",
                "env:GIT_TERMINAL_PROMPT=0" } },
        { "after two inherited pairs", "git version 2.45.1.windows.1", "2", {},
            { "arg:commit", "arg:-m", "arg:x", "env:GIT_CONFIG_COUNT=4", "env:GIT_CONFIG_KEY_2=user.name",
                "env:GIT_CONFIG_KEY_3=user.email", "env:GIT_CONFIG_VALUE_2=A", "env:GIT_CONFIG_VALUE_3=b",
                "env:GIT_TERMINAL_PROMPT=0" } },
        { "an inherited count that is no number", "git version 3.0", "two", {},
            { "arg:commit", "arg:-m", "arg:x", "env:GIT_CONFIG_COUNT=2", "env:GIT_CONFIG_KEY_0=user.name",
                "env:GIT_CONFIG_KEY_1=user.email", "env:GIT_CONFIG_VALUE_0=A", "env:GIT_CONFIG_VALUE_1=b",
                "env:GIT_TERMINAL_PROMPT=0" } },
        { "a caller cannot turn prompting back on", "git version 2.30.2", std::nullopt,
            { { "GIT_TERMINAL_PROMPT", "1" } },
            { "arg:-c", "arg:user.name=A", "arg:-c", "arg:user.email=b", "arg:commit", "arg:-m", "arg:x",
                "env:GIT_TERMINAL_PROMPT=0" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = stand_in_context(c.version);
        if (c.inherited_count)
            context->child_env.emplace_back("GIT_CONFIG_COUNT", *c.inherited_count);
        GitSpawnRequest request;
        request.cwd = folder();
        request.args = commit;
        request.env = c.request_env;
        request.time_limit = 10s;
        auto const ran = spawn_git(*context, request);
        ASSERT_TRUE(ran) << git_run_error_text(ran.error());
        EXPECT_EQ(lines_of(ran->out), c.want);
    }
}

TEST_F(GitRunnerTest, CredentialsNeverReachTheCommandLineOfAnOldGit)
{
    std::string const basic = "http.https://host.example/.extraHeader=Authorization: Basic dTp0";
    struct Case {
        char const* name;
        std::string_view version;
        Args args;
        bool signed_in;
        std::optional<std::string> refusal; // nullopt: git runs, printing `want`.
        Lines want;
    };
    Case const cases[] = {
        { "a lifted credential header", "git version 2.30.2", { "-c", basic, "clone", "u" }, false,
            "This needs git 2.31 or later to pass credentials safely; found git 2.30.", {} },
        { "the account's bearer for a push", "git version 2.30.2", { "push" }, true,
            "This needs git 2.31 or later to pass credentials safely; found git 2.30.", {} },
        { "an unreadable version", "git", { "fetch" }, true,
            "This needs git 2.31 or later to pass credentials safely; the installed git did not report a version "
            "this application can read.",
            {} },
        { "a local command of a signed-in user", "git version 2.30.2", { "status" }, true, std::nullopt,
            { "arg:status", "env:GIT_TERMINAL_PROMPT=0" } },
        { "the environment route carries bearer and relay", "git version 2.45.0", { "push", "origin" }, true,
            std::nullopt,
            { "arg:push", "arg:origin", "env:GIT_CONFIG_COUNT=3",
                "env:GIT_CONFIG_KEY_0=http.https://site.example.extraHeader",
                "env:GIT_CONFIG_KEY_1=url.http://127.0.0.1:4555/.pushInsteadOf",
                "env:GIT_CONFIG_KEY_2=http.http://127.0.0.1:4555/.extraHeader",
                "env:GIT_CONFIG_VALUE_0=Authorization: Bearer tok", "env:GIT_CONFIG_VALUE_1=https://site.example/",
                "env:GIT_CONFIG_VALUE_2=X-Quorval-Relay: rtok", "env:GIT_TERMINAL_PROMPT=0" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = stand_in_context(c.version);
        if (c.signed_in)
            context->sessions.sign_in("tok", "https://site.example");
        context->relay.publish({ "http://127.0.0.1:4555", "rtok" });
        // Raw output: the stand-in prints the relay's address, which run_git
        // would show as the site's.
        auto const ran = run_git_raw(*context, folder(), c.args, std::nullopt, {}, 10s);
        if (c.refusal) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error(), *c.refusal);
            EXPECT_FALSE(fs::exists(bin() / "calls")) << "git was started";
            continue;
        }
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(lines_of(ran->out), c.want);
    }
}

TEST_F(GitRunnerTest, AProbeThatRanOutOfTimeIsAskedAgainAnAnswerIsKept)
{
    auto context = stand_in_context("git version 2.45.0");
    context->probe_limit = 300ms;
    write_file(bin() / "slow-version", "");
    EXPECT_FALSE(git_supports_config_env(*context));
    auto const refused = run_git_raw(*context, folder(),
        { "-c", "http.https://h/.extraHeader=Authorization: Basic eDp5", "ls-remote", "u" }, std::nullopt, {}, 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "This needs git 2.31 or later to pass credentials safely; git did not say in time which version it is.");
    fs::remove(bin() / "slow-version");
    EXPECT_TRUE(git_supports_config_env(*context));
    // Kept for the run: a git replaced meanwhile is not asked again.
    write_file(bin() / "version", "git version 2.30.2\n");
    EXPECT_TRUE(git_supports_config_env(*context));
}

TEST_F(GitRunnerTest, RealGitTakesLiftedConfigurationInputAndExitCodes)
{
    auto context = real_git_context();
    // The pair reaches git without being one of its arguments.
    auto const lifted = run_git(*context, folder(), { "-c", "quorval.probe=a=b", "config", "--get", "quorval.probe" },
        std::nullopt, 10s);
    ASSERT_TRUE(lifted) << lifted.error();
    EXPECT_EQ(lifted->out, "a=b\n");
    EXPECT_EQ(lifted->exit_code, 0);

    // A failing command is an answer, not an error.
    auto const missing = run_git(*context, folder(), { "config", "--get", "quorval.nosuch" }, std::nullopt, 10s);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->exit_code, 1);

    struct InputCase {
        std::string input;
        std::string want;
    };
    InputCase const inputs[] = {
        { "", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n" }, // Input closed at once: the empty blob.
        { "hello\n", "ce013625030ba8dba906f756967f9e9ca394464a\n" },
    };
    for (auto const& c : inputs) {
        SCOPED_TRACE(c.input);
        auto const hashed = run_git_raw(*context, folder(), { "hash-object", "--stdin" }, c.input, {}, 10s);
        ASSERT_TRUE(hashed) << hashed.error();
        EXPECT_EQ(hashed->out, c.want);
    }
}

TEST_F(GitRunnerTest, ARepositorysFsmonitorCommandNeverRuns)
{
    auto const repo = folder() / "repo";
    auto const marker = folder() / "fsmonitor-ran";
    auto const hook = folder() / "fsmonitor.sh";
    write_file(hook, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
    auto context = real_git_context();
    fs::create_directories(repo);
    for (Args const& setup : { Args { "init", "-q" }, Args { "config", "core.fsmonitor", hook.string() } }) {
        auto const ran = run_git(*context, repo, setup, std::nullopt, 10s);
        ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error());
    }
    write_file(repo / "a.md", "a\n");

    struct Case {
        char const* name;
        Args args;
        std::optional<std::string> inherited_parameters;
    };
    Case const cases[] = {
        { "status", { "status", "--porcelain" }, std::nullopt },
        { "add", { "add", "-A" }, std::nullopt },
        { "diff of the index", { "diff", "--cached", "--stat" }, std::nullopt },
        { "with lifted pairs", { "-c", "user.name=A", "status", "--porcelain" }, std::nullopt },
        { "with pairs this process inherited", { "status", "--porcelain" }, "'quorval.kept=yes'" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker);
        auto const run_context = real_git_context();
        if (c.inherited_parameters)
            run_context->child_env.emplace_back("GIT_CONFIG_PARAMETERS", *c.inherited_parameters);
        auto const ran = run_git(*run_context, repo, c.args, std::nullopt, 10s);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->exit_code, 0) << ran->err;
        EXPECT_FALSE(fs::exists(marker)) << "the repository's fsmonitor command ran";
        if (c.inherited_parameters) {
            auto const kept = run_git(*run_context, repo, { "config", "--get", "quorval.kept" }, std::nullopt, 10s);
            ASSERT_TRUE(kept) << kept.error();
            EXPECT_EQ(kept->out, "yes\n");
        }
    }
}

TEST_F(GitRunnerTest, OnlyTheKnownTransportsReachARemote)
{
    auto const repo = folder() / "repo";
    auto const marker = folder() / "helper-ran";
    std::string const helper = "ext::sh -c touch% " + marker.string();
    auto context = real_git_context();
    fs::create_directories(repo);
    // A repository that lets the ext:: helper run, as one cloned from a
    // hostile host could.
    for (Args const& setup : { Args { "init", "-q" }, Args { "config", "protocol.allow", "always" },
             Args { "remote", "add", "hostile", helper } }) {
        auto const ran = run_git(*context, repo, setup, std::nullopt, 10s);
        ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->err : ran.error());
    }

    struct Case {
        char const* name;
        Args args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string_view transport;
    };
    Case const cases[] = {
        { "a remote of the repository", { "fetch", "hostile" }, {}, "ext" },
        { "allowed by a lifted pair", { "-c", "protocol.ext.allow=always", "ls-remote", helper }, {}, "ext" },
        { "allowed by the caller's environment", { "ls-remote", helper }, { { "GIT_ALLOW_PROTOCOL", "ext" } },
            "ext" },
        // Reads the null device as the remote's answer and would wait forever.
        { "descriptors", { "ls-remote", "fd::0" }, {}, "fd" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker);
        auto const ran = run_git_raw(*context, repo, c.args, std::nullopt, c.env, 5s);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_NE(ran->exit_code, 0);
        EXPECT_NE(ran->err.find("transport '" + std::string(c.transport) + "' not allowed"), std::string::npos)
            << ran->err;
        EXPECT_FALSE(fs::exists(marker)) << "the remote helper ran";
    }
}

TEST_F(GitRunnerTest, RunGitNamesTheSiteWhereGitPrintedTheRelayRawOutputStaysExact)
{
    auto context = stand_in_context("git version 2.45.0");
    context->sessions.sign_in("tok", "https://site.example/");
    context->relay.publish({ "http://127.0.0.1:4555", "rtok" });
    Args const say = { "say", "To http://127.0.0.1:4555/git/me/r.git" };
    auto const ran = run_git(*context, folder(), say, std::nullopt, 10s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "To https://site.example/git/me/r.git\n");
    EXPECT_EQ(ran->err, "To https://site.example/git/me/r.git\n");
    auto const raw = run_git_raw(*context, folder(), say, std::nullopt, {}, 10s);
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->out, "To http://127.0.0.1:4555/git/me/r.git\n");
}

TEST(FormatGitDuration, MinutesFrom120SecondsSecondsFromOneElseMilliseconds)
{
    struct Case {
        std::chrono::milliseconds duration;
        std::string_view want;
    };
    Case const cases[] = {
        { 150s, "2 min" }, { 120s, "2 min" }, { 119s, "119 s" }, { 90s, "90 s" }, { 305s, "5 min" },
        { 14400s, "240 min" }, { 1s, "1 s" }, { 1999ms, "1 s" }, { 999ms, "999 ms" }, { 500ms, "500 ms" },
        { 0ms, "0 ms" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(format_git_duration(c.duration), c.want);
    }
}

TEST_F(GitRunnerTest, LimitsOnTimeAndSilenceKillGitOutputOnEitherPipeIsProgress)
{
    struct Case {
        char const* name;
        Args args;
        std::optional<std::chrono::milliseconds> stall_limit;
        std::chrono::milliseconds time_limit;
        std::optional<std::string> error; // nullopt: git runs to its end.
    };
    Case const cases[] = {
        { "time limit", { "sleep", "5" }, std::nullopt, 500ms, "git timed out after 500 ms" },
        { "silence", { "sleep", "5" }, 300ms, 10s, "git stalled: no progress for 300 ms" },
        { "the time limit wins over a longer silence limit", { "sleep", "5" }, 2s, 400ms,
            "git timed out after 400 ms" },
        { "writing to standard error only", { "drip", "12" }, 500ms, 10s, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = stand_in_context("git version 2.45.0");
        auto const started = std::chrono::steady_clock::now();
        auto const ran = run_git(*context, folder(), c.args, c.stall_limit, c.time_limit);
        if (c.error) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error(), *c.error);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "git was not killed";
        } else {
            ASSERT_TRUE(ran) << ran.error();
            EXPECT_EQ(ran->exit_code, 0);
        }
    }
}

TEST_F(GitRunnerTest, AnAbandonedInvocationKillsGit)
{
    auto context = stand_in_context("git version 2.45.0");
    rt::CancellationToken cancel;
    std::optional<std::expected<GitOutput, std::string>> result;
    std::thread caller([&] { result = run_git(*context, folder(), { "pid" }, std::nullopt, 60s, cancel); });
    auto const pid_file = bin() / "pid";
    for (int i = 0; i < 500 && (!fs::exists(pid_file) || read_text(pid_file).empty()); ++i)
        std::this_thread::sleep_for(10ms);
    cancel.cancel();
    caller.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "git was stopped before it finished");
    pid_t const pid = std::stoi(read_text(pid_file));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(GitRunnerTest, PanelRunsNeverFail)
{
    struct Case {
        char const* name;
        bool git_installed;
        std::string cwd; // Empty: the test's folder.
        Args args;
        GitExecResult want;
    };
    Case const cases[] = {
        { "git's own answer", true, "", { "refuse", "fatal: no", "3" }, { "", "fatal: no\n", 3, false } },
        { "time limit", true, "", { "sleep", "5" }, { "", "[git timed out after 300 ms]", -1, false } },
        { "missing folder", true, "/nonexistent/quorval/repo", { "status" },
            { "", "cwd does not exist: /nonexistent/quorval/repo", -1, false } },
        { "git not installed", false, "", { "status" }, { "", "No such file or directory", -1, true } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = stand_in_context("git version 2.45.0");
        if (!c.git_installed)
            context->child_env.emplace_back("PATH", (folder() / "empty").string());
        auto const cwd = c.cwd.empty() ? folder().string() : c.cwd;
        auto const got = trust_repo_directory(*context, cwd, c.args, std::nullopt, 300ms);
        EXPECT_EQ(got.out, c.want.out);
        EXPECT_EQ(got.err, c.want.err);
        EXPECT_EQ(got.exit_code, c.want.exit_code);
        EXPECT_EQ(got.git_missing, c.want.git_missing);
    }
    EXPECT_EQ(json::to_compact(git_exec_result_to_json({ "o\n", "e", -1, true })),
        R"({"stdout":"o\n","stderr":"e","exitCode":-1,"gitMissing":true,"needsTrust":false,"untrustedFolder":null})");
}

TEST_F(GitRunnerTest, ADubiousOwnershipRefusalIsRetriedOnlyForAFolderTheCallerLetsBeTrusted)
{
    auto const mine = folder().string();
    fs::create_directories(folder() / "locked");
    fs::permissions(folder() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto const refusal = [](std::string const& where) {
        return "fatal: detected dubious ownership in repository at '" + where + "'";
    };
    std::string const shouted = "FATAL: DETECTED DUBIOUS OWNERSHIP IN REPOSITORY AT '" + mine + "'";
    std::string const unquoted = "fatal: detected dubious ownership in repository";
    MayTrustFolder const anything = [](std::string const&) { return true; };
    MayTrustFolder const nothing = [](std::string const&) { return false; };
    struct Case {
        char const* name;
        Args args;
        MayTrustFolder may_trust;
        std::size_t want_runs;
        std::optional<std::string> want_untrusted;
    };
    Case const cases[] = {
        // The stand-in refuses again, so the retry's refusal is the answer.
        { "trusted folder is retried once", { "refuse", refusal(mine), "128" }, anything, 2, mine },
        { "any letter case", { "refuse", shouted, "128" }, anything, 2, mine },
        { "caller refuses the folder", { "refuse", refusal(mine), "128" }, nothing, 1, mine },
        { "no caller decision", { "refuse", refusal(mine), "128" }, MayTrustFolder {}, 1, mine },
        { "folder this user cannot write", { "refuse", refusal((folder() / "locked").string()), "128" }, anything,
            1, (folder() / "locked").string() },
        { "folder that does not exist", { "refuse", refusal("D:/shared/repo"), "128" }, anything, 1,
            "D:/shared/repo" },
        { "already trusted by the arguments", { "-c", "safe.directory=" + mine, "refuse", refusal(mine), "128" },
            anything, 1, mine },
        { "no quotes", { "refuse", unquoted, "128" }, anything, 1, std::nullopt },
        { "success never looks at the error text", { "refuse", refusal(mine), "0" }, anything, 1, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Permission bits do not bind root.
        if (c.name == std::string_view("folder this user cannot write") && ::geteuid() == 0)
            continue;
        auto context = stand_in_context("git version 2.45.0");
        auto const got = trust_repo_directory(*context, mine, c.args, std::nullopt, 10s, c.may_trust);
        EXPECT_EQ(calls().size(), c.want_runs);
        EXPECT_EQ(got.untrusted_folder, c.want_untrusted);
        // Nothing is ever written to the user's configuration.
        EXPECT_FALSE(fs::exists(global_config()));
    }
    EXPECT_EQ(json::to_compact(git_exec_result_to_json({ "", "e", 128, false, "/r" })),
        R"({"stdout":"","stderr":"e","exitCode":128,"gitMissing":false,"needsTrust":true,"untrustedFolder":"/r"})");
}

// How a refusal names a user without a name in the system's user list.
static std::string words_for_owner(uid_t owner)
{
    if (auto const* entry = ::getpwuid(owner); entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    return "uid " + std::to_string(owner);
}

TEST_F(GitRunnerTest, ARepositoryAnotherUserOwnsIsNeverTrustedAndTheRefusalNamesItsOwner)
{
    // Permission bits do not bind root, so only root can make the case real.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    uid_t const other = 12345;
    MayTrustFolder const anything = [](std::string const&) { return true; };
    struct Case {
        char const* name;
        bool folder_theirs;
        bool git_theirs;
        bool git_is_link; // ".git" is a link of theirs to a folder of ours.
    };
    constexpr Case cases[] = {
        { "both mine", false, false, false },
        { "work tree of another user", true, false, false },
        { ".git of another user", false, true, false },
        { "both another user's", true, true, false },
        { ".git a link another user made", false, true, true },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const repo = folder() / ("case" + std::to_string(n++));
        fs::create_directories(repo);
        if (c.git_is_link) {
            fs::create_directories(folder() / "elsewhere.git");
            fs::create_directory_symlink(folder() / "elsewhere.git", repo / ".git");
        } else {
            fs::create_directories(repo / ".git");
        }
        if (c.git_theirs)
            ASSERT_EQ(::lchown((repo / ".git").c_str(), other, other), 0);
        if (c.folder_theirs)
            ASSERT_EQ(::lchown(repo.c_str(), other, other), 0);
        auto context = stand_in_context("git version 2.45.0");
        auto const refusal = "fatal: detected dubious ownership in repository at '" + repo.string() + "'";
        auto const got = trust_repo_directory(*context, repo.string(), { "refuse", refusal, "128" }, std::nullopt,
            10s, anything);
        auto const runs = calls();
        bool const mine = !c.folder_theirs && !c.git_theirs;
        EXPECT_EQ(runs.size(), mine ? 2u : 1u);
        EXPECT_EQ(got.untrusted_folder, repo.string());
        if (mine)
            continue;
        for (auto const& run : runs)
            EXPECT_EQ(run.find("safe.directory"), std::string::npos) << run;
        EXPECT_EQ(got.err, "git refused \"" + repo.string() + "\": it is owned by " + words_for_owner(other)
                + " and not by you, so its hooks and settings are not run.");
    }
}

TEST_F(GitRunnerTest, RealGitWorksInARefusedRepositoryForOneRunWithoutChangingTheConfiguration)
{
    auto context = real_git_context();
    auto const repo = folder() / "repo";
    fs::create_directories(repo);
    auto const init = run_git(*context, repo, { "init", "-q" }, std::nullopt, 10s);
    ASSERT_TRUE(init && init->exit_code == 0);
    // git's own switch for its tests: the repository counts as another user's.
    context->child_env.emplace_back("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1");

    auto const refused = trust_repo_directory(*context, repo.string(), { "status", "--porcelain" }, std::nullopt, 10s);
    ASSERT_NE(refused.exit_code, 0);
    EXPECT_EQ(refused.untrusted_folder, repo.string());

    MayTrustFolder const only_repo = [&](std::string const& folder) { return folder == repo.string(); };
    auto const trusted = trust_repo_directory(*context, repo.string(), { "status", "--porcelain" }, std::nullopt, 10s,
        only_repo);
    EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
    EXPECT_EQ(trusted.untrusted_folder, std::nullopt);
    auto const entries = run_git(*context, repo, { "config", "--global", "--get-all", "safe.directory" }, std::nullopt, 10s);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->out, "");
}

} // namespace
} // namespace quorval::git
