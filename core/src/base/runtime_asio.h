// The runtime's worker pool as an Asio io_context, for .cpp files that use
// Asio themselves (sockets, strands, steady timers, coroutines). Include it
// only from .cpp files: it pulls in all of Asio.
#pragma once

#include "base/runtime.h"

#include <asio/io_context.hpp>

namespace quorval::rt {

/// The io_context that the runtime's worker threads run. A handler that throws
/// is logged and the worker carries on.
asio::io_context& io_context(Runtime& runtime);

} // namespace quorval::rt
