/*
 * Runs one chat turn through the opencode program and streams its answer while it works. Each
 * output line is sorted into skip, error or content; an error ends the turn, and content passes
 * through a record of the texts seen so far, so that just the new characters become events. When
 * the turn has tools, an endpoint is opened before the program starts and its address and token
 * are handed over in the configuration. That endpoint, the images and the run folder must outlive
 * the program, which the order of the local variables ensures.
 */
#include "ai/opencode_chat.h"

#include "ai/agent_runner.h"
#include "base/log.h"
#include "base/utf8.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

namespace quorval::ai {

namespace {

constexpr std::string_view kOpencodeNotFound = "Couldn't find the `opencode` binary (tried `{program}`). Install "
                                               "opencode and run `opencode auth login`, or set the CLI path in the "
                                               "provider's settings.";
constexpr std::string_view kOpencodeNoResponse
    = "opencode exited without a response. Make sure you've run `opencode auth login`.";

// The built-in tools of opencode; each is denied so that the model reaches
// the library only through the chat's own tools.
constexpr std::string_view kOpencodeDeniedTools[] = { "bash", "edit", "write", "patch", "read", "list", "glob", "grep",
    "webfetch", "websearch", "codesearch", "task", "skill", "todowrite", "todoread", "lsp", "question" };

bool opencode_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

std::string opencode_not_found_message(std::string_view program)
{
    // The placeholder must stay in the template: without it find returns npos and replace throws.
    std::string message(kOpencodeNotFound);
    auto const at = message.find("{program}");
    message.replace(at, std::string_view("{program}").size(), program);
    return message;
}

// The first of the places an error event may keep its text; nullptr when
// none is there.
nlohmann::json const* opencode_error_text(nlohmann::json const& event)
{
    auto const error = event.find("error");
    bool const error_object = error != event.end() && error->is_object();
    if (error_object) {
        // Presence decides here, not type. With {"error":{"data":{"message":5},"message":"x"}} the
        // 5 is returned, and read_opencode_line then skips the line, as it accepts strings only.
        if (auto const data = error->find("data"); data != error->end() && data->is_object()) {
            if (auto const message = data->find("message"); message != data->end())
                return &*message;
        }
        if (auto const message = error->find("message"); message != error->end())
            return &*message;
    }
    if (auto const message = event.find("message"); message != event.end())
        return &*message;
    // The name is the last resort, tried after the event's own "message", so the error object is
    // visited a second time.
    if (error_object) {
        if (auto const name = error->find("name"); name != error->end())
            return &*name;
    }
    return nullptr;
}

std::optional<OpencodePart> opencode_event_part(nlohmann::json const& event)
{
    auto const part = event.find("part");
    if (part == event.end() || !part->is_object())
        return std::nullopt;
    auto const text = part->find("text");
    if (text == part->end() || !text->is_string() || text->get_ref<std::string const&>().empty())
        return std::nullopt;
    // The part's own type picks the kind, not the type of the event around it. A
    // "message.part.updated" event can therefore carry either kind, and a part of some other type
    // gives none.
    auto const type = part->find("type");
    if (type == part->end() || !type->is_string())
        return std::nullopt;
    auto const& type_text = type->get_ref<std::string const&>();
    OpencodePart result;
    if (type_text == "text")
        result.kind = OpencodePartKind::Text;
    else if (type_text == "reasoning" || type_text == "thinking")
        result.kind = OpencodePartKind::Reasoning;
    else
        return std::nullopt;
    // A missing id is no reason to drop the part. Parts of one kind without an id share the entry
    // under the empty id in OpencodePartTexts.
    if (auto const id = part->find("id"); id != part->end() && id->is_string())
        result.id = id->get<std::string>();
    result.text = text->get<std::string>();
    return result;
}

} // namespace

OpencodeLine read_opencode_line(std::string_view line)
{
    auto const trimmed = trim_unicode_white_space(line);
    if (trimmed.empty())
        return OpencodeSkipLine {};
    auto const event = nlohmann::json::parse(trimmed, nullptr, false);
    // A failed parse gives a discarded value, which is no object either, so this one test covers
    // bad JSON as well as arrays and bare values. The find calls below rely on having an object.
    if (!event.is_object())
        return OpencodeSkipLine {};
    auto const type = event.find("type");
    if (type == event.end() || !type->is_string())
        return OpencodeSkipLine {};
    auto const& type_text = type->get_ref<std::string const&>();
    if (type_text == "error" || type_text == "session.error") {
        auto const* text = opencode_error_text(event);
        if (text && text->is_string())
            return OpencodeErrorLine { text->get<std::string>() };
        return OpencodeSkipLine {};
    }
    // These events hold nothing to show, yet they must not be skipped: run_opencode takes them as
    // the moment to check that the tools were connected.
    if (type_text == "tool_use" || type_text == "step_start")
        return OpencodeContentLine {};
    // The part may come out empty, for example when its text is still "". The line counts as
    // content all the same.
    if (type_text == "text" || type_text == "reasoning" || type_text == "message.part.updated")
        return OpencodeContentLine { opencode_event_part(event) };
    return OpencodeSkipLine {};
}

std::string OpencodePartTexts::update(OpencodePart const& part)
{
    auto& seen = part.kind == OpencodePartKind::Text ? m_text : m_reasoning;
    // For one id, "Hel" returns "Hel", then "Hello" returns "lo", and "Hello" again returns an
    // empty piece. If "Help" follows, it does not start with "Hello", so all of "Help" is
    // returned. The inserted flag marks the first sight of an id, when the whole text is new.
    auto [it, inserted] = seen.try_emplace(part.id);
    std::string piece;
    if (!inserted && part.text.starts_with(it->second))
        piece = part.text.substr(it->second.size());
    else
        piece = part.text;
    // Stored only after the piece is cut, since the cut needs the length of the old text.
    it->second = part.text;
    return piece;
}

std::string opencode_stdin_text(std::optional<std::string> const& system, std::string const& transcript)
{
    if (!system)
        return transcript;
    auto const trimmed = trim_unicode_white_space(*system);
    if (trimmed.empty())
        return transcript;
    return std::string(trimmed) + "\n\n---\n\n" + transcript;
}

std::vector<std::string> opencode_args(std::string_view model, std::vector<std::filesystem::path> const& image_files)
{
    std::vector<std::string> args { "run", "--format", "json" };
    auto const trimmed_model = trim_unicode_white_space(model);
    if (!trimmed_model.empty()) {
        args.emplace_back("-m");
        args.emplace_back(trimmed_model);
    }
    for (auto const& file : image_files) {
        args.emplace_back("-f");
        args.push_back(path_text(file));
    }
    return args;
}

std::string opencode_config(std::string_view url, std::string_view token)
{
    // nlohmann::json keeps its object keys sorted, as free-form JSON is
    // written here.
    nlohmann::json permission = nlohmann::json::object();
    // The wildcard covers tools that the list below does not name. It sorts ahead of the letters,
    // so it is also the first permission in the written text.
    permission["*"] = "deny";
    for (auto const tool : kOpencodeDeniedTools)
        permission[std::string(tool)] = "deny";
    // Matches tool names that begin with the server's name, "quorval", and an underscore. The key
    // under "mcp" below has to change along with it, or the chat's own tools would no longer
    // match.
    permission["quorval_*"] = "allow";
    nlohmann::json server = {
        { "headers", { { "Authorization", "Bearer " + std::string(token) } } },
        { "oauth", false },
        { "timeout", 30000 },
        { "type", "remote" },
        { "url", std::string(url) },
    };
    nlohmann::json config = nlohmann::json::object();
    config["mcp"] = { { "quorval", std::move(server) } };
    config["permission"] = std::move(permission);
    return config.dump();
}

ChatOutcome<> run_opencode(ChatTurn& turn, EnvLookup const& env)
{
    auto const& args = turn.args;
    // The images, the program's working folder and anything it writes there
    // go with the folder, however the run ends.
    auto folder = AgentRunFolder::create(env);
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    auto const images = write_temp_image(*folder, args.messages);
    // Declared after the folder and the images, so it is destroyed before them: the files are
    // removed while the list it refers to is alive and the folder still exists. Being a
    // destructor, it also covers the early returns below.
    struct ImageCleanup {
        std::vector<ImageArg> const& images;
        ~ImageCleanup() { remove_temp_images(images); }
    } const cleanup { images };

    auto const transcript = build_agent_transcript(
        args.messages, image_reference_texts(images, ImageFileReference::Placeholder));
    if (opencode_blank(transcript))
        return std::unexpected(chat_failure("Nothing to send to opencode."));

    auto const trimmed_program = std::string(trim_unicode_white_space(args.base_url));
    // The base URL setting holds the program's path or name for this provider; a blank one falls
    // back to "opencode".
    std::string const program = trimmed_program.empty() ? "opencode" : trimmed_program;
    auto const model = std::string(trim_unicode_white_space(args.model));
    log::info(kChatLogTarget, "spawn opencode run --format json",
        { { "provider", "opencode" }, { "model", model }, { "bin", program } });

    // Stays null when the chat offers no tools, and the connection checks below then never fail
    // the turn. Declared before the process, so that on an early return the process object goes
    // first and the endpoint after it.
    std::unique_ptr<CliToolsHandle> tools;
    std::string config;
    if (!args.tools.empty() && turn.env.start_cli_tools) {
        auto opened = turn.env.start_cli_tools(args.tools);
        if (!opened)
            return std::unexpected(chat_failure(std::move(opened.error())));
        tools = std::move(*opened);
        config = opencode_config(tools->url(), tools->token());
    }
    // Asks the handle anew at each call, so a connection made in the middle of the run counts from
    // then on.
    auto const tools_never_connected = [&tools] { return tools && !tools->connected(); };

    AgentCliLaunch launch;
    launch.program = program;
    launch.args = opencode_args(model, image_file_paths(images));
    launch.stdin_text = opencode_stdin_text(args.system, transcript);
    launch.env_pairs.emplace_back("OPENCODE_CONFIG_CONTENT", std::move(config));
    launch.not_found_message = opencode_not_found_message(program);
    launch.working_dir = folder->path();
    launch.clock = turn.env.clock;
    launch.env = env;
    auto spawned = spawn_agent_cli(std::move(launch));
    if (!spawned)
        return std::unexpected(chat_failure(std::move(spawned.error())));
    auto process = std::move(*spawned);

    OpencodePartTexts parts;
    bool text_sent = false;
    for (;;) {
        // The result has two layers: an error outside ends the turn, while a missing line inside
        // is the normal end of the output.
        auto next = next_agent_line(process, turn.cancel, turn.sink, tools.get());
        if (!next)
            return std::unexpected(std::move(next.error()));
        if (!*next)
            break;
        auto const line = read_opencode_line(**next);
        // An error line fails the turn even when deltas have already been sent.
        if (auto const* error = std::get_if<OpencodeErrorLine>(&line))
            return std::unexpected(chat_failure(error->message));
        auto const* content = std::get_if<OpencodeContentLine>(&line);
        if (!content)
            continue;
        // A model at work that never asked for the tools it was offered
        // cannot use them; going on would answer without the library.
        if (tools_never_connected())
            return std::unexpected(cli_mcp_unavailable("opencode"));
        if (!content->part)
            continue;
        auto piece = parts.update(*content->part);
        // A part reported again without growth has nothing to send.
        if (piece.empty())
            continue;
        if (content->part->kind == OpencodePartKind::Text) {
            emit_chat_event(turn.sink, DeltaEvent { std::move(piece) });
            // Set for answer text alone. A run that produced just reasoning still counts as one
            // without a response when it is finished below.
            text_sent = true;
        } else {
            emit_chat_event(turn.sink, ReasoningEvent { std::move(piece) });
        }
    }

    auto const message = finish_agent_cli(std::move(process), text_sent ? IgnoreFailure::Yes : IgnoreFailure::No,
        kOpencodeNoResponse, {}, turn.cancel);
    if (!message)
        return {};
    // A cancel is the user's doing, not a sign of the tools.
    if (turn.cancel.is_cancelled())
        return std::unexpected(cancelled_failure());
    // A program can end without printing any content line, and then the check inside the loop
    // never ran. Missing tools explain that better than the general message, so they are reported
    // first.
    if (tools_never_connected())
        return std::unexpected(cli_mcp_unavailable("opencode"));
    return std::unexpected(chat_failure(*message));
}

ChatOutcome<> stream_opencode_chat(ChatTurn& turn) { return run_opencode(turn, process_environment()); }

} // namespace quorval::ai
