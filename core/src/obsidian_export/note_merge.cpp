#include "obsidian_export/note_render.h"

namespace quorval::obsidian {

std::optional<std::string> merge_obsidian_note(std::string_view, RenderedNote const&) { return std::nullopt; }
std::optional<std::string> read_front_matter_value(std::string_view, std::string_view) { return std::nullopt; }

} // namespace quorval::obsidian
