// A paper's highlights and free-text notes, read from its annotations.json
// (written by the front end and by the Zotero sync) for the note's
// "Highlights" section.
#pragma once

#include "obsidian_export/note_render.h"

#include <string_view>
#include <vector>

namespace quorval::obsidian {

/// The highlights (objects of `highlights` with a non-blank `quote`) and the
/// free-text notes (objects of `freeText` with a non-blank `text`), sorted by
/// page (pages before none), then top, left and creation time, equal ones in
/// file order. Unusable values are left out; text that is not JSON, or whose
/// root is not an object, gives nothing. Never fails.
[[nodiscard]] std::vector<NoteHighlight> read_highlights(std::string_view annotations_json);

} // namespace quorval::obsidian
