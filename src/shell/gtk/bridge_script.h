// The script that gives every page its way to the back end, and the snippets
// the shell runs in a page to hand it events and channel messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quorval::shell {

/// The bridge: `window.__QUORVAL__` with invoke, channel, listen, emit and
/// emitTo (described at the top of the script). `ipc_base` is the address
/// the calls are posted to, ending in "/".
std::string bridge_script(std::string_view ipc_base);

/// Hands `payload` to the page's listeners of `event`.
std::string event_script(std::string const& event, Json const& payload);

/// Hands `message` to the page's channel `id`.
std::string channel_script(std::uint32_t id, Json const& message);

} // namespace quorval::shell
