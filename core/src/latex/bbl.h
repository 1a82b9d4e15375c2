// Formatted bibliographies as structured entries: the `thebibliography`
// environment BibTeX writes into a `.bbl` file, or a hand-written list of
// `\bibitem` entries in a `.tex` file. Heuristics over each entry's
// `\newblock` blocks give authors, title, venue, year, pages, volume, number
// and identifiers. A bad entry is reported and the rest still read.
#pragma once

#include "records/bibtex.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::latex {

struct BblParse {
    std::vector<records::BibEntry> references; ///< In the order of the entries.
    std::vector<records::BibSkip> skipped;     ///< In the same order.
    std::size_t seen = 0;                      ///< `\bibitem` entries found.

    friend bool operator==(BblParse const&, BblParse const&) = default;
};

/// Reads the whole text of a `.bbl` or `.tex` file: the `\bibitem` entries
/// inside its `thebibliography` environment, or in the whole text when there
/// is none. Never fails; an entry without a usable cite key, or with a key
/// an earlier record has, becomes a skip ("missing cite key after
/// \bibitem", "unbalanced `[` in \bibitem label", "unbalanced braces in
/// cite key", "empty cite key", "duplicate cite key `<key>`").
[[nodiscard]] BblParse parse_bbl(std::string_view text);

/// The first year from 1700 to 2099 standing alone as a word; four digits
/// that a decimal point and a digit follow (the "1706" of the arXiv id
/// "1706.03762") are part of a number and passed over.
[[nodiscard]] std::optional<std::int32_t> find_year(std::string_view text);

/// The first http or https address, ending before the first brace (the end
/// of a `\url` or `\href` argument) and without the punctuation that
/// closes the sentence or the markup around it (".,;)]}>\"'").
[[nodiscard]] std::optional<std::string> find_url(std::string_view text);

} // namespace quorval::latex
