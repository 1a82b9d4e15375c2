// The title and authors an Office document or an EPUB book declares about
// itself, cleaned of the placeholders office programs write ("Microsoft Word -
// " before a file name, a title "Untitled", an author "Office User").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::doctext {

class ZipArchive;

struct DocumentProperties {
    std::optional<std::string> title;
    /// Cleaned names in document order, without repeats (ignoring ASCII case).
    std::vector<std::string> authors;
};

/// What a core-properties or package document says, uncleaned.
struct CoreProperties {
    std::optional<std::string> title; ///< The first title element's text.
    std::vector<std::string> creators;
};

/// Elements are matched by local name (after the last ":"): the first
/// "title", every "creator". Text nested inside them counts; a piece with a
/// reference that does not resolve is left out. An XML error ends the
/// reading with what was complete before it. Never fails.
[[nodiscard]] CoreProperties read_core_properties(std::string_view xml);

/// By extension: "docProps/core.xml" of Office files (creators split at ";"),
/// the package document that "META-INF/container.xml" names for ".epub" (one
/// author per creator element). At most 4 MiB of an entry is read. Anything
/// that cannot be read gives no title and no authors; never fails.
[[nodiscard]] DocumentProperties document_properties(std::filesystem::path const& path);

/// The same over an archive already open.
[[nodiscard]] DocumentProperties office_document_properties(ZipArchive const& archive);
[[nodiscard]] DocumentProperties epub_document_properties(ZipArchive const& archive);

/// White space collapsed, a leading "Microsoft Word - " or "Microsoft
/// PowerPoint - " removed; nothing when blank or a placeholder ("untitled
/// document", "presentation", ... in any ASCII case).
[[nodiscard]] std::optional<std::string> clean_document_title(std::string_view title);
/// Each name with white space collapsed; blank names, placeholders ("office
/// user", "admin", ...) and repeats dropped.
[[nodiscard]] std::vector<std::string> clean_document_authors(std::vector<std::string> const& candidates);

} // namespace quorval::doctext
