// The Zotero commands, bound by zotero_area.cpp: the imports, syncs,
// checks and status in zotero_commands.cpp, the pushes and the connector's
// ping in zotero_push_commands.cpp. The import streams its progress on the
// call's channel and answers its summary; the checks and the status answer
// their records; none of them fails as a command once its arguments read.
#pragma once

#include "base/keyed_lock.h"

namespace quorval {

class AreaSetup;

/// The Zotero runs of this process, kept by the area.
struct ZoteroRuns {
    /// The universes an import or sync works on right now, one run at a
    /// time each (taken with try, by the root text as received).
    rt::KeyedLocks busy_roots;
    /// The universes whose sync state file is being rewritten.
    rt::KeyedLocks state_writes;
};

void register_zotero_commands(AreaSetup& setup);
void register_zotero_push_commands(AreaSetup& setup);

} // namespace quorval
