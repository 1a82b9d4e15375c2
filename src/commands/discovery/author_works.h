// The works of one person as OpenAlex knows them: the author is found through
// the authorships of the user's DOIs when one of their works names exactly
// one author of that name, else through the author search; then the author's
// works, most cited or newest first. At most three requests, one after another.
#pragma once

namespace quorval {

class AreaSetup;

void register_author_works_commands(AreaSetup& setup);

} // namespace quorval
