// The script every embedded page runs at the start of each document. An
// outside page has no way to call the back end, so the script speaks through
// the one request any page can make, opening a window: it opens "ov:"
// addresses the host recognises and never lets through ("ov://activate" on a
// mouse press, "ov://nav?u=" when the top frame's address changes,
// "ov://open?d=tab&u=" for a link the user wants in a new tab). It forwards
// application shortcuts through the document title ("__ov_kbd_v1:" and the
// key as JSON) and hides the Share buttons of the AI chat sites.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorval {

/// The web apps of the AI chat services whose Share buttons are hidden:
/// Anthropic's Claude, OpenAI's ChatGPT and Google's Gemini.
inline constexpr std::string_view kChatAppHosts[] = { "claude.ai", "chatgpt.com", "gemini.google.com" };

inline constexpr std::string_view kKeyboardTitlePrefix = "__ov_kbd_v1:";

/// The script, hiding Share buttons on `chat_hosts` (lower case) and their
/// subdomains.
[[nodiscard]] std::string embedded_page_script(std::span<std::string const> chat_hosts);

} // namespace quorval
