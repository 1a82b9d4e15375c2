// The recommendations from seed papers of the open universe: by the works
// citing them, by the works OpenAlex lists as related, and by the works they
// cite together.
#pragma once

namespace quorval {

class AreaSetup;

void register_recommend_commands(AreaSetup& setup);

} // namespace quorval
