#include "records/references.h"

#include "base/json_record.h"

namespace quorval::records {

namespace {

using json::field;
using json::WhenAbsent;

// Both records are objects in the file; an array in their place is a fault
// of the file, not a positional form of the record.
constexpr json::StructOptions kRefsOptions { json::ArrayForm::Refused, json::UnknownFields::Ignored };

Result<RichReference> decode_reference(Json const& value)
{
    return json::decode_struct<RichReference>(value, "RichReference", kRefsOptions,
        field("arxivId", &RichReference::arxiv_id),
        field("doi", &RichReference::doi),
        field("title", &RichReference::title),
        field("year", &RichReference::year));
}

Result<std::vector<RichReference>> decode_references(Json const& value)
{
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    std::vector<RichReference> references;
    references.reserve(value.size());
    for (auto const& element : value) {
        references.push_back(QV_TRY(decode_reference(element)));
    }
    return references;
}

} // namespace

Result<RefsFile> parse_refs_file(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    return json::decode_struct<RefsFile>(value, "RefsFile", kRefsOptions,
        field("references", &RefsFile::references, WhenAbsent::KeepDefault, decode_references));
}

} // namespace quorval::records
