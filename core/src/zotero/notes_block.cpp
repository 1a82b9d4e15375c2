/*
 * Turns Zotero annotations into a Markdown block, keeps that block in a paper's notes.md, and
 * finds the PDF in a paper's folder. Annotations pass through push_annotation_fallback into
 * records, the records through render_zotero_annotations_block into text, and
 * splice_annotations_block reads the file, swaps the text in with with_block and writes the whole
 * file back. replace_marked_block takes the same read, edit and write path for a caller's own
 * markers and can also take a block out. Nothing is remembered between calls: the markers in the
 * file are what tells the next call where the block sits.
 */
#include "zotero/notes_block.h"

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "zotero/annotations_internal.h"

#include <fcntl.h>

#include <system_error>
#include <utility>

namespace quorval::zotero {

namespace notes_block {
namespace {

std::optional<std::string> trimmed_or_none(std::optional<std::string> const& value)
{
    if (!value)
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Cuts white space at the end only, so indentation stays. The trimmed view lies inside `text`, so
// its offset plus its size is the length to keep: "  ab  " gives 2 + 2 = 4, which is "  ab".
std::string_view trim_end(std::string_view text)
{
    auto const trimmed = trim_unicode_white_space(text);
    if (trimmed.empty())
        return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

bool has_non_white_space(std::string_view text)
{
    return !trim_unicode_white_space(text).empty();
}

/// The text with the block put in: in place of the first marked span when
/// both markers are there in order, else after the text and a blank line,
/// else alone.
std::string with_block(std::string_view text, std::string_view start_marker, std::string_view end_marker,
    std::string_view block)
{
    auto const start = text.find(start_marker);
    auto const end = text.find(end_marker);
    if (start != std::string_view::npos && end != std::string_view::npos && end >= start) {
        // The replaced span takes both markers with it, so `block` has to carry its own pair or
        // the next call will not find it and will append.
        std::string out(text.substr(0, start));
        out += block;
        out += text.substr(end + end_marker.size());
        return out;
    }
    if (has_non_white_space(text)) {
        // The trailing white space goes first, so the gap is one blank line however the text
        // ended: "Notes\n\n\n" becomes "Notes", a blank line and the block.
        std::string out(trim_end(text));
        out += "\n\n";
        out += block;
        return out;
    }
    return std::string(block);
}

} // namespace
} // namespace notes_block

void push_annotation_fallback(std::vector<AnnotationFallback>& records, ZoteroAnnotation const& annotation)
{
    AnnotationFallback record;
    record.text = notes_block::trimmed_or_none(annotation.text);
    record.comment = notes_block::trimmed_or_none(annotation.comment);
    // Rendering relies on this rule: a record without a text takes the comment branch.
    if (!record.text && !record.comment)
        return;
    record.page_label = notes_block::trimmed_or_none(annotation.page_label);
    record.kind = annotation.kind;
    records.push_back(std::move(record));
}

std::string render_zotero_annotations_block(std::span<AnnotationFallback const> records)
{
    std::string out(kZoteroAnnotationsStartMarker);
    out += "\n\n## Zotero annotations\n";
    for (auto const& record : records) {
        out += "\n";
        if (!record.text) {
            out += "**";
            out += zotero_annotation_kind_name(record.kind);
            if (record.page_label)
                out += " (p. " + *record.page_label + ")";
            out += ":** ";
            out += record.comment.value_or("");
            out += "\n";
            continue;
        }
        std::string_view rest = *record.text;
        // A text without a line feed still gives one quoted line, and empty lines are quoted too,
        // which keeps the quote in one piece: "a\n\nb" gives three lines starting with ">".
        // Trimming each line's end also drops the "\r" of a CRLF break.
        for (;;) {
            auto const feed = rest.find('\n');
            auto const line = rest.substr(0, feed);
            out += "> ";
            out += notes_block::trim_end(line);
            out += "\n";
            if (feed == std::string_view::npos)
                break;
            rest.remove_prefix(feed + 1);
        }
        if (record.comment || record.page_label) {
            out += "\n";
            if (record.page_label) {
                out += "p. " + *record.page_label;
                if (record.comment)
                    out += " - ";
            }
            if (record.comment)
                out += *record.comment;
            out += "\n";
        }
    }
    out += "\n";
    out += kZoteroAnnotationsEndMarker;
    return out;
}

Result<void> splice_annotations_block(std::filesystem::path const& folder, std::span<AnnotationFallback const> records)
{
    auto const path = folder / "notes.md";
    auto const read = read_paper_folder_file(path);
    if (!read)
        return std::unexpected("read notes.md: " + read.error().text());
    auto const block = render_zotero_annotations_block(records);
    auto const text = notes_block::with_block(read->value_or(""), kZoteroAnnotationsStartMarker,
        kZoteroAnnotationsEndMarker, block);
    if (auto written = files::atomic_write_blocking(path, text); !written)
        return std::unexpected("write notes.md: " + written.error().text());
    return {};
}

Result<bool> replace_marked_block(std::filesystem::path const& file, std::string_view start_marker,
    std::string_view end_marker, std::optional<std::string_view> block)
{
    auto const read = read_paper_folder_file(file);
    if (!read)
        return std::unexpected("read " + file.string() + ": " + read.error().text());
    // A view into `read`, which has to live until the comparison and the write below are done.
    std::string_view const old_text = read->has_value() ? std::string_view(**read) : std::string_view();
    std::string new_text;
    if (block) {
        new_text = notes_block::with_block(old_text, start_marker, end_marker, *block);
    } else {
        auto const start = old_text.find(start_marker);
        auto const end = old_text.find(end_marker);
        if (start == std::string_view::npos || end == std::string_view::npos || end < start)
            return false;
        auto const before = notes_block::trim_end(old_text.substr(0, start));
        auto after = old_text.substr(end + end_marker.size());
        // Only line breaks are dropped here, so the indentation of the first line after the block
        // survives.
        while (!after.empty() && (after.front() == '\r' || after.front() == '\n'))
            after.remove_prefix(1);
        // The two sides are joined again with one blank line: "A\n\n", the block and "\n\nB"
        // become "A\n\nB". With nothing before the block, the rest moves to the top of the file.
        if (before.empty())
            new_text = after;
        else if (after.empty())
            new_text = std::string(before) + "\n";
        else
            new_text = std::string(before) + "\n\n" + std::string(after);
    }
    if (new_text == old_text)
        return false;
    if (auto written = files::atomic_write_blocking(file, new_text); !written)
        return std::unexpected("write " + file.string() + ": " + written.error().text());
    return true;
}

std::optional<std::filesystem::path> find_paper_folder_pdf(std::filesystem::path const& folder,
    std::string_view paper_id)
{
    // The id becomes part of a file name: a "/" in it would point into another folder, and a NUL
    // would end the name early in the system call.
    bool const plain_name = !paper_id.empty() && paper_id != "." && paper_id != ".."
        && paper_id.find('/') == std::string_view::npos && paper_id.find('\0') == std::string_view::npos;
    std::error_code error;
    if (plain_name) {
        auto named = folder / (std::string(paper_id) + ".pdf");
        // A failed check counts as no such file, and the search goes on with the listing.
        if (std::filesystem::is_regular_file(named, error))
            return named;
    }
    std::filesystem::directory_iterator it(folder, error);
    if (error)
        return std::nullopt;
    // The error_code overloads keep a failing listing from throwing. A failed increment turns `it`
    // into the end iterator, so the result is then nothing.
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            return std::nullopt;
        auto const name = it->path().filename();
        // std::filesystem takes the name ".pdf" as a stem without an extension, so such a file is
        // passed over, while "Paper.PDF" matches.
        if (name.stem().empty() || !text::equal_ignoring_ascii_case(name.extension().string(), ".pdf"))
            continue;
        // An error code of its own lets an entry whose type cannot be read be skipped without
        // ending the search.
        std::error_code type_error;
        if (it->is_regular_file(type_error))
            return it->path();
    }
    return std::nullopt;
}

} // namespace quorval::zotero
