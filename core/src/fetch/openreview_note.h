// The paper record the OpenReview client builds from one note, as the imports
// read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorval::fetch {

/// Which OpenReview API a note was read from. Version 1 keeps each content
/// field as a plain value, version 2 wraps it in an object's "value"; a
/// note's PDF is fetched from the host that had the note.
enum class OpenReviewApiVersion : std::uint8_t { V1 = 1, V2 = 2 };

struct OpenReviewNoteMeta {
    /// The note's own id, else the id that was asked for.
    std::string id;
    std::string title;    ///< Empty when the note has none.
    std::string abstract; ///< Empty when the note has none.
    std::vector<std::string> authors;
    std::vector<std::string> keywords;
    /// The site's "/pdf?id=" and "/forum?id=" addresses of the id that was
    /// asked for, written as it was given.
    std::string pdf_url;
    std::string forum_url;
    std::optional<std::string> venue;
    std::optional<std::string> venue_id;
    /// Read from the note's content and its BibTeX.
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;
    OpenReviewApiVersion api = OpenReviewApiVersion::V2;

    friend bool operator==(OpenReviewNoteMeta const&, OpenReviewNoteMeta const&) = default;
};

} // namespace quorval::fetch
