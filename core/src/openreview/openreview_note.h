// The paper record the OpenReview client builds from one note, as the imports
// read it: the note's fields, its site addresses and its file fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorval::openreview {

/// Which OpenReview API a note was read from. Version 1 keeps each content
/// field as a plain value, version 2 wraps it in an object's "value"; a
/// note's PDF is fetched from the host that had the note.
enum class OpenReviewApiVersion : std::uint8_t { V1 = 1, V2 = 2 };

/// One file field of a note ("supplementary_material", say): where the site
/// serves it. `path` is "/attachment?id=<id>&name=<name>", both
/// form-urlencoded; `url` is the site's address followed by `path`.
struct OpenReviewAttachment {
    std::string name;
    std::string url;
    std::string path;

    friend bool operator==(OpenReviewAttachment const&, OpenReviewAttachment const&) = default;
};

struct OpenReviewNote {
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
    /// The content members holding a site path to a file, by name in byte
    /// order; "pdf", "bibtex" and names beginning with "_" are never listed.
    std::vector<OpenReviewAttachment> attachments;
    std::optional<std::string> venue;
    std::optional<std::string> venue_id;
    /// Read from the note's content and its BibTeX.
    std::optional<std::string> arxiv_id;
    std::optional<std::string> doi;
    OpenReviewApiVersion api = OpenReviewApiVersion::V2;

    friend bool operator==(OpenReviewNote const&, OpenReviewNote const&) = default;
};

/// The record's earlier name, kept for the callers that still use it.
using OpenReviewNoteMeta = OpenReviewNote;

} // namespace quorval::openreview
