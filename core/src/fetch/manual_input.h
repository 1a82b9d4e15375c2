// What a line typed or pasted into the manual import names (an arXiv paper,
// an OpenReview note, a NeurIPS or PMLR paper, a DOI, a PDF address or
// something else), and the small tidying steps that import relies on.
// Nothing here fails or touches the network.
#pragma once

#include "records/identifiers.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorval::fetch {

namespace manual_input {
struct Arxiv {
    std::string id;
    friend bool operator==(Arxiv const&, Arxiv const&) = default;
};
struct OpenReview {
    std::string note_id;
    friend bool operator==(OpenReview const&, OpenReview const&) = default;
};
struct Neurips {
    records::NeuripsIdentifier identifier;
    friend bool operator==(Neurips const&, Neurips const&) = default;
};
struct Pmlr {
    records::PmlrIdentifier identifier;
    friend bool operator==(Pmlr const&, Pmlr const&) = default;
};
struct Doi {
    std::string doi; // As found in the line.
    friend bool operator==(Doi const&, Doi const&) = default;
};
/// The line itself is the address of a PDF.
struct PdfUrl {
    friend bool operator==(PdfUrl const&, PdfUrl const&) = default;
};
/// Anything else, web pages included.
struct Other {
    friend bool operator==(Other const&, Other const&) = default;
};
} // namespace manual_input

using ManualInput = std::variant<manual_input::Arxiv, manual_input::OpenReview, manual_input::Neurips,
    manual_input::Pmlr, manual_input::Doi, manual_input::PdfUrl, manual_input::Other>;

/// The source the line names. The finders run in a fixed order on the
/// trimmed line (arXiv, OpenReview, NeurIPS, PMLR, DOI), so a line in which
/// an arXiv id can be found is arXiv whatever else it holds; an arXiv DOI
/// ("10.48550/arXiv.2301.01234") is arXiv too.
[[nodiscard]] ManualInput classify_manual_input(std::string_view line);

/// Whether the text starts with "http://" or "https://" in any letter case;
/// leading white space makes it false.
[[nodiscard]] bool is_http_url(std::string_view text);

/// The text without white space at either end; nullopt when absent or blank.
[[nodiscard]] std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> text);

/// "https://doi.org/" and the bare DOI, from the DOI written bare, as
/// "doi:..." or as a resolver address (https or http). Letter case is kept.
[[nodiscard]] std::string doi_resolver_url(std::string_view doi);

/// A title-like text made from an address: the last path segment without its
/// extension and with "-" and "_" as spaces, else the host without "www.",
/// else the input unchanged.
[[nodiscard]] std::string title_from_url(std::string_view url);

} // namespace quorval::fetch
