// Every alphaXiv operation is a call of a named tool on alphaXiv's MCP
// endpoint. This is the road from the held credential to a tool's answer:
// one MCP connection per bearer, opened once and reused; a refused bearer
// renewed once and retried; every failure one sentence; a tool's result
// reduced to its text or to JSON. Every function blocks (callers run on the
// blocking pool).
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "mcp/mcp_http_transport.h"
#include "mcp/tool_info.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::alphaxiv {

class AlphaxivContext;

inline constexpr std::string_view kNotConnectedMessage
    = "alphaXiv isn't connected. Connect it in Settings \u2192 alphaXiv.";
inline constexpr std::string_view kRefusedMessage = "alphaXiv refused the connection: the key was revoked or the "
                                                    "sign-in ended. Connect again in Settings \u2192 alphaXiv.";
/// The address of the API host would carry the credential where no secret
/// may go (anything but https, or plain http to this computer).
inline constexpr std::string_view kInsecureAddressMessage
    = "alphaXiv's address must use https, so the credential was not sent.";

/// A reply of the MCP endpoint longer than this fails the call.
inline constexpr std::size_t kAlphaxivMaxReplyBytes = std::size_t { 32 } << 20;
inline constexpr std::chrono::seconds kInitializeLimit { 20 };
inline constexpr std::chrono::seconds kToolCallLimit { 180 };
inline constexpr std::chrono::seconds kToolListPageLimit { 20 };
/// The tool list is served this long after its fetch.
inline constexpr std::chrono::seconds kToolListLifetime { 3600 };
inline constexpr int kMaxToolListPages = 20;

/// The connection for the held credential: the one kept for its bearer, or
/// a new one after the handshake (`initialize` within 20 s, then the
/// notification), which is then kept. A due access token is refreshed first.
/// Fails with kNotConnectedMessage without a credential, with a refusal
/// (401/403 of the handshake), or with the transport's sentence.
[[nodiscard]] mcp::McpResult<std::shared_ptr<mcp::McpHttpTransport>> alphaxiv_connection(AlphaxivContext& context);

/// `tools/call` of `tool` with `arguments` (any JSON) within 180 s: the
/// result object. A refusal gets one forced refresh and one more attempt on
/// a new connection; a refusal that stays sets `refused`, drops the kept
/// connection and fails with kRefusedMessage. Every other failure is
/// "alphaXiv: " and the transport's sentence (kNotConnectedMessage as it is),
/// and leaves the connection kept.
[[nodiscard]] Result<Json> call_alphaxiv_tool(AlphaxivContext& context, std::string_view tool, Json const& arguments);

/// The `text` of a result's "text" content items joined by "\n"; "" without
/// `content`. A result whose `isError` is true fails with "alphaXiv: " and
/// the first 400 characters of that text, trimmed.
[[nodiscard]] Result<std::string> tool_result_text(Json const& result);

[[nodiscard]] Result<std::string> call_alphaxiv_tool_text(
    AlphaxivContext& context, std::string_view tool, Json const& arguments);
/// The text read as one JSON document; text that is not JSON fails with
/// "alphaXiv sent an unexpected reply to <tool>.".
[[nodiscard]] Result<Json> call_alphaxiv_tool_json(AlphaxivContext& context, std::string_view tool, Json const& arguments);

/// alphaXiv's tools: the list fetched within the last hour, else fetched now
/// (at most 20 `tools/list` pages of 20 s each) and kept. Any refusal fails
/// with kRefusedMessage, without a refresh; a failure to connect is its own
/// sentence; a failing page is "alphaXiv: " and its sentence, and keeps
/// nothing.
[[nodiscard]] Result<std::vector<mcp::McpToolInfo>> alphaxiv_tool_list(AlphaxivContext& context);

/// The feed-cache prefix a successful call of `tool` makes stale: the folder
/// edits "alphaxiv:folder:", the follows "alphaxiv:following:", else none.
[[nodiscard]] std::optional<std::string_view> alphaxiv_edit_purge_prefix(std::string_view tool);

/// Any tool by name, for the front end: {"result": the tool's result}. A
/// successful call (also one whose result has `isError`) drops the feeds its
/// tool makes stale; a failed one touches nothing.
[[nodiscard]] Result<Json> alphaxiv_call(AlphaxivContext& context, std::string_view tool, Json const& arguments);

} // namespace quorval::alphaxiv
