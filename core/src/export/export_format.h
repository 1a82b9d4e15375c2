// The six formats a document can be exported to.
#pragma once

#include <optional>
#include <string_view>

namespace quorval::exporting {

enum class ExportFormat { Docx, Pdf, Odt, Html, Latex, Markdown };

/// From its JSON word ("docx", "pdf", "odt", "html", "latex", "markdown").
[[nodiscard]] std::optional<ExportFormat> export_format_from_name(std::string_view name);
/// The JSON word.
[[nodiscard]] std::string_view export_format_name(ExportFormat format);
/// The name in the export's log line ("Docx", "Pdf", ...).
[[nodiscard]] std::string_view export_format_log_name(ExportFormat format);

} // namespace quorval::exporting
