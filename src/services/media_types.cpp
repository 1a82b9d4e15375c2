/*
 * Finds an attachment's media type by binary search in a constant table, with one fallback for
 * names it cannot place.
 */
#include "services/feedback.h"

#include <algorithm>
#include <array>
#include <string>

namespace quorval::feedback {

namespace {

struct FeedbackMediaType {
    std::string_view extension;
    std::string_view type;
};

// Sorted by extension, in lower case; built from the system's registry.
constexpr FeedbackMediaType kFeedbackMediaTypes[] = {
#include "media_types.inc"
};

constexpr std::string_view kFeedbackUnknownType = "application/octet-stream";

} // namespace

std::string_view attachment_media_type(std::filesystem::path const& path)
{
    auto const name = attachment_file_name(path);
    if (!name)
        return kFeedbackUnknownType;
    // Only the text after the last dot counts: "a.tar.GZ" looks up "gz". A leading dot alone marks
    // a hidden file, so ".profile" has no extension.
    auto const dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0)
        return kFeedbackUnknownType;
    std::string extension = name->substr(dot + 1);
    for (auto& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // The search yields the first entry not below the key, so equality is still tested; it relies
    // on the table's sorted order.
    auto const found = std::lower_bound(std::begin(kFeedbackMediaTypes), std::end(kFeedbackMediaTypes), extension,
        [](FeedbackMediaType const& entry, std::string const& key) { return entry.extension < key; });
    if (found == std::end(kFeedbackMediaTypes) || found->extension != extension)
        return kFeedbackUnknownType;
    return found->type;
}

} // namespace quorval::feedback
