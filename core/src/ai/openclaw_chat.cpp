/*
 * Runs one chat turn through the openclaw command line program and turns its printed JSON into a
 * single reply. The transcript and system text go in on standard input, and the output lines are
 * gathered into one string until the program stops printing. Only then is that string parsed, so
 * the reply reaches the sink as one delta and not piece by piece. The exit of the program is
 * judged last, because whether a reply was sent decides how a failure counts.
 */
#include "ai/openclaw_chat.h"

#include "ai/agent_runner.h"
#include "ai/json_member.h"
#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::ai {

namespace {

std::optional<std::string> openclaw_nonempty_string(Json const& value)
{
    // The type test has to come first, since get_ref throws on a value that is not a string.
    if (!value.is_string() || value.get_ref<std::string const&>().empty())
        return std::nullopt;
    return value.get<std::string>();
}

} // namespace

std::vector<std::string> openclaw_arguments(std::string_view model)
{
    std::vector<std::string> args { "agent", "--local", "--json", "--message-file", "-" };
    // The model setting goes to the program as an agent name. "default" yields just the five fixed
    // arguments, "writer" yields seven, ending in "--agent", "writer".
    if (!model.empty() && model != "default") {
        args.emplace_back("--agent");
        args.emplace_back(model);
    }
    return args;
}

std::string openclaw_reply_text(Json const& value)
{
    if (!value.is_object())
        return {};
    // An entry may be a bare string, an object with "text", or an object with "parts", whose texts
    // are read only when its own "text" is missing or empty. ["a", {"text":"b"},
    // {"parts":[{"text":"c"}]}] gives "a", "b" and "c" on three lines. Entries of other shapes are
    // passed over.
    if (auto const payloads = value.find("payloads"); payloads != value.end() && payloads->is_array()) {
        std::vector<std::string> texts;
        for (auto const& entry : *payloads) {
            if (auto text = openclaw_nonempty_string(entry)) {
                texts.push_back(std::move(*text));
            } else if (entry.is_object()) {
                if (auto own = nonempty_string_member(entry, "text")) {
                    texts.push_back(std::move(*own));
                } else if (auto const parts = entry.find("parts"); parts != entry.end() && parts->is_array()) {
                    for (auto const& part : *parts) {
                        if (!part.is_object())
                            continue;
                        if (auto piece = nonempty_string_member(part, "text"))
                            texts.push_back(std::move(*piece));
                    }
                }
            }
        }
        // Payloads without a usable text do not end the search; the plain keys below still get
        // their chance.
        if (!texts.empty()) {
            std::string joined;
            for (auto const& text : texts) {
                // The collected texts are never empty, so an empty joined string means the first
                // one, which takes no line feed.
                if (!joined.empty())
                    joined += '\n';
                joined += text;
            }
            return joined;
        }
    }
    for (std::string_view const key : { "text", "reply", "message", "content", "result" }) {
        if (auto text = nonempty_string_member(value, key))
            return std::move(*text);
    }
    return {};
}

std::string openclaw_output_reply(std::string_view output)
{
    // With exceptions turned off, bad JSON comes back as a discarded value, which must be tested
    // before use.
    auto value = Json::parse(trim_unicode_white_space(output), nullptr, false);
    if (value.is_discarded()) {
        // The answer can follow lines of log text the program printed first.
        auto const open = output.find('{');
        auto const close = output.rfind('}');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open)
            return {};
        // For the output "ready" followed by {"text":"hi"} the cut starts at the brace and parses.
        // A brace inside the log text widens the cut, the parse then fails and the reply is empty.
        value = Json::parse(output.substr(open, close - open + 1), nullptr, false);
        if (value.is_discarded())
            return {};
    }
    return openclaw_reply_text(value);
}

ChatOutcome<> run_openclaw_chat(ChatTurn& turn, EnvLookup const& env)
{
    auto const& args = turn.args;
    // The program's working folder; OpenClaw gets no files of the chat.
    auto folder = QV_TRY(AgentRunFolder::create(env));
    auto const transcript = build_agent_transcript(args.messages, {});
    if (trim_unicode_white_space(transcript).empty())
        return std::unexpected(chat_failure("Nothing to send to OpenClaw."));

    auto const program = agent_program_name(args.base_url, "openclaw");
    // Trimmed here because openclaw_arguments compares exactly: " default " would otherwise be
    // passed on as an agent.
    std::string const model(trim_unicode_white_space(args.model));

    AgentCliLaunch launch;
    launch.program = program;
    launch.args = openclaw_arguments(model);
    launch.stdin_text = agent_prompt_with_system(args.system, transcript);
    launch.not_found_message = "Couldn't find the `openclaw` binary (tried `" + program
        + "`). Install OpenClaw and configure a model with `openclaw models auth`, or set the CLI path in the "
          "provider's settings.";
    launch.working_dir = folder.path();
    launch.clock = turn.env.clock;
    launch.env = env;
    log::info(kChatLogTarget, "spawn openclaw agent --local --json",
        { { "provider", args.provider }, { "agent", model }, { "bin", program } });
    auto spawned = spawn_agent_cli(std::move(launch));
    if (!spawned)
        return std::unexpected(chat_failure(std::move(spawned.error())));
    auto cli = std::move(*spawned);

    std::string output;
    for (;;) {
        // Looks at the cancel flag before each line and while the program
        // is silent.
        auto line = QV_TRY(next_agent_line(cli, turn.cancel, turn.sink));
        if (!line)
            break;
        // The 1 counts the line feed, so the kept output stays within the limit. Lines that do not
        // fit are still read, which keeps the loop going to the end of the output and the cancel
        // flag watched.
        if (output.size() + line->size() + 1 <= kOpenclawOutputMaxBytes) {
            output += *line;
            output += '\n';
        }
    }

    auto const reply = openclaw_output_reply(output);
    bool const sent = !trim_unicode_white_space(reply).empty();
    if (sent)
        emit_chat_event(turn.sink, DeltaEvent { reply });

    // Once a reply is out, a failing exit no longer turns the turn into an error. An empty result
    // here means success.
    auto const message = finish_agent_cli(std::move(cli), sent ? IgnoreFailure::Yes : IgnoreFailure::No,
        "OpenClaw returned no reply. Configure a model with `openclaw models auth` and ensure `openclaw agent "
        "--local` has provider credentials.",
        {}, turn.cancel);
    if (!message)
        return {};
    // Cancelling is tested before the message is used, so a stopped turn reports the cancel and
    // not a missing reply.
    if (turn.cancel.is_cancelled())
        return std::unexpected(cancelled_failure());
    return std::unexpected(chat_failure(*message));
}

ChatOutcome<> stream_openclaw_chat(ChatTurn& turn) { return run_openclaw_chat(turn, process_environment()); }

} // namespace quorval::ai
