// Small argument records that commands of several areas read from the front
// end by the library's argument rules (object by keys, array by position,
// the record reader's messages): the paper named by root and id, and the
// records of the reference-manager sync, the alphaXiv folders, the Obsidian
// export and the reference seeds of a LaTeX graph root. What the commands do
// with the values is theirs; this file fixes only how the values are read.
#pragma once

#include "base/error.h"
#include "base/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::records {

/// A universe root and one paper id in it: `rootPath`, `paperId`, both
/// required strings.
struct PaperIdArgs {
    std::string root_path;
    std::string paper_id;

    bool operator==(PaperIdArgs const&) const = default;
};

/// Reads a PaperIdArgs under the record name the command uses in its
/// messages ("GetArgs", "PaperConnectionsArgs", "OcrDocumentArgs"), so that
/// "struct GetArgs" and "struct GetArgs with 2 elements" name it.
[[nodiscard]] Result<PaperIdArgs> decode_paper_id_args(Json const& value, std::string_view record_name);

/// The collection folders of the reference-manager sync: `rootPath` and
/// `folders`, a map from text to text, both required.
struct ZoteroSyncFoldersArgs {
    std::string root_path;
    std::map<std::string, std::string> folders;

    bool operator==(ZoteroSyncFoldersArgs const&) const = default;
};
[[nodiscard]] Result<ZoteroSyncFoldersArgs> decode_zotero_sync_folders_args(Json const& value);

/// Papers put into or taken out of an alphaXiv folder: `paperIds` (required,
/// order and repeats kept) and `folderId`, which the object form may leave
/// out and the array form must give (null for none).
struct AlphaxivFolderChange {
    std::vector<std::string> paper_ids;
    std::optional<std::string> folder_id;

    bool operator==(AlphaxivFolderChange const&) const = default;
};
[[nodiscard]] Result<AlphaxivFolderChange> decode_alphaxiv_folder_change(Json const& value);

/// One alphaXiv paper: `paperId`, required.
struct AlphaxivPaperArgs {
    std::string paper_id;

    bool operator==(AlphaxivPaperArgs const&) const = default;
};
[[nodiscard]] Result<AlphaxivPaperArgs> decode_alphaxiv_paper_args(Json const& value);

/// One paper of an Obsidian export: its `id` and the `citekey` the export
/// uses for it, both required.
struct ObsidianExportPaper {
    std::string id;
    std::string citekey;

    bool operator==(ObsidianExportPaper const&) const = default;
};
[[nodiscard]] Result<ObsidianExportPaper> decode_obsidian_export_paper(Json const& value);

/// One reference seed of a LaTeX graph root; every field may be missing or
/// null. Read from values the graph root's reader has already buffered, so an
/// array of more than four elements is "invalid length N, expected 4
/// elements in sequence".
struct LatexRefSeed {
    std::optional<std::string> paper_id;
    std::optional<std::string> canon;
    std::optional<std::string> label;
    std::optional<std::int32_t> year;

    bool operator==(LatexRefSeed const&) const = default;
};
[[nodiscard]] Result<LatexRefSeed> decode_latex_ref_seed(Json const& value);

} // namespace quorval::records
