#include "export/export_format.h"

#include <array>
#include <utility>

namespace quorval::exporting {

namespace {

struct FormatNames {
    ExportFormat format;
    std::string_view name;
    std::string_view log_name;
};

constexpr std::array<FormatNames, 6> kFormatNames { {
    { ExportFormat::Docx, "docx", "Docx" },
    { ExportFormat::Pdf, "pdf", "Pdf" },
    { ExportFormat::Odt, "odt", "Odt" },
    { ExportFormat::Html, "html", "Html" },
    { ExportFormat::Latex, "latex", "Latex" },
    { ExportFormat::Markdown, "markdown", "Markdown" },
} };

} // namespace

std::optional<ExportFormat> export_format_from_name(std::string_view name)
{
    for (auto const& entry : kFormatNames) {
        if (entry.name == name)
            return entry.format;
    }
    return std::nullopt;
}

std::string_view export_format_name(ExportFormat format)
{
    return kFormatNames[std::to_underlying(format)].name;
}

std::string_view export_format_log_name(ExportFormat format)
{
    return kFormatNames[std::to_underlying(format)].log_name;
}

} // namespace quorval::exporting
