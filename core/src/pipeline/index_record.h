// What the index holds for one paper, read from the sidecar files of its
// folder. The folder is the source of truth: the loader only reads, and only
// `metadata.yaml` is required; any other sidecar that is missing, unreadable,
// malformed or a symbolic link contributes nothing.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "db/authors.h"
#include "db/papers.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class Clock;
} // namespace quorval::rt

namespace quorval::pipeline {

/// Reads `metadata.yaml`, `attachments.json`, `tags.yaml`, `links.json`,
/// `fulltext.txt` and `openalex.json` of `folder` into the record the index
/// upsert takes. `id` is the folder's own name. Errors: "no folder name" for
/// a path without a last component, "read metadata.yaml: <reason>" when the
/// file is missing, unreadable or not UTF-8, "parse metadata.yaml: <reason>"
/// when it is not YAML. A document that is not a mapping, or a key of
/// another type, leaves the fields absent. `clock` dates a synthesized
/// attachment list (a folder without a readable `attachments.json`).
[[nodiscard]] Result<db::PaperIndexRecord> load_paper_record_blocking(std::filesystem::path const& folder,
                                                                      rt::Clock const& clock);
[[nodiscard]] Result<db::PaperIndexRecord> load_paper_record_blocking(std::filesystem::path const& folder);

/// One author entry per element of the OpenAlex work's `authorships` array:
/// the name from `raw_author_name`, else `author.display_name`, else empty;
/// ORCID and id from `author.orcid` and `author.id` (strings only); all
/// marked as coming from OpenAlex. Empty when the work has no such array.
[[nodiscard]] std::vector<db::AuthorEntry> openalex_authorships_from_work(Json const& work);

/// The number of Unicode scalar values of UTF-8 text: every byte that is not a
/// continuation byte counts once.
[[nodiscard]] std::size_t utf8_char_count(std::string_view text);

} // namespace quorval::pipeline
