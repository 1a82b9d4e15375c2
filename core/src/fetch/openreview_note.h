// The paper record the OpenReview client builds from one note, as the imports
// read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorval::fetch {

struct OpenReviewNoteMeta {
    std::string id;
    std::string title;
    std::string abstract;
    std::vector<std::string> authors;
    std::vector<std::string> keywords;
    std::string pdf_url;
    std::string forum_url;
    std::optional<std::string> venue;
    std::optional<std::string> venue_id;
    /// Read from the note's content and its BibTeX.
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;
};

} // namespace quorval::fetch
