// A paper folder's `references.json`: the paper's parsed reference list.
//
// This reader takes what citation connections are made from: the root's
// "references" and, in each entry, "arxivId", "doi", "title" and "year".
// Every other key (the root's "version", an entry's "raw", "authors",
// "citeKey" and the rest of the format) is skipped whatever its value, so a
// file the connections can use is never refused over a field they ignore.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::records {

/// One cited work. Each field is absent when its key is missing or null.
struct RichReference {
    std::optional<std::string> arxiv_id; ///< "arxivId"
    std::optional<std::string> doi;      ///< "doi"
    std::optional<std::string> title;    ///< "title"
    std::optional<std::int32_t> year;    ///< "year", a JSON integer in the signed 32-bit range.

    friend bool operator==(RichReference const&, RichReference const&) = default;
};

/// The root of `references.json`.
struct RefsFile {
    std::vector<RichReference> references; ///< Empty when the key is missing.

    friend bool operator==(RefsFile const&, RefsFile const&) = default;
};

/// Reads the text of a `references.json`: exactly one JSON object (only white
/// space after it), with the messages of the shared record reader. A read key
/// given twice, a value of the wrong JSON type (a "year" written 2020.0 or
/// "2020" among them) and an entry that is not an object fail the whole file.
[[nodiscard]] Result<RefsFile> parse_refs_file(std::string_view text);

} // namespace quorval::records
