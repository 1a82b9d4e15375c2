/*
 * Runs one chat turn through the Codex program and turns its JSON output lines into chat events.
 * The turn writes the images, builds the prompt, opens a tools session when the chat has tools,
 * and starts the process. A loop then hands each line to a reader that keeps no state of its own
 * and returns a step for the loop to act on. The loop's one flag, whether answer text went out,
 * shapes later deltas, the choice of error and the final exit check. The prompt and program-name
 * helpers also serve the Cursor Agent turn.
 */
#include "ai/codex_chat.h"

#include "ai/agent_runner.h"
#include "ai/json_member.h"
#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace quorval::ai {

namespace {

// Error texts Codex reports can be whole JSON answers of the model server;
// past this they say nothing more a user could read.
constexpr std::size_t kCodexErrorChars = 400;

// Codex prints these while it retries a dropped connection itself; they are
// progress, not the end of the turn.
constexpr std::string_view kCodexRetryNotice = "Reconnecting...";

} // namespace

// ---- Shared by the agent programs ------------------------------------------

std::string agent_prompt_with_system(std::optional<std::string> const& system, std::string const& transcript)
{
    // System text " Be brief. " with transcript "Hi" gives "Be brief.\n\n---\n\nHi"; a system text
    // of blanks gives "Hi". The transcript itself is passed on untrimmed.
    if (system) {
        auto const trimmed = trim_unicode_white_space(*system);
        if (!trimmed.empty())
            return std::string(trimmed) + "\n\n---\n\n" + transcript;
    }
    return transcript;
}

std::string agent_program_name(std::string_view base_url, std::string_view default_name)
{
    // Trimming comes before the test, so a base URL made of blanks also selects the default name.
    auto const trimmed = trim_unicode_white_space(base_url);
    return std::string(trimmed.empty() ? default_name : trimmed);
}

// ---- Codex -----------------------------------------------------------------

std::vector<std::string> codex_arguments(
    std::vector<std::filesystem::path> const& image_paths, std::string_view model, std::optional<std::uint16_t> tools_port)
{
    std::vector<std::string> args { "exec", "--json" };
    for (auto const& path : image_paths) {
        args.emplace_back("--image");
        args.push_back(path_text(path));
    }
    args.insert(args.end(), { "--sandbox", "read-only", "--skip-git-repo-check" });
    // Without "-m" Codex takes the model from its own configuration, so "default" must not reach
    // it as a model name.
    if (!model.empty() && model != "default") {
        args.emplace_back("-m");
        args.emplace_back(model);
    }
    if (tools_port) {
        std::string const entries[] = {
            "mcp_servers.quorval.url=\"http://127.0.0.1:" + std::to_string(*tools_port) + "/mcp\"",
            "mcp_servers.quorval.bearer_token_env_var=\"QUORVAL_MCP_TOKEN\"",
            "mcp_servers.quorval.default_tools_approval_mode=\"approve\"",
            "mcp_servers.quorval.required=true",
            "mcp_servers.quorval.tool_timeout_sec=600",
            "features.shell_tool=false",
            "web_search=\"disabled\"",
        };
        for (auto const& entry : entries) {
            args.emplace_back("-c");
            args.push_back(entry);
        }
    }
    args.emplace_back("-");
    return args;
}

std::string clean_codex_error(std::string_view text)
{
    // The false argument turns exceptions off: text that is not JSON becomes a discarded value,
    // fails is_object() and falls through to the shortened plain text. For
    // {"error":{"message":"Quota"},"message":"x"} the nested "Quota" wins.
    auto const value = Json::parse(text, nullptr, false);
    if (value.is_object()) {
        if (auto const error = value.find("error"); error != value.end() && error->is_object()) {
            if (auto message = string_member(*error, "message"))
                return *message;
        }
        if (auto message = string_member(value, "message"))
            return *message;
    }
    return std::string(first_code_points(text, kCodexErrorChars));
}

AgentLineStep read_codex_line(std::string_view line, bool delta_sent)
{
    // A default step means More with no events, so the early returns below make the caller read
    // on. Blank lines, text that is not a JSON object and unknown types are skipped this way
    // instead of ending the turn.
    AgentLineStep step;
    line = trim_unicode_white_space(line);
    if (line.empty())
        return step;
    auto const value = Json::parse(line, nullptr, false);
    if (!value.is_object())
        return step;
    auto const type = string_member(value, "type");
    if (!type)
        return step;

    if (*type == "item.completed") {
        auto const item = value.find("item");
        if (item == value.end() || !item->is_object())
            return step;
        auto const* item_type = string_member(*item, "type");
        if (item_type == nullptr)
            return step;
        if (*item_type == "reasoning") {
            // The text wins whenever the key is there, even empty.
            auto const text = item->find("text") != item->end() ? item->find("text") : item->find("summary");
            if (text != item->end() && text->is_string() && !text->get_ref<std::string const&>().empty())
                step.events.emplace_back(ReasoningEvent { text->get<std::string>() });
        } else if (*item_type == "agent_message") {
            // Two messages "A" and "B" go out as "A" and "\n\nB", which the reader of the joined
            // answer sees as two paragraphs.
            if (auto const* text = nonempty_string_member(*item, "text"))
                step.events.emplace_back(DeltaEvent { delta_sent ? "\n\n" + *text : *text });
        }
        return step;
    }
    if (*type == "turn.completed") {
        // The usage is copied into the step because `value` is gone once this function returns.
        if (auto const usage = value.find("usage"); usage != value.end())
            step.usage = *usage;
        step.end = AgentLineStep::End::Finish;
        return step;
    }
    if (*type == "error") {
        auto const message = string_member(value, "message");
        if (message && message->starts_with(kCodexRetryNotice))
            return step;
        step.end = AgentLineStep::End::Fail;
        step.failure = message ? clean_codex_error(*message) : "Codex error";
        return step;
    }
    if (*type == "turn.failed") {
        step.end = AgentLineStep::End::Fail;
        step.failure = "Codex turn failed";
        // The general sentence set above stays when "error" is missing, is no object or has no
        // string message.
        if (auto const error = value.find("error"); error != value.end() && error->is_object()) {
            if (auto const message = string_member(*error, "message"))
                step.failure = clean_codex_error(*message);
        }
        return step;
    }
    return step;
}

ChatOutcome<> run_codex_chat(ChatTurn& turn, EnvLookup const& env)
{
    auto const& args = turn.args;
    // Declared first so that it goes last: the program, the tools session
    // and the images all end before the folder holding the files goes.
    auto folder = QV_TRY(AgentRunFolder::create(env));
    auto const images = write_temp_image(folder, args.messages);
    auto const transcript
        = build_agent_transcript(args.messages, image_reference_texts(images, ImageFileReference::Placeholder));
    // Tested before the tools session and the process are started, so a blank turn opens neither.
    if (trim_unicode_white_space(transcript).empty())
        return std::unexpected(chat_failure("Nothing to send to Codex."));

    auto const program = agent_program_name(args.base_url, "codex");
    std::string const model(trim_unicode_white_space(args.model));

    // Stays null when the chat has no tools or the environment offers no starter. Null then means
    // no "-c" entries, an empty token variable and no "tools unavailable" failure.
    std::unique_ptr<CliToolsHandle> tools;
    if (!args.tools.empty() && turn.env.start_cli_tools) {
        auto started = turn.env.start_cli_tools(args.tools);
        if (!started)
            return std::unexpected(chat_failure(std::move(started.error())));
        tools = std::move(*started);
    }

    AgentCliLaunch launch;
    launch.program = program;
    launch.args = codex_arguments(
        image_file_paths(images), model, tools ? std::optional<std::uint16_t>(tools->port()) : std::nullopt);
    launch.stdin_text = agent_prompt_with_system(args.system, transcript);
    launch.env_pairs = { { "OPENAI_API_KEY", args.api_key.value_or("") },
        { "QUORVAL_MCP_TOKEN", tools ? tools->token() : std::string() } };
    launch.not_found_message = "Couldn't find the `codex` binary (tried `" + program
        + "`). Install Codex and run `codex login`, or set the CLI path in the provider's settings.";
    launch.working_dir = folder.path();
    launch.clock = turn.env.clock;
    launch.env = env;
    // Logged before `launch` is moved away; the API key and the session token are left out of the
    // record.
    log::info(kChatLogTarget, "spawn codex exec --json",
        { { "provider", args.provider }, { "model", model }, { "bin", program } });
    auto spawned = spawn_agent_cli(std::move(launch));
    if (!spawned)
        return std::unexpected(chat_failure(std::move(spawned.error())));
    auto cli = std::move(*spawned);

    // A program that never reached its tools while they were offered most
    // likely failed for that reason; the window says so in its own words.
    auto const tools_never_reached = [&] { return tools && !tools->connected(); };

    bool sent = false;
    for (;;) {
        // There are three outcomes: an error, an empty optional that ends the loop, or a line. The
        // error is not returned at once, as QV_TRY would do, because it may have to be swapped for
        // the tools failure below.
        auto line = next_agent_line(cli, turn.cancel, turn.sink, tools.get());
        std::optional<ChatFailure> failure;
        if (!line)
            failure = std::move(line.error());
        else if (!*line)
            break;
        else {
            auto step = read_codex_line(**line, sent);
            for (auto const& event : step.events) {
                // Reasoning must not set the flag: the first answer text would then start with a
                // blank line, and a later failure would be treated as if an answer had gone out.
                if (std::holds_alternative<DeltaEvent>(event))
                    sent = true;
                emit_chat_event(turn.sink, event);
            }
            // Comes before the Finish test, since a "turn.completed" line carries the usage and
            // the ending together.
            if (step.usage)
                emit_usage_from_json(turn.sink, *step.usage);
            if (step.end == AgentLineStep::End::Finish)
                break;
            if (step.end == AgentLineStep::End::Fail)
                failure = chat_failure(std::move(step.failure));
        }
        if (failure) {
            // The tools explanation replaces the real failure only if no answer went out, the user
            // did not cancel, and a session was offered but never reached.
            if (!sent && !turn.cancel.is_cancelled() && tools_never_reached())
                return std::unexpected(cli_mcp_unavailable("Codex"));
            return std::unexpected(std::move(*failure));
        }
    }

    // Reached after a Finish step or the end of the lines, and it consumes `cli`. An empty result
    // means success; otherwise it holds the sentence to show.
    auto const message = finish_agent_cli(std::move(cli), sent ? IgnoreFailure::Yes : IgnoreFailure::No,
        "Codex exited without a response. Make sure you've run `codex login`.", kCodexStderrNoise, turn.cancel);
    if (!message)
        return {};
    // Cancellation is tested first, so a turn stopped before the program reached its tools is not
    // reported as a tools problem.
    if (turn.cancel.is_cancelled())
        return std::unexpected(cancelled_failure());
    if (tools_never_reached())
        return std::unexpected(cli_mcp_unavailable("Codex"));
    return std::unexpected(chat_failure(*message));
}

ChatOutcome<> stream_codex_chat(ChatTurn& turn) { return run_codex_chat(turn, process_environment()); }

} // namespace quorval::ai
