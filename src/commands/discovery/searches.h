// The keyword searches of arXiv, Crossref, OpenAlex and Semantic Scholar.
// Each body is also what multi-source discovery runs for one query.
#pragma once

namespace quorval {

class AreaSetup;

void register_search_commands(AreaSetup& setup);

} // namespace quorval
