// Paper identifiers found in free text, URLs, file names and bibliography
// keys: arXiv ids, OpenReview note ids, DOIs, PMLR and NeurIPS proceedings
// identifiers, and the title key by which two records are the same paper.
// Every part of the program recognises identifiers through these functions,
// so they all agree. None of them fails: nothing recognised gives nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorval::records {

/// A PMLR paper: the proceedings volume ("v139", "r2") and the paper key
/// ("radford21a"), both ASCII lower-cased.
struct PmlrIdentifier {
    std::string volume;
    std::string paper_key;

    friend bool operator==(PmlrIdentifier const&, PmlrIdentifier const&) = default;
};

/// The parts of a NeurIPS proceedings file address.
struct NeuripsIdentifier {
    std::string host;   // ASCII lower-cased.
    std::string layout; // "paper_files/paper" or "paper", ASCII lower-cased.
    std::string year;   // Four digits, as written.
    std::string hash;   // 32 hexadecimal digits, ASCII lower-cased.
    std::optional<std::string> suffix; // After the file kind and its hyphen, as written.

    friend bool operator==(NeuripsIdentifier const&, NeuripsIdentifier const&) = default;
};

/// The arXiv id in `text` without its version suffix ("2101.00010",
/// "hep-th/9901001"), looking first inside an arXiv page address.
[[nodiscard]] std::optional<std::string> extract_arxiv_id(std::string_view text);
/// An arXiv id as stored, trimmed of white space at both ends, without one
/// leading "arXiv:" or "arxiv:" (other letter cases stay), for a request
/// path. Possibly empty.
[[nodiscard]] std::string strip_arxiv_prefix(std::string_view arxiv_id);
/// The note id of the first OpenReview forum, PDF or attachment address in
/// `text`; at most its first fifteen characters.
[[nodiscard]] std::optional<std::string> extract_openreview_id(std::string_view text);
/// The first DOI in `text`, exactly as written.
[[nodiscard]] std::optional<std::string> extract_doi(std::string_view text);
/// Whether `text` begins with a DOI: a stored value fit to be asked for by
/// DOI, unlike "../x", a pasted "doi:" form or free text.
[[nodiscard]] bool starts_with_doi(std::string_view text);
/// From a PMLR (or older JMLR proceedings) address, else from a bib key
/// such as "pmlr-v139-radford21a".
[[nodiscard]] std::optional<PmlrIdentifier> parse_pmlr_identifier(std::string_view text);
/// From the first NeurIPS proceedings file address in `text`.
[[nodiscard]] std::optional<NeuripsIdentifier> parse_neurips_identifier(std::string_view text);

/// The title reduced to lower-case ASCII words separated by single spaces:
/// curly quotes vanish, every other character that is not an ASCII letter or
/// digit (accented letters included) separates words. Empty when no such
/// letter or digit is left.
[[nodiscard]] std::string title_dedup_key(std::string_view title);

} // namespace quorval::records
