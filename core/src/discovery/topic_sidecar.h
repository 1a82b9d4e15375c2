// The topics of one paper, read from the OpenAlex record the metadata
// pipeline stored in its folder (`openalex.json`). The record can be large
// (the work and every resolved reference) while the topics are a few hundred
// bytes, so the text is checked as JSON by a scanner that builds nothing
// but the work's `topics` and `primary_topic`.
#pragma once

#include "fetch/openalex.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::discovery {

/// One topic of a paper with a topic id and a name that is not blank; the
/// names are kept as written (not trimmed).
struct PaperTopic {
    std::string id;
    std::string name;
    std::optional<std::string> subfield;
    std::optional<std::string> field;
    std::optional<std::string> domain;

    friend bool operator==(PaperTopic const&, PaperTopic const&) = default;
};

/// A paper's topics: the work's `topics` in order, then its primary topic
/// when they did not hold it, each id once.
struct PaperTopics {
    std::vector<PaperTopic> topics;
    std::optional<std::string> primary_id;

    friend bool operator==(PaperTopics const&, PaperTopics const&) = default;
};

/// The deepest nesting of arrays and objects a record may have, as for
/// every JSON text the program reads; a deeper text is not read.
inline constexpr std::size_t kSidecarMaxDepth = 127;

/// The work's topics in the text of `openalex.json`, read as the program's
/// JSON reader and read_openalex_work_topics would read them: nothing when
/// the text is not one JSON object (invalid JSON or UTF-8, nested deeper
/// than kSidecarMaxDepth), `work` is given twice or is neither an object nor
/// null, or its `topics` and `primary_topic` have values of the wrong kind
/// or a known key twice; an empty record when there is no `work` or a null one.
[[nodiscard]] std::optional<fetch::WorkTopics> read_sidecar_work_topics(std::string_view text);

/// The topics of a work record: every topic needs a topic id and a name that
/// is not blank, else it is left out; a hierarchy name that is blank counts
/// as none. The primary id is the primary topic's when that one is kept.
[[nodiscard]] PaperTopics paper_topics_of(fetch::WorkTopics const& work);

/// paper_topics_of the text's work; no topics when it does not read.
[[nodiscard]] PaperTopics sidecar_paper_topics(std::string_view text);

} // namespace quorval::discovery
