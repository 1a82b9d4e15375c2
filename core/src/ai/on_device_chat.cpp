/*
 * Runs one chat turn by starting a helper program and exchanging lines of JSON with it over stdin
 * and stdout. The conversation goes out as a single start line; the loop in
 * stream_on_device_chat_in then reads one line at a time and passes text on to the sink as it
 * arrives. When the helper asks for a tool, the turn runs it against the open library and writes
 * the result back on the same stdin before reading on, so input must stay open until the loop
 * ends. A tool that fails is reported to the helper as a result and does not end the turn.
 */
#include "ai/on_device_chat.h"

#include "ai/agent_runner.h"
#include "base/log.h"
#include "base/utf8.h"
#include "db/index_db.h"
#include "db/paper_reads.h"
#include "db/search.h"
#include "graph/notes_search.h"
#include "pdf/text.h"
#include "platform/path_guard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

namespace quorval::ai {

namespace {

namespace fs = std::filesystem;

// How a developer gets the helper on a Mac checkout: it is a Swift package
// beside the application's sources.
constexpr std::string_view kOnDeviceBuildCommand = "swift build -c release --package-path helpers/applefm";

std::string on_device_trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// Counts code points, not bytes: next_code_point moves `i` forward itself, so the loop header
// advances only `count`. An "é" stored in two bytes counts as 1.
std::size_t on_device_char_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        next_code_point(text, i);
    return count;
}

// Writes an absent value as an explicit null, so the member is still there for the helper to read.
nlohmann::json on_device_optional(std::optional<std::string> const& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A required text argument, trimmed; nothing when `args` is no object with
// members, or the member is no string or blank.
std::optional<std::string> on_device_text_arg(Json const& args, std::string_view key)
{
    if (!args.is_object() || args.empty())
        return std::nullopt;
    auto const found = args.find(key);
    if (found == args.end() || !found->is_string())
        return std::nullopt;
    auto trimmed = on_device_trimmed(found->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

OnDeviceToolResult on_device_search_library(std::string const& root, Json const& args)
{
    auto query = on_device_text_arg(args, "query");
    if (!query)
        return std::unexpected(std::string("search_library needs a `query`."));
    db::SearchArgs search { .root_path = root, .query = std::move(*query), .limit = on_device_tool_limit(args) };
    // A missing, non-string or blank tag all come out as nullopt, so a tag of spaces is handled as
    // if none had been given.
    search.tag = on_device_text_arg(args, "tag");
    auto hits = db::papers_search_fts(search);
    if (!hits)
        return std::unexpected(std::move(hits.error()));
    std::string_view matched = "all words";
    // The looser search runs only when the strict one found nothing, so a hit on every word is
    // never mixed with partial ones. If both come back empty, `matched` stays "all words" and
    // `total` is 0.
    if (hits->empty()) {
        search.any_words = true;
        hits = db::papers_search_fts(search);
        if (!hits)
            return std::unexpected(std::move(hits.error()));
        if (!hits->empty())
            matched = "some words";
    }
    // `total` is the number of hits in this reply, not a count of everything in the library that
    // would match.
    return nlohmann::json { { "hits", library_hits_tool_json(*hits) }, { "matched", matched },
        { "total", hits->size() } };
}

OnDeviceToolResult on_device_search_notes(std::string const& root, Json const& args)
{
    auto const query = on_device_text_arg(args, "query");
    if (!query)
        return std::unexpected(std::string("search_notes needs a `query`."));
    auto found = graph::notes_search_for_tools(root, *query, on_device_tool_limit(args));
    if (!found)
        return std::unexpected(std::move(found.error()));
    return nlohmann::json { { "hits", note_hits_tool_json(found->hits) }, { "scanned", found->scanned },
        { "truncated", found->truncated } };
}

// The paper's text, trimmed; "" when it cannot be read. The path comes from
// the index, so it is only opened where it stays inside the universe.
std::string on_device_paper_text(std::string const& root, std::string const& pdf_path, EnvLookup const& env)
{
    fs::path path(pdf_path);
    // A relative path is taken from the library root, not from the process's working folder, and
    // is joined before the guard judges it.
    if (path.is_relative())
        path = fs::path(root) / path;
    auto const guarded = platform::guard_path_from_data(path, root, platform::DataUse::Read, env);
    if (!guarded) {
        log::warn(kChatLogTarget, "on-device read_paper: PDF path refused", { { "reason", guarded.error() } });
        return {};
    }
    // Opens the path the guard returned rather than the one built above, so what was checked is
    // what gets read.
    auto text = pdf::pdf_extract_text_pages(guarded->string());
    if (!text)
        return {};
    return on_device_trimmed(*text);
}

OnDeviceToolResult on_device_read_paper(std::string const& root, Json const& args, EnvLookup const& env)
{
    auto const id = on_device_text_arg(args, "id");
    if (!id)
        return std::unexpected(std::string("read_paper needs a document `id` from a search_library hit."));
    auto index = db::open_index_db(root);
    if (!index)
        return std::unexpected(index.error().text());
    auto row = db::get_paper_row(**index, *id);
    if (!row)
        return std::unexpected(row.error().text());
    // Two layers: the outer one failed if the query itself failed, the inner one is empty when the
    // query worked but no document has this id. The second message points the model back to
    // search_library, so it can recover within the turn.
    if (!*row)
        return std::unexpected("No document with id \"" + *id + "\". Use search_library to find one.");
    auto const& paper = **row;

    std::string text;
    std::size_t total_chars = 0;
    if (paper.pdf_path) {
        auto const whole = on_device_paper_text(root, *paper.pdf_path, env);
        // Counted on the whole text before the cut, so `totalChars` tells the model how much there
        // is even when `text` holds only the beginning. An unreadable PDF gives "" and 0, which
        // leaves `truncated` false while `hasPdf` stays true.
        total_chars = on_device_char_count(whole);
        text = std::string(first_code_points(whole, kOnDevicePaperTextChars));
    }
    bool const truncated = on_device_char_count(text) < total_chars;
    return nlohmann::json {
        { "id", paper.id },
        { "title", on_device_optional(paper.title) },
        { "authors", paper.authors },
        { "year", paper.year ? nlohmann::json(*paper.year) : nlohmann::json(nullptr) },
        { "venue", on_device_optional(paper.venue) },
        { "doi", on_device_optional(paper.doi) },
        { "arxivId", on_device_optional(paper.arxiv_id) },
        { "abstract", on_device_optional(paper.abstract) },
        { "hasPdf", paper.pdf_path.has_value() },
        { "text", std::move(text) },
        { "totalChars", total_chars },
        { "truncated", truncated },
    };
}

// Compact JSON and "\n"; the helper reads whole lines. Text that is not
// UTF-8 is written with U+FFFD rather than failing the turn.
std::string on_device_line_text(nlohmann::json const& value)
{
    // An indent of -1 keeps the JSON on one line, and line breaks inside strings are escaped, so
    // the "\n" added here is the only real one.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace

// For this provider the base URL setting holds the helper's path; blank falls back to the default
// program.
std::string on_device_program(std::string_view base_url)
{
    auto program = on_device_trimmed(base_url);
    return program.empty() ? std::string(kOnDeviceDefaultProgram) : program;
}

std::string on_device_not_found_message(std::string_view program)
{
    return "Couldn't find the Apple Foundation Models helper (tried `" + std::string(program)
        + "`). It ships with the macOS app; in dev, build it with `" + std::string(kOnDeviceBuildCommand)
        + "` and set the binary path in the provider's settings.";
}

ChatOutcome<std::string> on_device_start_line(ChatStartArgs const& args)
{
    auto prompt = build_agent_transcript(args.messages, {});
    // Trimming is only for this test; the prompt is sent with its white space intact.
    if (trim_unicode_white_space(prompt).empty())
        return std::unexpected(chat_failure("Nothing to send to the on-device model."));
    // Stays null when the system prompt is absent or blank, so the member is written either way.
    nlohmann::json instructions = nullptr;
    if (args.system) {
        if (auto trimmed = on_device_trimmed(*args.system); !trimmed.empty())
            instructions = std::move(trimmed);
    }
    nlohmann::json const start { { "instructions", std::move(instructions) }, { "prompt", std::move(prompt) },
        { "type", "start" } };
    // Unlike on_device_line_text, this dump is strict and throws on text that is not UTF-8. The
    // catch turns that into a failed turn, before any folder or process exists.
    try {
        return start.dump() + "\n";
    } catch (std::exception const& error) {
        return std::unexpected(chat_failure(std::string("Failed to encode on-device request: ") + error.what()));
    }
}

// Returns nullopt for every line to be skipped: blank, not JSON, not an object, without a string
// "type", of an unknown type, or an empty delta. The caller reads on after such a line, so stray
// output from the helper does not end the turn.
std::optional<OnDeviceLine> parse_on_device_line(std::string_view line)
{
    auto const trimmed = trim_unicode_white_space(line);
    if (trimmed.empty())
        return std::nullopt;
    auto const value = Json::parse(trimmed, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    auto const type = value.find("type");
    if (type == value.end() || !type->is_string())
        return std::nullopt;
    auto const& kind = type->get_ref<std::string const&>();
    auto const text_of = [&](std::string_view key) -> std::string {
        auto const found = value.find(key);
        return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    if (kind == "delta") {
        auto text = text_of("text");
        if (text.empty())
            return std::nullopt;
        return OnDeviceDelta { std::move(text) };
    }
    if (kind == "tool-call") {
        auto const args = value.find("args");
        // A call with missing members is still passed on, with "" or null in their place, so the
        // helper gets a reply instead of waiting for one. Null args are handled further on: text
        // arguments count as missing and the limit takes its default.
        return OnDeviceToolCall { text_of("id"), text_of("name"), args == value.end() ? Json(nullptr) : *args };
    }
    if (kind == "error") {
        auto message = text_of("message");
        if (message.empty())
            message = "Apple Foundation Models reported an error";
        return OnDeviceError { std::string(first_code_points(message, kOnDeviceErrorChars)) };
    }
    if (kind == "done")
        return OnDeviceDone {};
    return std::nullopt;
}

// Whole numbers are brought into 1 to kOnDeviceMaxLimit, so 0 becomes 1. Anything else, such as
// -3, 5.5 or "5", gives the default instead of an error.
std::uint32_t on_device_tool_limit(Json const& args)
{
    if (!args.is_object())
        return kOnDeviceDefaultLimit;
    auto const found = args.find("limit");
    if (found == args.end())
        return kOnDeviceDefaultLimit;
    // Clamped at 64 bits before narrowing; cast first, 4,294,967,297 would wrap round to 1.
    if (found->is_number_unsigned())
        return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(found->get<std::uint64_t>(), 1, kOnDeviceMaxLimit));
    // Parsed non-negative integers are stored as unsigned and handled above. This covers a value
    // built in code from a signed integer, which keeps its signed type even when it is not
    // negative.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(found->get<std::int64_t>(), 1, kOnDeviceMaxLimit));
    return kOnDeviceDefaultLimit;
}

nlohmann::json library_hits_tool_json(std::span<db::FtsHit const> hits)
{
    auto list = nlohmann::json::array();
    for (auto const& hit : hits)
        list.push_back({ { "id", hit.id }, { "snippet", hit.snippet }, { "title", on_device_optional(hit.title) } });
    return list;
}

nlohmann::json note_hits_tool_json(std::span<graph::NoteSearchHit const> hits)
{
    auto list = nlohmann::json::array();
    for (auto const& hit : hits)
        list.push_back({ { "path", hit.path }, { "snippet", hit.snippet }, { "title", hit.title } });
    return list;
}

// The root is checked before the name, so without an open universe even an unknown tool gets the
// "No universe" text. Errors returned here are worded for the model, which receives them as the
// tool's result.
OnDeviceToolResult run_on_device_tool(
    std::string_view name, Json const& args, std::optional<std::string> const& root_path, EnvLookup const& env)
{
    auto const root = root_path ? on_device_trimmed(*root_path) : std::string();
    if (root.empty())
        return std::unexpected(std::string("No universe is open, so the library tools are unavailable."));
    if (name == "search_library")
        return on_device_search_library(root, args);
    if (name == "search_notes")
        return on_device_search_notes(root, args);
    if (name == "read_paper")
        return on_device_read_paper(root, args, env);
    return std::unexpected("Unknown on-device tool: " + std::string(name));
}

std::string on_device_tool_reply(std::string_view id, OnDeviceToolResult const& result)
{
    // The result is JSON text inside a JSON string, so it is encoded twice: {"total":0} travels as
    // "{\"total\":0}". An error goes as its plain sentence, and `isError` tells the two apart.
    std::string content = result ? result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : result.error();
    return on_device_line_text(nlohmann::json { { "content", std::move(content) }, { "id", id },
        { "isError", !result.has_value() }, { "type", "tool-result" } });
}

ChatOutcome<> stream_on_device_chat_in(ChatTurn& turn, EnvLookup const& env)
{
    // Built first, so a turn with nothing to send ends before a folder is made or the helper
    // started.
    auto start_line = on_device_start_line(turn.args);
    if (!start_line)
        return std::unexpected(std::move(start_line.error()));

    // The helper writes no files; the folder is only its working folder, so
    // nothing it leaves there outlives the turn.
    auto folder = AgentRunFolder::create(env);
    if (!folder)
        return std::unexpected(std::move(folder.error()));

    auto const program = on_device_program(turn.args.base_url);
    AgentCliLaunch launch;
    launch.program = program;
    launch.stdin_text = std::move(*start_line);
    launch.not_found_message = on_device_not_found_message(program);
    // Tool results are written to this same stdin later; closed after the start line, it would
    // leave every tool call without an answer.
    launch.keep_stdin_open = KeepInputOpen::Yes;
    launch.working_dir = folder->path();
    launch.clock = turn.env.clock;
    launch.env = env;
    auto spawned = spawn_agent_cli(std::move(launch));
    if (!spawned)
        return std::unexpected(chat_failure(std::move(spawned.error())));
    auto cli = std::move(*spawned);

    // Set only by a non-empty delta. Tool calls do not count, so a helper that calls tools and
    // then ends without text has still produced nothing.
    bool produced = false;
    for (;;) {
        auto next = next_agent_line(cli, turn.cancel, turn.sink);
        if (!next)
            return std::unexpected(std::move(next.error()));
        // No line and no error means the output has ended; this leaves the loop the same way
        // "done" does.
        if (!*next)
            break;
        auto line = parse_on_device_line(**next);
        if (!line)
            continue;
        if (auto* delta = std::get_if<OnDeviceDelta>(&*line)) {
            produced = true;
            emit_chat_event(turn.sink, DeltaEvent { std::move(delta->text) });
        } else if (auto* error = std::get_if<OnDeviceError>(&*line)) {
            // Ends the turn as failed even when text has already reached the sink.
            return std::unexpected(chat_failure(std::move(error->message)));
        } else if (std::holds_alternative<OnDeviceDone>(*line)) {
            break;
        } else if (auto* call = std::get_if<OnDeviceToolCall>(&*line)) {
            // Sent before the tool runs, so the call can be shown while a slow search is under
            // way. The event gets copies because id, name and args are used again below.
            emit_chat_event(turn.sink, ToolCallEvent { call->id, call->name, call->args });
            // Runs within the loop: the helper's next line is read only after this result has been
            // written, so calls are answered in the order they came.
            auto const result = run_on_device_tool(call->name, call->args, turn.args.root_path, env);
            log::info(kChatLogTarget, "on-device tool ran",
                { { "tool", call->name }, { "ok", result.has_value() } });
            auto reply = on_device_tool_reply(call->id, result);
            if (!cli.process->input_open()) {
                cli.process->stop();
                return std::unexpected(chat_failure("On-device helper requested a tool but its stdin was closed."));
            }
            if (!cli.process->write_input(std::move(reply))) {
                cli.process->stop();
                return std::unexpected(chat_failure("Lost the on-device helper while sending a tool result."));
            }
        }
    }

    // Tells the helper that no more input is coming. One still reading stdin would otherwise see
    // no end to it while finish_agent_cli winds the process up.
    cli.process->close_input();
    // Once text has been shown, a bad ending of the helper is not turned into a failure over an
    // answer the user already has. With no text, it is reported.
    auto const failed = finish_agent_cli(std::move(cli), produced ? IgnoreFailure::Yes : IgnoreFailure::No,
        "The on-device model produced no output.", {}, turn.cancel);
    if (failed)
        return std::unexpected(chat_failure(*failed));
    return {};
}

ChatOutcome<> stream_on_device_chat(ChatTurn& turn) { return stream_on_device_chat_in(turn, process_environment()); }

} // namespace quorval::ai
