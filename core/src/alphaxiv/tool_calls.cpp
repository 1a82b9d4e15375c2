/*
 * Carries tool calls to alphaXiv around one shared credentials record, which holds the credential,
 * the open connection, the tool list and the refused mark. A call goes from alphaxiv_call, or from
 * the text and JSON readers, down to call_alphaxiv_tool, which gets its connection from
 * alphaxiv_connection; the result comes back up the same way, and an error ends the stage it
 * meets. The record is taken for short looks and stores and let go before a handshake or request.
 * It may therefore change meanwhile, which alphaxiv_connection detects by comparing generations.
 */
#include "alphaxiv/tool_calls.h"

#include "alphaxiv/credentials.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "mcp/mcp_client.h"
#include "net/url_checks.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorval::alphaxiv {

namespace {

constexpr std::size_t kAlphaxivErrorTextChars = 400;

struct AlphaxivHeld {
    std::optional<Credentials> credentials;
    std::uint64_t generation = 0;
};

// Copies the values out and lets the record go on return, so the caller can refresh and connect
// without holding it.
AlphaxivHeld alphaxiv_held(AlphaxivContext& context)
{
    auto record = context.alphaxiv_credentials_cache();
    return { record->credentials, record->generation };
}

} // namespace

mcp::McpResult<std::shared_ptr<mcp::McpHttpTransport>> alphaxiv_connection(AlphaxivContext& context)
{
    auto held = alphaxiv_held(context).credentials;
    if (!held)
        return std::unexpected(mcp::McpTransportError::text(std::string(kNotConnectedMessage)));
    if (access_token_due(*held, context.now_ms())) {
        // Nothing from the refresh leaves the old token to be tried: a
        // refusal then leads to the forced refresh of the call.
        if (auto refreshed = context.refresh_alphaxiv_token(false))
            held = std::move(refreshed);
    }
    // Read after the refresh: a renewed token that changes the bearer no longer matches the kept
    // connection and so leads to a new handshake.
    auto const bearer = credentials_bearer(*held);

    std::uint64_t generation = 0;
    {
        // The generation is noted under the same hold as the failed lookup, so a store at any
        // later moment shows in the comparison after the handshake. The block ends the hold before
        // the slow network work.
        auto record = context.alphaxiv_credentials_cache();
        if (record->mcp_connection && record->mcp_connection->bearer == bearer)
            return record->mcp_connection->connection;
        generation = record->generation;
    }

    auto const endpoint = context.api_url(kMcpPath);
    // Checked before the transport is given the bearer, so a forbidden address gets no handshake
    // carrying it.
    if (!net::may_carry_secret(endpoint, net::LocalNetwork::No))
        return std::unexpected(mcp::McpTransportError::text(std::string(kInsecureAddressMessage)));
    auto client = mcp::build_mcp_http_client();
    if (!client)
        return std::unexpected(mcp::McpTransportError::text(std::move(client).error()));
    mcp::McpHttpOptions options;
    options.first_id = 1;
    options.max_message_bytes = kAlphaxivMaxReplyBytes;
    options.clock = context.services().clock;
    auto connection = std::make_shared<mcp::McpHttpTransport>(endpoint, bearer, std::move(*client), options);
    if (auto opened = mcp::mcp_client_initialize(*connection, kInitializeLimit, context.services().app_version);
        !opened)
        return std::unexpected(std::move(opened).error());

    auto record = context.alphaxiv_credentials_cache();
    // A store since the look above (a sign-out, another account) keeps the
    // record as it left it; this call still runs on what it opened.
    if (record->generation == generation)
        record->mcp_connection = AlphaxivOpenConnection { bearer, connection };
    return connection;
}

Result<Json> call_alphaxiv_tool(AlphaxivContext& context, std::string_view tool, Json const& arguments)
{
    Json params = Json::object();
    params["arguments"] = arguments;
    params["name"] = tool;
    // The loop has no end condition of its own: only a refused first attempt with a successful
    // refresh continues, so attempt 2 returns on every path.
    for (int attempt = 1;; ++attempt) {
        mcp::McpTransportError failure;
        // Asked for again on each attempt, so that the second reads the renewed credential.
        auto connection = alphaxiv_connection(context);
        if (connection) {
            auto result = mcp::mcp_http_request(**connection, "tools/call", params, kToolCallLimit);
            if (result)
                return std::move(*result);
            failure = std::move(result).error();
        } else {
            // A refused handshake and a refused call end in the same variable, so both get the
            // forced refresh below.
            failure = std::move(connection).error();
        }
        if (failure.is_unauthorized()) {
            // The attempt number is tested first, so a second refusal asks for no further refresh.
            // A refresh that yields nothing falls through to the refused mark at once.
            if (attempt == 1 && context.refresh_alphaxiv_token(true))
                continue;
            auto record = context.alphaxiv_credentials_cache();
            record->refused = true;
            // Without this, a later call with the same bearer would reuse the refused connection
            // instead of making a new handshake.
            record->mcp_connection.reset();
            return std::unexpected(std::string(kRefusedMessage));
        }
        // Recognised by its text, so alphaxiv_connection must return exactly this constant; a
        // changed wording there would get the prefix below.
        if (failure.message == kNotConnectedMessage)
            return std::unexpected(std::move(failure.message));
        return std::unexpected("alphaXiv: " + failure.message);
    }
}

// Only an object can hold content or isError; any other JSON gives an empty text and no failure.
Result<std::string> tool_result_text(Json const& result)
{
    std::string text;
    if (result.is_object()) {
        auto const content = result.find("content");
        if (content != result.end() && content->is_array()) {
            bool first = true;
            for (auto const& item : *content) {
                if (!item.is_object())
                    continue;
                auto const type = item.find("type");
                auto const piece = item.find("text");
                // Skipped items add no separator: text "a", an image and text "b" give "a\nb".
                if (type == item.end() || *type != "text" || piece == item.end() || !piece->is_string())
                    continue;
                // A flag, not a test for empty text, keeps the separator after an empty first
                // piece.
                if (!first)
                    text += '\n';
                text += piece->get_ref<std::string const&>();
                first = false;
            }
        }
        auto const is_error = result.find("isError");
        // The type is checked first because get<bool> throws on other values; the string "true"
        // doesn't count as an error.
        if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) {
            // Cut first and trimmed after, so leading white space uses up the limit: 10 spaces
            // before 500 letters leave 390 letters.
            auto const head = first_code_points(text, kAlphaxivErrorTextChars);
            return std::unexpected("alphaXiv: " + std::string(trim_unicode_white_space(head)));
        }
    }
    return text;
}

Result<std::string> call_alphaxiv_tool_text(AlphaxivContext& context, std::string_view tool, Json const& arguments)
{
    auto const result = QV_TRY(call_alphaxiv_tool(context, tool, arguments));
    return tool_result_text(result);
}

Result<Json> call_alphaxiv_tool_json(AlphaxivContext& context, std::string_view tool, Json const& arguments)
{
    auto const text = QV_TRY(call_alphaxiv_tool_text(context, tool, arguments));
    // A result without text items arrives as an empty string, which is no JSON document, so it
    // fails with the sentence below as well.
    auto value = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!value)
        return std::unexpected("alphaXiv sent an unexpected reply to " + std::string(tool) + ".");
    return std::move(*value);
}

Result<std::vector<mcp::McpToolInfo>> alphaxiv_tool_list(AlphaxivContext& context)
{
    {
        // The block lets the record go before alphaxiv_connection takes it again. A list exactly
        // 3600 s old is already fetched anew.
        auto record = context.alphaxiv_credentials_cache();
        if (record->tool_list && context.clock().now() - record->tool_list->fetched_at < kToolListLifetime)
            return record->tool_list->tools;
    }
    auto connection = alphaxiv_connection(context);
    if (!connection) {
        if (connection.error().is_unauthorized())
            return std::unexpected(std::string(kRefusedMessage));
        return std::unexpected(std::move(connection).error().message);
    }
    std::vector<mcp::McpToolInfo> tools;
    std::optional<std::string> cursor;
    // The bound stops a server that keeps sending cursors; after page 20 the tools gathered so far
    // count as the list.
    for (int page = 0; page < kMaxToolListPages; ++page) {
        Json params = Json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto result = mcp::mcp_http_request(**connection, "tools/list", params, kToolListPageLimit);
        if (!result) {
            if (result.error().is_unauthorized())
                return std::unexpected(std::string(kRefusedMessage));
            return std::unexpected("alphaXiv: " + result.error().message);
        }
        // Cleared before the reply is read: otherwise a last page without nextCursor would leave
        // the old cursor in place and be requested again.
        cursor.reset();
        if (result->is_object()) {
            if (auto const entries = result->find("tools"); entries != result->end() && entries->is_array()) {
                for (auto const& entry : *entries) {
                    // An entry that doesn't parse is left out without failing the page.
                    if (auto tool = mcp::parse_mcp_tool(entry))
                        tools.push_back(std::move(*tool));
                }
            }
            if (auto const next = result->find("nextCursor"); next != result->end() && next->is_string())
                cursor = next->get<std::string>();
        }
        if (!cursor)
            break;
    }
    // Stored only after the last page, so a failure on the way leaves the earlier list as it was.
    // The lifetime counts from this moment, not from the first request.
    auto record = context.alphaxiv_credentials_cache();
    record->tool_list = AlphaxivToolList { context.clock().now(), tools };
    return tools;
}

// Names must match exactly, case included. The returned views point at string literals, so they
// stay valid after the call.
std::optional<std::string_view> alphaxiv_edit_purge_prefix(std::string_view tool)
{
    static constexpr std::string_view kFolderEdits[] = { "create_folder", "rename_folder", "delete_folder",
        "save_papers_to_folder", "remove_papers_from_folder", "move_papers_between_folders" };
    for (auto const name : kFolderEdits) {
        if (tool == name)
            return "alphaxiv:folder:";
    }
    if (tool == "follow_researcher" || tool == "unfollow_researcher")
        return "alphaxiv:following:";
    return std::nullopt;
}

Result<Json> alphaxiv_call(AlphaxivContext& context, std::string_view tool, Json const& arguments)
{
    auto result = QV_TRY(call_alphaxiv_tool(context, tool, arguments));
    // A failed call has already returned above. Purging after the edit also drops feeds that were
    // cached with the old state while the call ran.
    if (auto const prefix = alphaxiv_edit_purge_prefix(tool))
        context.purge_feed_cache_prefix(*prefix);
    return json::encode(mcp::McpToolCallAnswer { std::move(result) });
}

} // namespace quorval::alphaxiv
