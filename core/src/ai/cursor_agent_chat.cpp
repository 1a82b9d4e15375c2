/*
 * Runs one chat turn through cursor-agent, using the prompt helpers and line step of the Codex
 * code but no tools session. Each output line goes to a reader that takes answer text from
 * "assistant" lines and the ending from a "result" line. The turn's `sent` flag goes back into
 * that reader, where it decides whether text needs a separating blank line and whether the result
 * text is still wanted. It also sets how the final exit check treats a failure.
 */
#include "ai/cursor_agent_chat.h"

#include "ai/agent_runner.h"
#include "ai/json_member.h"
#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::ai {

namespace {

// The error text of a failed result can be a whole server answer.
constexpr std::size_t kCursorErrorChars = 400;

} // namespace

std::vector<std::string> cursor_agent_arguments(std::string_view model)
{
    std::vector<std::string> args { "-p", "--output-format", "stream-json" };
    if (!model.empty()) {
        args.emplace_back("--model");
        args.emplace_back(model);
    }
    return args;
}

std::string cursor_message_content_text(Json const& message)
{
    std::string text;
    if (!message.is_object())
        return text;
    auto const content = message.find("content");
    if (content == message.end() || !content->is_array())
        return text;
    // Blocks without a string "text" add nothing: [{"text":"Hel"},{"type":"x"},{"text":"lo"}]
    // gives "Hello".
    for (auto const& block : *content) {
        if (!block.is_object())
            continue;
        if (auto const piece = block.find("text"); piece != block.end() && piece->is_string())
            text += piece->get_ref<std::string const&>();
    }
    return text;
}

AgentLineStep read_cursor_agent_line(std::string_view line, bool delta_sent)
{
    AgentLineStep step;
    line = trim_unicode_white_space(line);
    if (line.empty())
        return step;
    auto const value = Json::parse(line, nullptr, false);
    if (!value.is_object())
        return step;
    auto const type = value.find("type");
    if (type == value.end() || !type->is_string())
        return step;

    if (*type == "assistant") {
        auto const message = value.find("message");
        // A missing message gives empty text and so no event, which keeps the caller's flag unset
        // and lets the result line supply the answer.
        auto text = message == value.end() ? std::string() : cursor_message_content_text(*message);
        if (!text.empty())
            step.events.emplace_back(DeltaEvent { delta_sent ? "\n\n" + text : std::move(text) });
    } else if (*type == "result") {
        auto const is_error = value.find("is_error");
        // Points into `value`, and is null when the member is missing, empty or not a string.
        auto result = nonempty_string_member(value, "result");
        // Only a boolean true marks a failure; a missing member or the string "true" does not. The
        // type is tested first because get<bool>() throws on other kinds.
        if (is_error != value.end() && is_error->is_boolean() && is_error->get<bool>()) {
            step.end = AgentLineStep::End::Fail;
            step.failure = std::string(first_code_points(result != nullptr ? std::string_view(*result) : std::string_view("Cursor Agent reported an error"), kCursorErrorChars));
            return step;
        }
        // The result repeats the answer the assistant lines already gave.
        if (!delta_sent && result)
            step.events.emplace_back(DeltaEvent { std::move(*result) });
        // Set even when the line gives no text. If nothing was sent before either, the exit check
        // after the loop runs with IgnoreFailure::No.
        step.end = AgentLineStep::End::Finish;
    }
    return step;
}

ChatOutcome<> run_cursor_agent_chat(ChatTurn& turn, EnvLookup const& env)
{
    auto const& args = turn.args;
    // First, so that it goes last: the program and the images end before
    // the folder holding the files goes.
    auto folder = QV_TRY(AgentRunFolder::create(env));
    auto const images = write_temp_image(folder, args.messages);
    auto const transcript = build_agent_transcript(args.messages, image_reference_texts(images, ImageFileReference::Path));
    // A blank transcript ends the turn here, before any process is started.
    if (trim_unicode_white_space(transcript).empty())
        return std::unexpected(chat_failure("Nothing to send to Cursor."));

    auto const program = agent_program_name(args.base_url, "cursor-agent");
    std::string const model(trim_unicode_white_space(args.model));

    AgentCliLaunch launch;
    launch.program = program;
    launch.args = cursor_agent_arguments(model);
    launch.stdin_text = agent_prompt_with_system(args.system, transcript);
    launch.env_pairs = { { "CURSOR_API_KEY", args.api_key.value_or("") } };
    launch.not_found_message = "Couldn't find the `cursor-agent` binary (tried `" + program
        + "`). Install the Cursor CLI and run `cursor-agent login` (or set CURSOR_API_KEY), or set the CLI path in "
          "the provider's settings.";
    launch.working_dir = folder.path();
    launch.clock = turn.env.clock;
    launch.env = env;
    // The record names the provider, model and program but not the API key.
    log::info(kChatLogTarget, "spawn cursor-agent -p",
        { { "provider", args.provider }, { "model", model }, { "bin", program } });
    auto spawned = spawn_agent_cli(std::move(launch));
    if (!spawned)
        return std::unexpected(chat_failure(std::move(spawned.error())));
    auto cli = std::move(*spawned);

    bool sent = false;
    for (;;) {
        // Looks at the cancel flag before each line and while the program
        // is silent.
        auto line = QV_TRY(next_agent_line(cli, turn.cancel, turn.sink));
        if (!line)
            break;
        auto step = read_cursor_agent_line(*line, sent);
        for (auto const& event : step.events) {
            // This reader creates no events but DeltaEvents, so each one counts as answer text. A
            // new kind of event would need the type test that the Codex loop has.
            sent = true;
            emit_chat_event(turn.sink, event);
        }
        // The step's events go out before its end is looked at, since a result line can carry the
        // whole answer and the Finish together.
        if (step.end == AgentLineStep::End::Finish)
            break;
        if (step.end == AgentLineStep::End::Fail)
            return std::unexpected(chat_failure(std::move(step.failure)));
    }

    // Consumes `cli`; an empty result means the turn succeeded. Otherwise the cancel flag is
    // tested before the message is used, so a stopped turn is reported as cancelled.
    auto const message = finish_agent_cli(std::move(cli), sent ? IgnoreFailure::Yes : IgnoreFailure::No,
        "Cursor Agent exited without a response. Make sure you've run `cursor-agent login` or set CURSOR_API_KEY.", {},
        turn.cancel);
    if (!message)
        return {};
    if (turn.cancel.is_cancelled())
        return std::unexpected(cancelled_failure());
    return std::unexpected(chat_failure(*message));
}

ChatOutcome<> stream_cursor_agent_chat(ChatTurn& turn) { return run_cursor_agent_chat(turn, process_environment()); }

} // namespace quorval::ai
