// The cost of running an agent program and reading its output lines, each
// beside the least any program could do with the same program. Every pair
// runs alternately, A first in one round and B first in the next, after a
// warm-up; each prints the median and range of its per-round ratios.
//
// 1. Start-up. A program that prints one line at once (echo, and a one-line
//    sh script) is run R times two ways:
//      agent  spawn_agent_cli (the program looked up by name on the search
//             path, the run's environment, three pipes, its own process
//             group, the reading thread), then next_agent_line until the
//             first line;
//      bare   posix_spawn of the same file with its standard output on a
//             pipe, read by hand until the first "\n".
//    The figures are the time from the call to the first line.
//
// 2. Throughput. A generated file of N lines of Claude Code's stream-JSON
//    output (assistant messages with text and usage, as "claude -p
//    --output-format stream-json --verbose" writes them) is printed by
//    `cat file` and read, to the program reaped:
//      line path    next_agent_line alone, against a getline(3) loop on the
//                   same pipe (aim <= 1.3 x);
//      whole reader next_agent_line, each line through read_claude_code_line
//                   to a sink that counts the "delta" messages, against the
//                   same `cat file` through a pipe split into lines by hand
//                   (aim <= 3 x).
//    In process, over the lines in memory: read_claude_code_line against
//    the events it sends alone (the floor the sink's Json messages set), its
//    quick look against its full parse of each line, and, built with
//    simdjson, simdjson's on-demand API reading the same members and sending
//    the same events (both to no sink, so the reading and the texts alone
//    are compared). That reader takes the first of duplicate keys and
//    leaves skipped values unchecked, so it does less than the quick look
//    must: a floor for any simdjson reader of these lines.
//
//   agent_program_bench [startup_rounds=300] [lines=100000] [rounds=7]
#include "ai/agent_runner.h"
#include "ai/claude_code_chat.h"
#include "base/cancel.h"
#include "pairs.h"

#include <nlohmann/json.hpp>

#if QV_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace quorval;

namespace fs = std::filesystem;

namespace {

using bench::Clock;
using bench::median;
using bench::ms_between;

[[noreturn]] void bench_fail(std::string const& what)
{
    std::fprintf(stderr, "agent_program_bench: %s\n", what.c_str());
    std::exit(1);
}

// A scratch folder of this run, removed at the end.
class BenchFolder {
public:
    BenchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "quorval-agent-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            bench_fail("couldn't make a scratch folder");
        m_path = pattern;
    }
    ~BenchFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    BenchFolder(BenchFolder const&) = delete;
    BenchFolder& operator=(BenchFolder const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

void write_file(fs::path const& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        bench_fail("couldn't write " + path.string());
}

std::string resolved(std::string_view name)
{
    auto found = ai::find_agent_cli(name);
    if (!found)
        bench_fail("no " + std::string(name) + " on the search path");
    return *found;
}

struct RoundTimes {
    double first_ms = 0; ///< To the first line (start-up) or the last (throughput).
    double whole_ms = 0; ///< To the program reaped and everything released.
};

// ---- The program's own path ---------------------------------------------

ai::AgentCliLaunch agent_launch(std::string program, std::vector<std::string> args, fs::path const& folder)
{
    ai::AgentCliLaunch launch;
    launch.program = std::move(program);
    launch.args = std::move(args);
    launch.not_found_message = "the bench's program is missing";
    launch.working_dir = folder;
    return launch;
}

ai::AgentCliProcess agent_spawn(ai::AgentCliLaunch launch)
{
    auto spawned = ai::spawn_agent_cli(std::move(launch));
    if (!spawned)
        bench_fail(spawned.error());
    return std::move(*spawned);
}

std::optional<std::string> agent_next(ai::AgentCliProcess& process, rt::CancellationToken const& cancel,
    ai::ChatEventSink const& sink)
{
    auto line = ai::next_agent_line(process, cancel, sink);
    if (!line)
        bench_fail("reading failed: " + line.error().message);
    return std::move(*line);
}

RoundTimes agent_startup_round(std::string const& program, std::vector<std::string> const& args, fs::path const& folder)
{
    rt::CancellationToken cancel;
    ai::ChatEventSink const sink = [](Json const&) { };
    RoundTimes times;
    auto const start = Clock::now();
    {
        auto process = agent_spawn(agent_launch(program, args, folder));
        if (!agent_next(process, cancel, sink))
            bench_fail("the program printed nothing");
        times.first_ms = ms_between(start, Clock::now());
        while (agent_next(process, cancel, sink)) { }
        // The program's output has ended; its exit is the object's own wait.
        process.process->wait_exit(rt::SteadyTime::max());
    }
    times.whole_ms = ms_between(start, Clock::now());
    return times;
}

// ---- By hand ---------------------------------------------------------------

// The program with its standard output on a pipe; the read end is returned.
pid_t bare_spawn(std::string const& program, std::vector<std::string> const& argv, int& read_fd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        bench_fail("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> arguments;
    for (auto const& argument : argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = 0;
    int const failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (failed != 0)
        bench_fail("posix_spawn failed: " + std::string(std::strerror(failed)));
    read_fd = fds[0];
    return pid;
}

void bare_reap(pid_t pid, int fd)
{
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
}

RoundTimes bare_startup_round(std::string const& program, std::vector<std::string> const& argv)
{
    RoundTimes times;
    char buffer[4096];
    auto const start = Clock::now();
    int fd = -1;
    pid_t const pid = bare_spawn(program, argv, fd);
    bool seen = false;
    for (;;) {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (!seen && std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) {
            seen = true;
            times.first_ms = ms_between(start, Clock::now());
        }
    }
    bare_reap(pid, fd);
    times.whole_ms = ms_between(start, Clock::now());
    if (!seen)
        bench_fail("the program printed nothing");
    return times;
}

// Splits the program's output into lines, handing each to `on_line`.
template <class OnLine>
void bare_read_lines(int fd, OnLine on_line)
{
    std::vector<char> buffer(65536);
    std::string partial;
    for (;;) {
        ssize_t const got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
        for (auto newline = bytes.find('\n'); newline != std::string_view::npos; newline = bytes.find('\n')) {
            if (partial.empty()) {
                on_line(bytes.substr(0, newline));
            } else {
                partial.append(bytes.substr(0, newline));
                on_line(std::string_view(partial));
                partial.clear();
            }
            bytes.remove_prefix(newline + 1);
        }
        partial.append(bytes);
    }
    if (!partial.empty())
        on_line(std::string_view(partial));
}

// ---- The stream-JSON file ----------------------------------------------------

// One assistant message of Claude Code's stream-JSON output: a text block and
// the message's usage, as the program prints it after each model turn.
std::string claude_code_assistant_line(int index)
{
    static constexpr std::string_view kSentences[] = {
        "The paper argues that gradient descent with momentum converges faster on these problems.",
        "Section 3 compares the method against two baselines on ImageNet.",
        "I'll read the abstract again — the claim about café-scale datasets is narrower than it looks.",
        "Yes.",
        "The authors cite Smith et al. (2019) for the bound, but the proof in the appendix only covers the convex case, "
        "so the non-convex result in Table 2 rests on the experiments alone.",
    };
    char id[32];
    std::snprintf(id, sizeof id, "msg_01%020d", index);
    nlohmann::ordered_json line = {
        { "type", "assistant" },
        { "message",
            {
                { "id", id },
                { "type", "message" },
                { "role", "assistant" },
                { "model", "claude-sonnet-4-20250514" },
                { "content",
                    nlohmann::ordered_json::array({ { { "type", "text" },
                        { "text", std::string(kSentences[index % std::size(kSentences)]) } } }) },
                { "stop_reason", nullptr },
                { "stop_sequence", nullptr },
                { "usage",
                    { { "input_tokens", 4 }, { "cache_creation_input_tokens", 1283 },
                        { "cache_read_input_tokens", 13981 }, { "output_tokens", 25 + index % 40 },
                        { "service_tier", "standard" } } },
            } },
        { "parent_tool_use_id", nullptr },
        { "session_id", "8f0c8a2e-3b1d-4d5e-9c7a-1f2e3d4c5b6a" },
    };
    return line.dump();
}

struct ThroughputCounts {
    std::size_t lines = 0;
    std::size_t deltas = 0;
};

RoundTimes agent_throughput_round(
    std::string const& cat, fs::path const& file, fs::path const& folder, bool parse, ThroughputCounts& counts)
{
    rt::CancellationToken cancel;
    ai::ClaudeCodeReadState state;
    counts = {};
    ai::ChatEventSink const sink = [&counts](Json const& message) {
        auto const type = message.find("type");
        if (type != message.end() && type->is_string() && type->get_ref<std::string const&>() == "delta")
            ++counts.deltas;
    };
    RoundTimes times;
    auto const start = Clock::now();
    {
        auto process = agent_spawn(agent_launch(cat, { file.string() }, folder));
        while (auto line = agent_next(process, cancel, sink)) {
            ++counts.lines;
            if (!parse)
                continue;
            auto const end = ai::read_claude_code_line(*line, state, sink);
            if (!end)
                bench_fail("read_claude_code_line failed: " + end.error().message);
        }
        times.first_ms = ms_between(start, Clock::now());
        process.process->wait_exit(rt::SteadyTime::max());
    }
    times.whole_ms = ms_between(start, Clock::now());
    return times;
}

RoundTimes bare_throughput_round(std::string const& cat, fs::path const& file, bool parse, ThroughputCounts& counts)
{
    counts = {};
    RoundTimes times;
    auto const start = Clock::now();
    int fd = -1;
    pid_t const pid = bare_spawn(cat, { "cat", file.string() }, fd);
    bare_read_lines(fd, [&](std::string_view line) {
        ++counts.lines;
        if (parse && nlohmann::ordered_json::parse(line, nullptr, false).is_object())
            ++counts.deltas;
    });
    times.first_ms = ms_between(start, Clock::now());
    bare_reap(pid, fd);
    times.whole_ms = ms_between(start, Clock::now());
    return times;
}

// The same `cat file` read with getline(3) on a stdio stream of the pipe.
double getline_throughput_round(std::string const& cat, fs::path const& file, ThroughputCounts& counts)
{
    counts = {};
    auto const start = Clock::now();
    int fd = -1;
    pid_t const pid = bare_spawn(cat, { "cat", file.string() }, fd);
    std::FILE* stream = ::fdopen(fd, "r");
    if (stream == nullptr)
        bench_fail("fdopen failed");
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, stream) >= 0)
        ++counts.lines;
    std::free(line);
    std::fclose(stream);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return ms_between(start, Clock::now());
}

#if QV_BENCH_SIMDJSON
// What read_claude_code_line reads of an assistant line, through simdjson's
// on-demand API: the text blocks' text and the usage counts, sent as the
// same events. Lines of any other kind are passed over.
class SimdjsonLineReader {
public:
    void read(std::string_view line, ai::ChatEventSink const& sink)
    {
        m_padded.assign(line);
        m_padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
        simdjson::ondemand::document document;
        if (m_parser.iterate(m_padded.data(), m_padded.size(), m_padded.capacity()).get(document))
            return;
        std::string_view type;
        if (document["type"].get_string().get(type) || type != "assistant")
            return;
        simdjson::ondemand::object message;
        if (document["message"].get_object().get(message))
            return;
        std::string text;
        simdjson::ondemand::array content;
        if (!message["content"].get_array().get(content)) {
            for (auto element : content) {
                simdjson::ondemand::object block;
                if (element.get_object().get(block))
                    continue;
                std::string_view block_type;
                if (block["type"].get_string().get(block_type) || block_type != "text")
                    continue;
                std::string_view piece;
                if (!block["text"].get_string().get(piece))
                    text += piece;
            }
        }
        if (!text.empty()) {
            ai::emit_chat_event(sink, ai::DeltaEvent { m_sent ? "\n\n" + text : std::move(text) });
            m_sent = true;
        }
        simdjson::ondemand::object usage;
        if (message["usage"].get_object().get(usage))
            return;
        ai::UsageEvent counts;
        std::uint64_t value = 0;
        if (!usage["input_tokens"].get_uint64().get(value))
            counts.input_tokens = value;
        if (!usage["output_tokens"].get_uint64().get(value))
            counts.output_tokens = value;
        if (counts.input_tokens || counts.output_tokens)
            ai::emit_chat_event(sink, counts);
    }

private:
    simdjson::ondemand::parser m_parser;
    std::string m_padded;
    bool m_sent = false;
};
#endif

void print_startup(char const* what, std::vector<RoundTimes> const& agent, std::vector<RoundTimes> const& bare)
{
    auto const pick = [](std::vector<RoundTimes> const& rounds, double RoundTimes::*field) {
        std::vector<double> values;
        for (auto const& round : rounds)
            values.push_back(round.*field);
        return median(values);
    };
    double const agent_first = pick(agent, &RoundTimes::first_ms);
    double const bare_first = pick(bare, &RoundTimes::first_ms);
    std::printf("start-up of %s (median of %zu)\n", what, agent.size());
    std::printf("  agent: spawn -> first line     %8.3f ms   whole round %8.3f ms\n", agent_first,
        pick(agent, &RoundTimes::whole_ms));
    std::printf("  bare:  posix_spawn -> line     %8.3f ms   whole round %8.3f ms\n", bare_first,
        pick(bare, &RoundTimes::whole_ms));
    std::vector<double> ratios;
    for (std::size_t i = 0; i < agent.size() && i < bare.size(); ++i)
        ratios.push_back(agent[i].first_ms / bare[i].first_ms);
    bench::print_ratios("  agent / bare, to the first line", ratios);
    std::printf("  aim: median <= 1.2 x bare + 1 ms = %8.3f ms  %s\n", 1.2 * bare_first + 1,
        agent_first <= 1.2 * bare_first + 1 ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    int const startup_rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    int const line_count = argc > 2 ? std::atoi(argv[2]) : 100000;
    int const rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    if (startup_rounds < 1 || line_count < 1 || rounds < 1)
        bench_fail("usage: agent_program_bench [startup_rounds] [lines] [rounds]");
    bench::print_load_average("agent_program_bench");

    BenchFolder folder;
    auto const echo = resolved("echo");
    auto const sh = resolved("sh");
    auto const cat = resolved("cat");

    auto const script = folder.path() / "one-line.sh";
    write_file(script, "#!" + sh + "\necho '{\"type\":\"system\",\"subtype\":\"init\"}'\n");
    fs::permissions(script, fs::perms::owner_all);

    // 1. Start-up, both ways in each round so drift hits both alike; the
    // first rounds warm the caches and the timer thread and are dropped.
    struct StartupCase {
        char const* what;
        std::string agent_program; // As a provider names it.
        std::string file;
        std::vector<std::string> args;
    };
    std::vector<StartupCase> const cases = {
        { "echo", "echo", echo, { "ready" } },
        { "a one-line sh script", script.string(), script.string(), {} },
    };
    for (auto const& c : cases) {
        std::vector<std::string> bare_argv { c.file };
        bare_argv.insert(bare_argv.end(), c.args.begin(), c.args.end());
        std::vector<RoundTimes> agent;
        std::vector<RoundTimes> bare;
        for (int i = 0; i < startup_rounds + 10; ++i) {
            RoundTimes a;
            RoundTimes b;
            if (i % 2 == 0) {
                a = agent_startup_round(c.agent_program, c.args, folder.path());
                b = bare_startup_round(c.file, bare_argv);
            } else {
                b = bare_startup_round(c.file, bare_argv);
                a = agent_startup_round(c.agent_program, c.args, folder.path());
            }
            if (i >= 10) {
                agent.push_back(a);
                bare.push_back(b);
            }
        }
        print_startup(c.what, agent, bare);
    }

    // 2. Throughput.
    auto const file = folder.path() / "stream.jsonl";
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(line_count));
    std::string body;
    for (int i = 0; i < line_count; ++i) {
        lines.push_back(claude_code_assistant_line(i));
        body += lines.back();
        body += '\n';
    }
    write_file(file, body);

    ThroughputCounts counts;
    auto const check_lines = [&](char const* what) {
        if (counts.lines != lines.size())
            bench_fail(std::string(what) + " read " + std::to_string(counts.lines) + " lines");
    };
    auto const agent_whole = [&] {
        (void)agent_throughput_round(cat, file, folder.path(), true, counts);
        check_lines("agent");
        if (counts.deltas != lines.size())
            bench_fail("agent sent " + std::to_string(counts.deltas) + " deltas");
    };
    auto const agent_lines = [&] {
        (void)agent_throughput_round(cat, file, folder.path(), false, counts);
        check_lines("agent lines");
    };
    auto const bare_split = [&] {
        (void)bare_throughput_round(cat, file, false, counts);
        check_lines("bare");
    };
    auto const getline_loop = [&] {
        (void)getline_throughput_round(cat, file, counts);
        check_lines("getline");
    };
    double const n = static_cast<double>(lines.size());
    std::printf("%zu stream-JSON lines through `cat`, %.1f MB, %d pairs each\n", lines.size(),
        static_cast<double>(body.size()) / 1e6, rounds);
    auto const line_path = bench::run_pairs(1, rounds, agent_lines, getline_loop);
    bench::print_pairs("line path: next_agent_line / getline", "next_agent_line", "getline", line_path, 1.3);
    std::printf("  %.2f us/line against %.2f us/line\n", median(line_path.a_ms) * 1000 / n,
        median(line_path.b_ms) * 1000 / n);
    auto const whole = bench::run_pairs(1, rounds, agent_whole, bare_split);
    bench::print_pairs("whole reader: next_agent_line + read_claude_code_line / bare split", "reader", "bare", whole,
        3.0);
    std::printf("  %.2f us/line against %.2f us/line\n", median(whole.a_ms) * 1000 / n,
        median(whole.b_ms) * 1000 / n);

    // In process, over the lines in memory.
    std::size_t messages = 0;
    ai::ChatEventSink const sink = [&messages](Json const&) { ++messages; };
    auto const read_all = [&] {
        ai::ClaudeCodeReadState state;
        for (auto const& line : lines) {
            if (!ai::read_claude_code_line(line, state, sink))
                bench_fail("read_claude_code_line failed");
        }
    };
    // The events read_claude_code_line sends for these lines, and nothing else.
    auto const events_alone = [&] {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ai::emit_chat_event(sink, ai::DeltaEvent { std::string("The paper argues that ...") });
            ai::emit_chat_event(sink, ai::UsageEvent { 4, 25 + i % 40 });
        }
    };
    auto const in_process = bench::run_pairs(1, rounds, read_all, events_alone);
    bench::print_pairs("in process: read_claude_code_line / its events alone", "reader", "events", in_process);
    std::printf("  %.2f us/line against %.2f us/line\n", median(in_process.a_ms) * 1000 / n,
        median(in_process.b_ms) * 1000 / n);
    auto const read_all_in_full = [&] {
        ai::ClaudeCodeReadState state;
        for (auto const& line : lines) {
            if (!ai::read_claude_code_line(line, state, sink, ai::ClaudeCodeParse::Full))
                bench_fail("read_claude_code_line failed");
        }
    };
    auto const quick_full = bench::run_pairs(1, rounds, read_all, read_all_in_full);
    bench::print_pairs("in process: read_claude_code_line quick look / full parse", "quick", "full", quick_full);
    std::printf("  %.2f us/line against %.2f us/line\n", median(quick_full.a_ms) * 1000 / n,
        median(quick_full.b_ms) * 1000 / n);
#if QV_BENCH_SIMDJSON
    // Both without a sink, which sends nothing: the events are the same on
    // both sides, and only the reading and the texts are compared.
    ai::ChatEventSink const no_sink;
    auto const simdjson_all = [&] {
        SimdjsonLineReader reader;
        for (auto const& line : lines)
            reader.read(line, no_sink);
    };
    auto const read_all_unsent = [&] {
        ai::ClaudeCodeReadState state;
        for (auto const& line : lines) {
            if (!ai::read_claude_code_line(line, state, no_sink))
                bench_fail("read_claude_code_line failed");
        }
    };
    auto const with_simdjson = bench::run_pairs(1, rounds, simdjson_all, read_all_unsent);
    bench::print_pairs("in process: simdjson on-demand / read_claude_code_line", "simdjson", "reader",
        with_simdjson);
    std::printf("  %.2f us/line against %.2f us/line\n", median(with_simdjson.a_ms) * 1000 / n,
        median(with_simdjson.b_ms) * 1000 / n);
#else
    std::printf("in process: simdjson on-demand not measured (built without libsimdjson-dev)\n");
#endif
    if (messages == 0)
        bench_fail("no messages");
    return 0;
}
