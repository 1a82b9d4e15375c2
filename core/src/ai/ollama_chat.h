// One chat turn against an Ollama server through its native API: the request
// body, the two addresses, the context-length lookup that lets a long chat
// widen the model's context window, and the reader of one line of the
// newline-delimited JSON answer. No key, no tools and no reasoning switch
// are sent: a local Ollama server needs none of them.
#pragma once

#include "ai/chat_stream.h"
#include "ai/chat_turn.h"
#include "base/cancel.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::ai {

/// The whole /api/show exchange, connecting included, may take this long.
inline constexpr std::chrono::seconds kOllamaLookupTimeout { 4 };

/// `base_url` without every "/" at its end; nothing else is trimmed, and an
/// empty address stays empty.
[[nodiscard]] std::string ollama_trimmed_base(std::string_view base_url);
/// The trimmed base plus "/chat" when it ends in "/api", else plus "/api/chat".
[[nodiscard]] std::string ollama_chat_url(std::string_view trimmed_base);
/// The trimmed base without every trailing "/api", plus "/api/show".
[[nodiscard]] std::string ollama_show_url(std::string_view trimmed_base);
/// The key of OllamaContextLengths: the trimmed base, a NUL, the model.
[[nodiscard]] std::string ollama_context_key(std::string_view trimmed_base, std::string_view model);

/// The bytes of the system prompt (when present, even empty) and of every
/// text part; images, roles and tool parts do not count.
[[nodiscard]] std::uint64_t ollama_size_estimate(ChatStartArgs const& args);

/// The "num_ctx" for a chat of `estimate` bytes on a model whose context
/// length is known: none below 8,196 bytes, else the next of the steps
/// 8,192 … 262,144, 1,048,576 or the model's own length, never more than
/// that length. A length of 0 says nothing about the model and gives none.
[[nodiscard]] std::optional<std::uint64_t> choose_num_ctx(std::uint64_t estimate, std::uint64_t context_length);

/// The compact JSON request body, keys in ascending byte order: "messages"
/// (the system prompt first when not empty, then each message's role, its
/// texts joined and the base64 payloads of its data-URL images), "model",
/// "options" (only with a temperature or a `num_ctx`) and "stream": true.
[[nodiscard]] std::string ollama_chat_body(ChatStartArgs const& args, std::optional<std::uint64_t> num_ctx);

/// The context length Ollama reports for the model, from the program's
/// table when it was asked recently, else from /api/show through a client of
/// `env.build_client` limited to kOllamaLookupTimeout. Never a failure: a
/// server that is down, a refusal, a body that is not JSON, no length or a
/// length of 0 give nullopt, which is believed for
/// OllamaContextLengths::kUnknownKeptFor. A lookup stopped by `cancel` is
/// not stored.
[[nodiscard]] std::optional<std::uint64_t> lookup_ollama_context_length(ChatEnvironment const& env,
    std::string_view trimmed_base, std::string_view model, rt::CancellationToken const& cancel = {});

/// One line of the answer: a "delta" for a non-empty "message"."content";
/// with "done": true the batch is done and carries a "usage" of
/// "prompt_eval_count" and "eval_count" (each only as a non-negative
/// integer). A blank line or a value that is no object gives nothing; a line
/// that is not JSON fails with "Invalid NDJSON: …", and a string "error"
/// fails with that text (a sentence of our own when it is empty).
[[nodiscard]] ChatOutcome<EventBatch> parse_ollama_line(std::string_view line);

} // namespace quorval::ai
