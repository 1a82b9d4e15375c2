// The output formats of a document export, with the word the front end sends
// ("docx") and the name the logs show ("Docx").
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace quorval::exporting {

enum class ExportFormat { Docx, Pdf, Odt, Html, Latex, Markdown };

/// The word of a format in command arguments and answers.
[[nodiscard]] constexpr std::string_view export_format_name(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Docx: return "docx";
    case ExportFormat::Pdf: return "pdf";
    case ExportFormat::Odt: return "odt";
    case ExportFormat::Html: return "html";
    case ExportFormat::Latex: return "latex";
    case ExportFormat::Markdown: return "markdown";
    }
    std::unreachable();
}

/// The name of a format in log records.
[[nodiscard]] constexpr std::string_view export_format_log_name(ExportFormat format)
{
    switch (format) {
    case ExportFormat::Docx: return "Docx";
    case ExportFormat::Pdf: return "Pdf";
    case ExportFormat::Odt: return "Odt";
    case ExportFormat::Html: return "Html";
    case ExportFormat::Latex: return "Latex";
    case ExportFormat::Markdown: return "Markdown";
    }
    std::unreachable();
}

/// The format named by its word, exactly as export_format_name spells it
/// (no other letter case); nullopt for any other text.
[[nodiscard]] constexpr std::optional<ExportFormat> export_format_from_name(std::string_view name)
{
    for (auto const format : { ExportFormat::Docx, ExportFormat::Pdf, ExportFormat::Odt, ExportFormat::Html,
             ExportFormat::Latex, ExportFormat::Markdown }) {
        if (export_format_name(format) == name)
            return format;
    }
    return std::nullopt;
}

} // namespace quorval::exporting
