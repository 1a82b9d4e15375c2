// The OpenAlex topic commands: the topics of the open universe's papers
// (read from their stored OpenAlex records, nothing asked of OpenAlex), the
// topic autocomplete, one topic's details (kept for the rest of the run once
// fetched), and the feed of the most-cited recent works of chosen topics.
#pragma once

namespace quorval {

class AreaSetup;

void register_topic_commands(AreaSetup& setup);

/// The rising-works feed's row; registered by register_topic_commands.
void register_openalex_rising_feed(AreaSetup& setup);

} // namespace quorval
