// The window's own secrets: three commands that read, write and delete
// entries of the application's credential-store service.
#pragma once

namespace quorval {

class Dispatcher;
struct AppServices;

void register_secret_store_commands(Dispatcher& dispatcher, AppServices const& services);

} // namespace quorval
