// The Zotero readers of outside bytes on hostile input, each given the same
// bytes: an annotation's position text (and the conversion that places it on
// a page), an existing annotations.json merged by the import and by the sync,
// and a zipped web snapshot whose page is taken out. Properties: positions
// read the same twice; every number placed is finite; a merge that writes
// gives an object whose two lists hold every new id and no removed id;
// a merge that adds nothing writes nothing; a snapshot page is within the
// archive reader's cap.
#include "fuzz_target.h"

#include "base/json_strict.h"
#include "doctext/zip_archive.h"
#include "zotero/annotations_internal.h"
#include "zotero/files_internal.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

using namespace quorval;

namespace {

bool zotero_fuzz_numbers_finite(Json const& value)
{
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_object() || value.is_array()) {
        for (auto const& child : value)
            if (!zotero_fuzz_numbers_finite(child))
                return false;
    }
    return true;
}

std::size_t zotero_fuzz_count_id(Json const& list, std::string_view id)
{
    std::size_t count = 0;
    for (auto const& entry : list) {
        if (entry.is_object() && entry.contains("id") && entry["id"] == id)
            ++count;
    }
    return count;
}

void zotero_fuzz_check_written(std::string const& text, zotero::AnnotationEntries const& entries,
    std::set<std::string> const& removed)
{
    auto const document = json::parse_strict(text, json::DuplicateKeys::LastWins);
    fuzz::check(document.has_value() && document->is_object(), "a written annotations.json is an object");
    for (auto const& [name, news] : { std::pair { "highlights", &entries.highlights },
             std::pair { "freeText", &entries.free_text } }) {
        auto const& list = (*document)[name];
        fuzz::check(list.is_array(), "both members are lists");
        for (auto const& entry : *news)
            fuzz::check(zotero_fuzz_count_id(list, entry["id"].get<std::string>()) >= 1, "every new id is there");
        for (auto const& id : removed)
            fuzz::check(zotero_fuzz_count_id(list, id) == 0, "no removed id is left");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);

    auto const position = zotero::parse_zotero_position(bytes);
    fuzz::check(position == zotero::parse_zotero_position(bytes), "a position reads the same twice");

    zotero::ZoteroAnnotation highlight;
    highlight.key = "H";
    highlight.kind = zotero::ZoteroAnnotationKind::Highlight;
    highlight.text = "quoted";
    highlight.position = bytes;
    zotero::ZoteroAnnotation note = highlight;
    note.key = "N";
    note.kind = zotero::ZoteroAnnotationKind::Text;
    zotero::ZoteroAnnotation const annotations[] = { highlight, note };
    std::vector<pdf::PageFrame> const frames = { { 0, 0, 612, 792, 0 }, { 10, 20, 300, 400, 1 },
        { -5, -5, 1e-300, 1e300, 3 } };
    auto const now = std::chrono::system_clock::time_point {};
    auto const entries = zotero::convert_zotero_annotations(annotations, frames, now);
    fuzz::check(entries.highlights.size() + entries.free_text.size() + entries.fallback.size() == 2,
        "every annotation goes one way");
    for (auto const* list : { &entries.highlights, &entries.free_text }) {
        for (auto const& entry : *list)
            fuzz::check(zotero_fuzz_numbers_finite(entry), "every number placed is finite");
    }

    zotero::AnnotationEntries merged_entries;
    merged_entries.highlights = { Json { { "id", "zotero-A" } }, Json { { "id", "zotero-B" } } };
    merged_entries.free_text = { Json { { "id", "zotero-C" } } };
    if (auto const imported = zotero::merge_imported_annotations(bytes, merged_entries)) {
        fuzz::check(imported->added <= 3, "the import adds at most the new entries");
        fuzz::check(imported->text.has_value() == (imported->added > 0), "the import writes exactly when it adds");
        if (imported->text)
            zotero_fuzz_check_written(*imported->text, merged_entries, {});
    }
    std::set<std::string> const changed = { "zotero-A" };
    std::set<std::string> const removed = { "zotero-gone", "zotero-D" };
    if (auto const synced = zotero::merge_synced_annotations(bytes, merged_entries, changed, removed)) {
        if (synced->text)
            zotero_fuzz_check_written(*synced->text, merged_entries, removed);
    }

    if (auto const archive = doctext::ZipArchive::from_bytes(bytes)) {
        if (auto const page = zotero::zotero_snapshot_page(*archive, "Snapshot.html"))
            fuzz::check(page->size() <= doctext::kMaxEntryBytes, "a snapshot page is within the cap");
    }
    return 0;
}
