#include "records/attachments.h"

#include "base/json_record.h"

#include <algorithm>

namespace quorval::records {

namespace {

using json::field;
using json::WhenAbsent;

constexpr json::StructOptions kViewOptions { json::ArrayForm::Allowed, json::UnknownFields::Ignored };

/// A text that the writer may store as null for an entry without it.
Result<std::string> decode_text_or_null(Json const& value)
{
    if (value.is_null()) {
        return std::string();
    }
    return json::decode<std::string>(value);
}

Result<AttachmentItem> decode_item(Json const& value)
{
    return json::decode_struct<AttachmentItem>(value, "AttachmentItem", kViewOptions,
        field("kind", &AttachmentItem::kind, WhenAbsent::KeepDefault, decode_text_or_null),
        field("path", &AttachmentItem::path, WhenAbsent::KeepDefault, decode_text_or_null),
        field("isMain", &AttachmentItem::isMain, WhenAbsent::KeepDefault));
}

Result<std::vector<AttachmentItem>> decode_items(Json const& value)
{
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    std::vector<AttachmentItem> items;
    items.reserve(value.size());
    for (auto const& element : value) {
        items.push_back(QV_TRY(decode_item(element)));
    }
    return items;
}

} // namespace

Result<AttachmentFile> parse_attachment_file(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    return json::decode_struct<AttachmentFile>(value, "AttachmentFile", kViewOptions,
        field("items", &AttachmentFile::items, WhenAbsent::KeepDefault, decode_items));
}

bool attachment_path_is_safe(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    // "C:\x" and "C:x" name a drive on Windows, where the same universe may
    // be opened too.
    bool const ascii_letter = (path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z');
    if (path.size() >= 2 && ascii_letter && path[1] == ':') {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        auto const end = std::min(path.find_first_of("/\\", start), path.size());
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::optional<std::string> main_pdf_path(AttachmentFile const& file)
{
    for (auto const& item : file.items) {
        if (!item.isMain) {
            continue;
        }
        if (item.kind == "pdf" && attachment_path_is_safe(item.path)) {
            return item.path;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace quorval::records
