// What every record of one paper says first: how the index finds the paper and
// what it is. The detail, the list item and the index record extend these
// parts, so a paper's identifying and bibliographic fields, and the keys they
// are written under, are declared here once.
#pragma once

#include "base/json_record_fields.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorval::db {

/// The paper's identity and the first bibliographic facts.
struct PaperCore {
    std::string id;
    std::string folder_path;
    std::optional<std::string> pdf_path;
    std::optional<std::string> arxiv_id;
    std::optional<std::string> openreview_id;
    std::optional<std::string> doi;
    std::optional<std::string> title;
    std::optional<std::int32_t> year;

    bool operator==(PaperCore const&) const = default;
};

/// Where the paper appeared. A part apart from PaperCore because the list
/// writes the publication date and category between the year and the venue.
struct PaperVenue {
    std::optional<std::string> venue;
    std::optional<std::string> venue_id;

    bool operator==(PaperVenue const&) const = default;
};

} // namespace quorval::db

namespace quorval::json {

template <>
struct Record<db::PaperCore> {
    static constexpr auto description = describe<db::PaperCore>("PaperCore", ArrayForm::Allowed,
        field("id", &db::PaperCore::id),
        field("folderPath", &db::PaperCore::folder_path),
        field("pdfPath", &db::PaperCore::pdf_path),
        field("arxivId", &db::PaperCore::arxiv_id),
        field("openreviewId", &db::PaperCore::openreview_id),
        field("doi", &db::PaperCore::doi),
        field("title", &db::PaperCore::title),
        field("year", &db::PaperCore::year));
};

template <>
struct Record<db::PaperVenue> {
    static constexpr auto description = describe<db::PaperVenue>("PaperVenue", ArrayForm::Allowed,
        field("venue", &db::PaperVenue::venue), field("venueId", &db::PaperVenue::venue_id));
};

} // namespace quorval::json
