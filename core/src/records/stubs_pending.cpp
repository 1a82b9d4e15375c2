// Placeholder bodies until the readers land.
#include "records/attachments.h"
#include "records/identifiers.h"
#include "records/metadata_yaml.h"

namespace quorval::records {

// Each body ignores its input and gives one fixed answer: the two parsers return an error text,
// and the two extractors return nullopt, which a caller reads as no id found.
Result<PaperMetadata> parse_metadata_yaml(std::string_view) { return std::unexpected(std::string("metadata.yaml reader pending")); }
Result<AttachmentFile> parse_attachment_file(std::string_view) { return std::unexpected(std::string("attachments reader pending")); }
std::optional<std::string> extract_arxiv_id(std::string_view) { return std::nullopt; }
std::optional<std::string> extract_doi(std::string_view) { return std::nullopt; }

} // namespace quorval::records
