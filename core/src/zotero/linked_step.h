// The per-item step of a Zotero sync for a paper already linked to its item:
// Zotero's changes come into the paper's files (metadata.yaml, tags.yaml, the
// notes block, attachments, annotations), the paper's own changes go back to
// the item in two-way mode through a version-checked PATCH, and zotero.json
// is refreshed with the new bases and hashes. The helpers below are the
// pieces of that step other parts of the sync reuse.
//
// Blocking (files, the Web API): run on the blocking pool, one item at a time.
#pragma once

#include "base/atomic_file.h"
#include "base/error.h"
#include "zotero/sync_context.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorval::fetch {
struct HttpResponseHead;
}

namespace quorval::zotero {

struct FieldMerge;
struct FieldView;
struct ZoteroFilesOutcome;
struct ZoteroItem;

/// No more of a refused push's answer goes into its failure: an HTML error
/// page would drown the sync's report.
inline constexpr std::size_t kZoteroPushErrorBodyChars = 300;

/// Brings one linked paper and its item in step. Nothing is written when the
/// item's remote hash is the one recorded, the link is not marked removed,
/// the paper's view equals its local base and the run is not `full`.
/// Otherwise merges both sides, pushes in two-way mode what the merge gives
/// Zotero (a 412 or another refusal leaves those local changes pending; only
/// the refusal other than 412 is recorded as a failure), writes the merged
/// fields into the paper's files, records the membership change, updates the
/// notes block, attachments and annotations, and writes zotero.json; the
/// paper's link in `paper` is then the one written. Errors end the step and
/// leave zotero.json as it was: "paper metadata.yaml is unreadable", the
/// reader's or parser's error of a tags.yaml or metadata.yaml that is there
/// but does not read, a PATCH that got no answer, and the writes of
/// metadata.yaml, tags.yaml and zotero.json.
[[nodiscard]] Result<void> push_zotero_local_changes(ZoteroSyncContext& ctx, ZoteroLinkedPaper& paper,
    ZoteroItem const& item);

enum class RevertBaseLocal : bool { No, Yes };

/// For each named field ("title", "authors", "abstract", "date", "venue",
/// "doi", "url", "tags", "collections"; other names are passed over): the
/// merge's remote and remote base take the remote view's value, so nothing of
/// it is sent; with RevertBaseLocal::Yes the local base also takes the
/// previous local base's value, so the paper's change is offered again at the
/// next sync.
void revert_unpushed_fields(FieldMerge& merge, FieldView const& remote_view, FieldView const& previous_base_local,
    std::span<std::string const> fields, RevertBaseLocal revert_base_local);

struct ZoteroWebCredentials {
    std::string user_id;
    std::string api_key;

    friend bool operator==(ZoteroWebCredentials const&, ZoteroWebCredentials const&) = default;
};

/// The user id and API key, both trimmed, when the sync's source is exactly
/// "web"; nothing for any other source.
[[nodiscard]] std::optional<ZoteroWebCredentials> zotero_web_credentials(ZoteroSyncArgs const& args);

/// The answer's "Last-Modified-Version" as a number: visible ASCII (tab
/// allowed), an optional "+" and decimal digits that fit 64 bits; nothing
/// for a missing header or any other value.
[[nodiscard]] std::optional<std::uint64_t> last_modified_version(net::HttpResponseHead const& answer);

/// Adds a failure to the run's summary.
void record_zotero_failure(ZoteroSyncContext& ctx, std::string key, std::optional<std::string> title,
    std::string reason);

/// Counts what placing the item's attachments did (pdfsAdded, attachmentsAdded,
/// linkedFilesMissing); when the paper's attachments changed, records the
/// paper as changed and extracts its document's text.
void apply_zotero_placement(ZoteroSyncContext& ctx, std::string_view paper_id, std::filesystem::path const& folder,
    ZoteroFilesOutcome const& placement);

/// A file operation's outcome with the failure put in context: "<context>:
/// <the I/O error>" ("write metadata.yaml: No space left on device (os error
/// 28)"). A success passes unchanged.
template <class T>
[[nodiscard]] Result<T> result_with_context(files::IoResult<T> result, std::string_view context)
{
    if (!result)
        return std::unexpected(std::string(context) + ": " + result.error().text());
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

} // namespace quorval::zotero
