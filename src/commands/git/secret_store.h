// The window's own secrets: three commands that read, write and delete
// entries of the application's credential-store service.
#pragma once

namespace quorval {

class AreaSetup;

void register_secret_store_commands(AreaSetup& setup);

} // namespace quorval
