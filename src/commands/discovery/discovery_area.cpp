#include "areas/area_list.h"
#include "areas/area_setup.h"

#include "commands/discovery/author_works.h"
#include "commands/discovery/discover.h"
#include "commands/discovery/doi_resolve.h"
#include "commands/discovery/epo_commands.h"
#include "commands/discovery/feeds.h"
#include "commands/discovery/recommend_commands.h"
#include "commands/discovery/searches.h"
#include "commands/discovery/topic_commands.h"

namespace quorval {

// The searches answer lists of hits; the feeds keep their answers in the
// services' feed cache, which the alphaXiv lists share.
void register_discovery_area(AreaSetup& setup)
{
    register_search_commands(setup);
    register_epo_commands(setup);
    register_feed_commands(setup);
    register_recommend_commands(setup);
    register_author_works_commands(setup);
    register_topic_commands(setup);
    register_doi_resolve_commands(setup);
    register_discover_command(setup);
}

} // namespace quorval
