// A paper leaving the index: the preview of what its deletion affects, the
// deletion of its rows, and the re-keying of its rows to a new id. Other
// papers' manual links and citation connections name papers by id, so both
// writers keep them consistent; nothing in the paper folder is touched here.
// Each function runs on the index connection's thread, inside a closure.
#pragma once

#include "base/json.h"
#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::db {

/// What deleting a paper would affect.
struct DeleteImpact {
    std::optional<std::string> folder_path; ///< Both absent when the paper has no row.
    std::optional<std::string> title;
    std::uint32_t incoming_citations = 0; ///< Rows whose target is the paper.
    std::uint32_t outgoing_citations = 0; ///< Its rows with a library target.
    std::vector<std::string> inbound_manual_links; ///< Papers linking to it, ascending.

    bool operator==(DeleteImpact const&) const = default;
};

/// {"folderPath", "title", "incomingCitations", "outgoingCitations",
/// "inboundManualLinks"}; an absent folder or title is null.
[[nodiscard]] Json delete_impact_json(DeleteImpact const& impact);

/// A paper whose manual links name another.
struct InboundLinkPaper {
    std::string id;
    std::string folder_path;

    bool operator==(InboundLinkPaper const&) const = default;
};

/// Reads only; the paper need not exist (its connections and the links naming
/// it are still counted). A statement that fails to prepare or to run fails
/// the whole preview rather than showing a count of 0; a folder or title that
/// is not text leaves both absent, and a link row that is not text is skipped.
[[nodiscard]] IndexResult<DeleteImpact> paper_delete_impact(Connection& connection, std::string_view paper_id);

/// The indexed papers whose manual links name `paper_id`, ascending by id, so
/// that their `links.yaml` can be rewritten. Linking ids without a `papers`
/// row are left out; a row that is not text is skipped.
[[nodiscard]] IndexResult<std::vector<InboundLinkPaper>> list_inbound_link_papers(Connection& connection,
                                                                                  std::string_view paper_id);

/// In one transaction: each paper of `linking_ids` loses its manual link
/// rows naming `paper_id`; all or none. An id without such a row changes nothing.
[[nodiscard]] IndexResult<void> delete_manual_links_to(Connection& connection, std::span<std::string const> linking_ids,
                                                       std::string_view paper_id);

/// In one transaction: deletes the paper's rows in every table and its own
/// connections, keeps the connections that cite it as citations of an outside
/// work (target id cleared, key and description kept), and prunes name-only
/// author profiles left without papers. Other papers' `links` rows naming it
/// stay. An id with no rows succeeds and changes nothing. Call it outside any
/// transaction; on a failure nothing has changed.
[[nodiscard]] IndexResult<void> delete_paper_rows(Connection& connection, std::string_view paper_id);
/// delete_paper_rows but for the paper's search row and its key, which go
/// with delete_search_rows. A batch that deletes each paper in a nested
/// transaction of its own deletes their search rows together after them: the
/// search index flushes its pending changes at every nested transaction's
/// start and end, so a search row deleted inside one would cost a segment,
/// and its merging, per paper.
[[nodiscard]] IndexResult<void> delete_paper_rows_but_search(Connection& connection, std::string_view paper_id);
/// Deletes the search rows and keys of papers whose other rows
/// delete_paper_rows_but_search deleted, in one nested transaction: all or none.
[[nodiscard]] IndexResult<void> delete_search_rows(Connection& connection, std::span<std::string const> paper_ids);

/// In one transaction: other papers' manual links and citations naming
/// `old_id` name `new_id` instead, the paper's own connections move to
/// `new_id` (they are derived from its references, which do not change with
/// its id), and every other row of `old_id` is deleted. No `papers` row is
/// written for `new_id`; the caller indexes the paper under it. Fails and
/// changes nothing when a paper links to both ids or `new_id` already has a
/// connection with the same key and source. Equal ids change nothing.
[[nodiscard]] IndexResult<void> rekey_paper_rows(Connection& connection, std::string_view new_id,
                                                 std::string_view old_id);

} // namespace quorval::db
