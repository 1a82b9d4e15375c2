// A paper's attachments: the library commands' bodies.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_attachment_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
