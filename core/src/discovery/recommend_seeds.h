// What the recommendation commands read of a seed paper's `openalex.json`,
// the record the OpenAlex stage of the pipeline keeps in the paper's folder:
// the matched work's id, the works the matched work lists as related, and
// the resolved records of the paper's references. The file comes from
// outside: every reader takes any bytes and any JSON value.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::discovery {

/// The largest `openalex.json` read; a larger one counts as unreadable.
inline constexpr std::uint64_t kSeedRecordMaxBytes = 64ull * 1024 * 1024;

/// Confines the seed folders of one universe: a folder's `openalex.json` is
/// read only when the folder, with every link resolved, lies inside the
/// resolved root and the file itself is no link.
class SeedRecordReader {
public:
    explicit SeedRecordReader(std::filesystem::path const& root);

    /// The text of `openalex.json` in `folder`; nothing when it is missing,
    /// unreadable, larger than kSeedRecordMaxBytes or leads out of the root,
    /// all of which the commands treat alike.
    [[nodiscard]] std::optional<std::string> read(std::filesystem::path const& folder) const;

private:
    std::optional<std::filesystem::path> m_root;
};

/// The record as JSON (any value); nothing for text that is not JSON,
/// which includes text that is not UTF-8.
[[nodiscard]] std::optional<Json> parse_seed_record(std::string_view text);

/// The work key of the record's string `matched_id`; nothing when the record
/// is not an object or the id gives no key.
[[nodiscard]] std::optional<std::string> seed_matched_work_key(Json const& record);

/// The work keys of the string elements of `work.related_works`, in order,
/// repeats kept; ids without a key are skipped.
[[nodiscard]] std::vector<std::string> seed_related_work_keys(Json const& record);

/// The elements of `referenced_works_resolved` that are objects whose `id`
/// gives a work key, with that key, in order.
[[nodiscard]] std::vector<std::pair<std::string, Json const*>> seed_resolved_works_by_key(Json const& record);

/// The array `referenced_works_resolved` as the co-citation rows read it:
/// empty when the member is absent; nothing when the record is not an
/// object or the member is not an array.
[[nodiscard]] std::optional<std::vector<Json>> seed_resolved_references(Json record);

} // namespace quorval::discovery
