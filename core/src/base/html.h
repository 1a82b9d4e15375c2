// Text placed into HTML that pages or the README show.
#pragma once

#include <string>
#include <string_view>

namespace quorval::html {

/// Which characters `append_escaped` replaces.
enum class Escape {
    Text,            ///< `&`, `<` and `>`: enough between tags.
    TextAndQuotes,   ///< Also `"` and `'`, for text a page may place anywhere.
};

/// Appends `text` to `out` with the characters of `escape` as entities
/// (`&amp;` `&lt;` `&gt;` `&quot;` `&#39;`).
void append_escaped(std::string& out, std::string_view text, Escape escape);

} // namespace quorval::html
