/*
 * Turns JSON argument values into typed records by giving json::decode_struct a table of keys and
 * the members they fill; the result is either the filled record or an error. The order of the
 * field entries matters as much as their keys, because the shared options also accept an array
 * whose elements are matched by position. The decoders share no mutable state.
 */
#include "records/neighbour_args.h"

#include "base/json_record.h"

#include <nlohmann/json.hpp>

namespace quorval::records {

using json::ArrayForm;
using json::field;
using json::StructOptions;
using json::UnknownFields;
using json::WhenAbsent;

// Shared by the decoders below, so a change here alters what they all accept. An unknown key in an
// object is skipped and does not fail the call.
static constexpr StructOptions kArgumentRecord { ArrayForm::Allowed, UnknownFields::Ignored };

Result<PaperIdArgs> decode_paper_id_args(Json const& value, std::string_view record_name)
{
    // By position, ["/u", "p1"] gives root_path "/u" and paper_id "p1". Both are strings, so
    // swapping these entries would exchange them without an error.
    return json::decode_struct<PaperIdArgs>(value, json::RecordName(record_name), kArgumentRecord,
        field("rootPath", &PaperIdArgs::root_path), field("paperId", &PaperIdArgs::paper_id));
}

Result<ZoteroSyncFoldersArgs> decode_zotero_sync_folders_args(Json const& value)
{
    return json::decode_struct<ZoteroSyncFoldersArgs>(value, "ZoteroSyncFoldersArgs", kArgumentRecord,
        field("rootPath", &ZoteroSyncFoldersArgs::root_path), field("folders", &ZoteroSyncFoldersArgs::folders));
}

// `folderId` is optional: the object form may leave it out, while WhenAbsent::Fail
// keeps the array form's element required (null then means none).
Result<AlphaxivFolderChange> decode_alphaxiv_folder_change(Json const& value)
{
    return json::decode_struct<AlphaxivFolderChange>(value, "AlphaxivFolderChange", kArgumentRecord,
        field("paperIds", &AlphaxivFolderChange::paper_ids), field("folderId", &AlphaxivFolderChange::folder_id));
}

Result<AlphaxivPaperArgs> decode_alphaxiv_paper_args(Json const& value)
{
    return json::decode_struct<AlphaxivPaperArgs>(value, "AlphaxivPaperArgs", kArgumentRecord,
        field("paperId", &AlphaxivPaperArgs::paper_id));
}

Result<ObsidianExportPaper> decode_obsidian_export_paper(Json const& value)
{
    return json::decode_struct<ObsidianExportPaper>(value, "ObsidianExportPaper", kArgumentRecord,
        field("id", &ObsidianExportPaper::id), field("citekey", &ObsidianExportPaper::citekey));
}

Result<LatexRefSeed> decode_latex_ref_seed(Json const& value)
{
    // Must be a named local: it then lives until the decode in the return statement is done, which
    // is what selects the length message for buffered input.
    json::detail::BufferedScope const buffered;
    // KeepDefault lets a field be missing, so {} decodes to a seed with four unset optionals.
    return json::decode_struct<LatexRefSeed>(value, "LatexRefSeed", kArgumentRecord,
        field("paperId", &LatexRefSeed::paper_id, WhenAbsent::KeepDefault),
        field("canon", &LatexRefSeed::canon, WhenAbsent::KeepDefault),
        field("label", &LatexRefSeed::label, WhenAbsent::KeepDefault),
        field("year", &LatexRefSeed::year, WhenAbsent::KeepDefault));
}

} // namespace quorval::records
