// The JSON bodies the Word add-in posts: the ids whose citation data it
// wants, the paper to open, and a document's citations to render. Each reads
// from an object or from an array of its members in declared order; unknown
// keys are ignored and a key given twice is refused. The errors are the
// record reader's messages, which the add-in gets after the server's 422
// prefix.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "citations/render.h"

#include <optional>
#include <string>
#include <vector>

namespace quorval::citations {

struct ItemsBody {
    std::vector<std::string> ids;
};

struct OpenBody {
    std::string id;
};

struct RenderBody {
    StyleSource style;
    std::optional<std::string> locale;
    std::vector<Cluster> clusters;
    /// The add-in's own CSL items, any JSON values, kept as given.
    std::vector<Json> items;
};

[[nodiscard]] Result<ItemsBody> decode_items_body(Json const& value);
[[nodiscard]] Result<OpenBody> decode_open_body(Json const& value);
/// The style is {"id": text} or {"xml": text}, exactly one key; a
/// `noteNumber` is an unsigned 32-bit integer or null.
[[nodiscard]] Result<RenderBody> decode_render_body(Json const& value);

} // namespace quorval::citations
