/*
 * Sorts one line of user text by the source it names, and tidies DOIs, titles and optional text.
 * The classifier trims the line, asks one finder after another and returns at the first hit; a DOI
 * hit is looked at once more for an arXiv id, and the PDF test comes after the finders. The
 * helpers keep no state between calls, and the strings they return are copies of the caller's
 * text.
 */
#include "fetch/manual_input.h"

#include "base/text.h"
#include "base/utf8.h"

namespace quorval::fetch {

namespace {

constexpr std::string_view kManualInputDoiHttps = "https://doi.org/";
constexpr std::string_view kManualInputDoiHttp = "http://doi.org/";
constexpr std::string_view kManualInputArxivDoiPrefix = "10.48550/";

// arXiv registers its papers under DataCite DOIs such as
// "10.48550/arXiv.2301.01234"; such a line is imported from arXiv, which has
// the PDF and the full record, rather than through the DOI resolver.
std::optional<std::string> manual_input_arxiv_doi_id(std::string_view doi)
{
    // "10.48550/" is 9 bytes and "arXiv." is 6, so nothing shorter than 15 bytes can match.
    if (doi.size() <= 14 || !doi.starts_with(kManualInputArxivDoiPrefix))
        return std::nullopt;
    auto const rest = doi.substr(kManualInputArxivDoiPrefix.size());
    if (!rest.starts_with("arXiv.") && !rest.starts_with("arxiv."))
        return std::nullopt;
    // For "10.48550/arXiv.2301.01234" the finder sees "2301.01234". If it finds no id there, the
    // caller keeps the line as a plain DOI.
    return records::extract_arxiv_id(rest.substr(6));
}

bool manual_input_is_pdf_url(std::string_view line)
{
    auto const lower = text::ascii_lower(line);
    // The query and fragment are cut before the ending is tested, so "x.PDF?dl=1" still counts as
    // ".pdf".
    auto const cut = std::string_view(lower).substr(0, lower.find_first_of("?#"));
    if (!lower.starts_with("http://") && !lower.starts_with("https://"))
        return false;
    return cut.size() >= 4 && cut.ends_with(".pdf");
}

// Moves the caller's view forward and repeats, so "doi:doi:10.1/x" loses both marks. The prefix
// must not be empty: any text starts with an empty one, and the loop would not end.
void manual_input_strip_prefix(std::string_view& text, std::string_view prefix)
{
    while (text.starts_with(prefix))
        text.remove_prefix(prefix.size());
}

} // namespace

ManualInput classify_manual_input(std::string_view line)
{
    auto const text = trim_unicode_white_space(line);
    if (auto id = records::extract_arxiv_id(text))
        return manual_input::Arxiv { std::move(*id) };
    if (auto id = records::extract_openreview_id(text))
        return manual_input::OpenReview { std::move(*id) };
    if (auto id = records::parse_neurips_identifier(text))
        return manual_input::Neurips { std::move(*id) };
    if (auto id = records::parse_pmlr_identifier(text))
        return manual_input::Pmlr { std::move(*id) };
    // An address in which a DOI is found counts as a DOI even when it ends in ".pdf", because this
    // runs before the PDF test.
    if (auto doi = records::extract_doi(text)) {
        if (auto id = manual_input_arxiv_doi_id(*doi))
            return manual_input::Arxiv { std::move(*id) };
        return manual_input::Doi { std::move(*doi) };
    }
    if (manual_input_is_pdf_url(text))
        return manual_input::PdfUrl {};
    return manual_input::Other {};
}

bool is_http_url(std::string_view text)
{
    auto const head = text::ascii_lower(text.substr(0, 8));
    return head.starts_with("http://") || head.starts_with("https://");
}

std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::string doi_resolver_url(std::string_view doi)
{
    auto bare = trim_unicode_white_space(doi);
    manual_input_strip_prefix(bare, kManualInputDoiHttps);
    manual_input_strip_prefix(bare, kManualInputDoiHttp);
    manual_input_strip_prefix(bare, "doi:");
    std::string url(kManualInputDoiHttps);
    url += bare;
    return url;
}

std::string title_from_url(std::string_view url)
{
    auto const path_part = url.substr(0, url.find_first_of("?#"));
    if (!path_part.empty() && !path_part.ends_with('/')) {
        // The part does not end in "/", so its last segment is not empty.
        auto segment = path_part.substr(path_part.rfind('/') + 1);
        // Only the part from the last dot on goes: "my-paper_v1.2.pdf" becomes "my paper v1.2". A
        // segment such as ".pdf" has nothing left and falls through to the host.
        if (auto const dot = segment.rfind('.'); dot != std::string_view::npos)
            segment = segment.substr(0, dot);
        if (!segment.empty()) {
            std::string title(segment);
            for (auto& c : title) {
                if (c == '-' || c == '_')
                    c = ' ';
            }
            return title;
        }
    }
    auto host = url;
    if (auto const scheme_end = url.find("://"); scheme_end != std::string_view::npos)
        host = url.substr(scheme_end + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.empty())
        return std::string(url);
    manual_input_strip_prefix(host, "www.");
    return std::string(host);
}

} // namespace quorval::fetch
