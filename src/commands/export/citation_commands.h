// The citation commands of the front end: the list of built-in styles.
#pragma once

namespace quorval {

class AreaSetup;

namespace rt {
class Runtime;
}

void register_citation_commands(AreaSetup& setup);

/// Parses the built-in styles on the blocking pool, once the shell is up, so
/// the first citation_styles_list does not parse them on the event loop.
void warm_citation_styles(rt::Runtime& runtime);

} // namespace quorval
