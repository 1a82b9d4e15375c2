// The feeds of new papers: arXiv's new submissions, the Hugging Face daily
// papers, Europe PMC's preprints and arXiv papers on Hacker News.
#pragma once

namespace quorval {

class AreaSetup;

void register_feed_commands(AreaSetup& setup);

} // namespace quorval
