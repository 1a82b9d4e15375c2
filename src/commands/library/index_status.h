// The index's migration status for the front end: `db_migration_status`.
#pragma once

namespace quorval {

class AreaSetup;

void register_index_status_commands(AreaSetup& setup);

} // namespace quorval
