// Office Open XML workbooks: .xlsx and .xlsm (XML parts) and .xlsb (binary
// record parts). Both keep their sheet list in the workbook part, find each
// sheet's part through the workbook's relationships and share their strings
// in one table.
#include "doctext/sheet_readers.h"

#include "base/text.h"
#include "doctext/xlsb_records.h"
#include "base/xml_reader.h"

#include <fmt/core.h>

#include <charconv>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorval::doctext {

namespace {

// Opens XML and binary Office workbooks through one path and reads each sheet only when its cells
// are asked for. Opening reads the sheet list, the relationships and the shared strings, in that
// order, and joins each sheet to its part by relationship id. The workbook then keeps the archive
// and the strings, because a later sheet read needs both. For XML parts, small handlers collect
// state between start and end tags; binary parts go to the record readers. The flavor picks part
// names and parsers, and the rest is common to both.
enum class OoxmlFlavor { Xml, Binary };

// One link from the workbook part to another part; the target is kept as written until
// resolve_ooxml_target makes an entry name of it.
struct OoxmlRelationship {
    std::string id;
    std::string type;
    std::string target;
};

// A sheet as the workbook part lists it; relationship_id is matched with OoxmlRelationship::id to
// find its part.
struct OoxmlSheet {
    std::string name;
    std::string relationship_id;
};

// Collects the links in document order, which matters later: for a repeated id, and for the shared
// strings, the first one is taken.
class OoxmlRelationshipsHandler final : public xml::XmlHandler {
public:
    std::vector<OoxmlRelationship> relationships;

    void start(std::string_view name, xml::XmlAttributes const& attributes, bool) override
    {
        if (xml_local_name(name) != "Relationship")
            return;
        OoxmlRelationship relationship;
        bool external = false;
        for (auto const& [key, value] : attributes) {
            if (key == "Id")
                relationship.id = value;
            else if (key == "Type")
                relationship.type = value;
            else if (key == "Target")
                relationship.target = value;
            else if (key == "TargetMode")
                external = value == "External";
        }
        // An external target lies outside the archive, so it must not be resolved to an entry
        // name.
        if (!external)
            relationships.push_back(std::move(relationship));
    }
    void end(std::string_view, bool) override { }
    void text(std::string_view) override { }
};

class XlsxWorkbookHandler final : public xml::XmlHandler {
public:
    std::vector<OoxmlSheet> sheets;

    void start(std::string_view name, xml::XmlAttributes const& attributes, bool) override
    {
        if (xml_local_name(name) != "sheet")
            return;
        OoxmlSheet sheet;
        for (auto const& [key, value] : attributes) {
            if (key == "name")
                sheet.name = value;
            // The relationship id is the "id" attribute of the relationships
            // namespace, whatever its prefix; the plain "sheetId" is not it.
            else if (key != "id" && xml_local_name(key) == "id")
                sheet.relationship_id = value;
        }
        // Kept even without a relationship id, so the sheet is still listed by name and only
        // reading it fails.
        sheets.push_back(std::move(sheet));
    }
    void end(std::string_view, bool) override { }
    void text(std::string_view) override { }
};

// The plain text of string items: the text elements of the item and of its
// rich-text runs, never those of phonetic guides.
class XlsxStringItemText {
public:
    void start(std::string_view local)
    {
        // Inside a phonetic guide a text element does not switch collecting on, so the reading aid
        // never mixes with the string itself.
        if (local == "rPh")
            ++m_phonetic_depth;
        else if (local == "t" && m_phonetic_depth == 0)
            m_in_text = true;
    }
    void end(std::string_view local)
    {
        if (local == "rPh" && m_phonetic_depth > 0)
            --m_phonetic_depth;
        else if (local == "t")
            m_in_text = false;
    }
    void text(std::string_view piece, std::string& out) const
    {
        if (m_in_text)
            out += piece;
    }
    void reset()
    {
        m_phonetic_depth = 0;
        m_in_text = false;
    }

private:
    int m_phonetic_depth = 0;
    bool m_in_text = false;
};

// A string's place in the vector is the index that cells refer to, so each item adds exactly one
// entry, even an empty one; skipping any would shift all later strings.
class XlsxSharedStringsHandler final : public xml::XmlHandler {
public:
    std::vector<std::string> strings;

    void start(std::string_view name, xml::XmlAttributes const&, bool) override
    {
        auto const local = xml_local_name(name);
        if (local == "si") {
            m_in_item = true;
            m_item.clear();
            m_text.reset();
        } else if (m_in_item) {
            m_text.start(local);
        }
    }
    void end(std::string_view name, bool) override
    {
        auto const local = xml_local_name(name);
        if (local == "si" && m_in_item) {
            strings.push_back(std::move(m_item));
            // A moved-from string has no defined content, so it is cleared before it is used
            // again.
            m_item.clear();
            m_in_item = false;
        } else if (m_in_item) {
            m_text.end(local);
        }
    }
    void text(std::string_view piece) override
    {
        if (m_in_item)
            m_text.text(piece, m_item);
    }

private:
    XlsxStringItemText m_text;
    std::string m_item;
    bool m_in_item = false;
};

// "C5" as a zero-based row and column; false for anything else.
bool parse_xlsx_cell_reference(std::string_view reference, std::uint64_t& row, std::uint64_t& column)
{
    // At most eight letters are taken, which keeps the sum near 2 * 10^11, far from wrapping. With
    // a ninth letter the digits part starts with a letter and the reference is refused.
    std::size_t i = 0;
    std::uint64_t letters = 0;
    for (; i < reference.size() && i < 8; ++i) {
        char const c = text::ascii_lower(reference[i]);
        if (c < 'a' || c > 'z')
            break;
        // Letters count from 1 in base 26, with no zero digit: "AB12" gives 1 * 26 + 2 = 28, so
        // column 27, and row 11.
        letters = letters * 26 + static_cast<std::uint64_t>(c - 'a' + 1);
    }
    // Both parts are required: "12" has no letters and "AB" no digits.
    if (i == 0 || i == reference.size())
        return false;
    std::uint64_t number = 0;
    auto const digits = reference.substr(i);
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Rows are written from 1, so 0 is refused; number - 1 would wrap. The outputs are set only
    // once the whole reference is accepted.
    if (error != std::errc() || end != digits.data() + digits.size() || number == 0)
        return false;
    row = number - 1;
    column = letters - 1;
    return true;
}

// Reads a whole unsigned number with optional white space around it. On false, out may already
// hold the leading digits of a text such as "12x", so callers must use it only after true.
bool parse_xlsx_index(std::string_view text, std::uint64_t& out)
{
    text = text::trim_ascii_space(text);
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Follows one worksheet part: a row sets the position, a cell collects its raw value and type, and
// the cell's end tag turns them into text for the builder. Positions may be left out in the file
// and are then counted on from the previous row or cell.
class XlsxSheetHandler final : public xml::XmlHandler {
public:
    explicit XlsxSheetHandler(std::vector<std::string> const& shared_strings)
        : m_shared_strings(shared_strings)
    {
    }

    SheetCellsBuilder builder;

    void start(std::string_view name, xml::XmlAttributes const& attributes, bool) override
    {
        auto const local = xml_local_name(name);
        if (local == "sheetData") {
            m_in_data = true;
            return;
        }
        // Elements outside the sheet data are ignored, whatever their names.
        if (!m_in_data)
            return;
        // Within a cell only its value and inline string matter. A formula's text sets no flag and
        // so is never collected.
        if (m_in_cell) {
            if (local == "v") {
                m_in_value = true;
                m_has_value = true;
            } else if (local == "is") {
                m_in_inline = true;
                m_has_value = true;
                m_inline_text.reset();
            } else if (m_in_inline) {
                m_inline_text.start(local);
            }
            return;
        }
        if (local == "row") {
            std::uint64_t number = 0;
            // A row without a usable number follows the one before: after a row numbered 7, which
            // is index 6, it gets index 7.
            m_row = m_next_row;
            for (auto const& [key, value] : attributes) {
                if (key == "r" && parse_xlsx_index(value, number) && number > 0)
                    m_row = number - 1;
            }
            m_next_row = m_row + 1;
            m_next_column = 0;
        } else if (local == "c") {
            m_in_cell = true;
            m_has_value = false;
            m_value.clear();
            // The type of a cell without a "t" attribute: its value is read as a number.
            m_type = "n";
            m_cell_row = m_row;
            m_cell_column = m_next_column;
            for (auto const& [key, value] : attributes) {
                if (key == "r") {
                    std::uint64_t row = 0;
                    std::uint64_t column = 0;
                    // A reference wins over the counted position, for the row as well; one that
                    // cannot be read leaves the counted position in place.
                    if (parse_xlsx_cell_reference(value, row, column)) {
                        m_cell_row = row;
                        m_cell_column = column;
                    }
                } else if (key == "t") {
                    m_type = value;
                }
            }
        }
    }

    void end(std::string_view name, bool) override
    {
        auto const local = xml_local_name(name);
        if (local == "sheetData") {
            m_in_data = false;
            return;
        }
        if (!m_in_cell)
            return;
        if (local == "v") {
            m_in_value = false;
        } else if (local == "is") {
            m_in_inline = false;
        } else if (m_in_inline) {
            m_inline_text.end(local);
        } else if (local == "c") {
            m_in_cell = false;
            // Counted on from the cell's real column, so a cell without a reference after "C5"
            // lands in column D.
            m_next_column = m_cell_column + 1;
            // A cell with formatting only has neither a value nor an inline string and adds
            // nothing.
            if (m_has_value)
                finish_cell();
        }
    }

    void text(std::string_view piece) override
    {
        // Text may come in several pieces, so it is appended. Both sources fill m_value, and the
        // cell's type decides in finish_cell how it is read.
        if (m_in_value)
            m_value += piece;
        else if (m_in_inline)
            m_inline_text.text(piece, m_value);
    }

private:
    void finish_cell()
    {
        std::string text;
        if (m_type == "s") {
            std::uint64_t index = 0;
            // A shared string that is not in the table is no value.
            if (!parse_xlsx_index(m_value, index) || index >= m_shared_strings.size())
                return;
            // Copied, not moved: many cells may name the same string, and the table serves the
            // other sheets too.
            text = m_shared_strings[index];
        } else if (m_type == "str" || m_type == "inlineStr" || m_type == "e" || m_type == "d") {
            // Taken as written, without trimming, since white space can be part of a string.
            text = std::move(m_value);
        } else if (m_type == "b") {
            auto const stored = text::trim_ascii_space(m_value);
            // A boolean other than "1" or "0" is kept as its text, not dropped.
            text = stored == "1" ? "true" : stored == "0" ? "false" : std::string(stored);
        } else {
            auto const stored = text::trim_ascii_space(m_value);
            if (stored.empty())
                return;
            double number = 0;
            auto const [end, error] = std::from_chars(stored.data(), stored.data() + stored.size(), number);
            // What does not parse as a number to its last character is kept as text: "1.5x" stays
            // "1.5x".
            text = error == std::errc() && end == stored.data() + stored.size() ? display_number(number)
                                                                                : std::string(stored);
        }
        // The result is not checked here: after a cap is passed the builder keeps no more cells,
        // and finish gives the error.
        builder.add(m_cell_row, m_cell_column, std::move(text));
    }

    // Held by reference, so the table must outlive the handler.
    std::vector<std::string> const& m_shared_strings;
    XlsxStringItemText m_inline_text;
    std::string m_type;
    std::string m_value;
    std::uint64_t m_row = 0;
    std::uint64_t m_next_row = 0;
    std::uint64_t m_next_column = 0;
    std::uint64_t m_cell_row = 0;
    std::uint64_t m_cell_column = 0;
    bool m_in_data = false;
    bool m_in_cell = false;
    bool m_in_value = false;
    bool m_in_inline = false;
    // Tells a cell with an empty value element from a cell without one; m_value is empty for both.
    bool m_has_value = false;
};

// A relationship target as an archive entry name: relative targets start in
// the workbook part's folder, "." and ".." segments are resolved.
std::string resolve_ooxml_target(std::string_view folder, std::string_view target)
{
    // With the folder "xl/", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", and
    // "../a.xml" becomes "a.xml". A leading "/" means the archive's root, so the folder is left
    // out.
    std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : std::string(folder) + std::string(target);
    // These are views into joined, which must stay unchanged until resolved is built.
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        auto const part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view {} : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." at the root is dropped, so the name cannot climb above the archive.
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string resolved;
    for (auto const part : parts) {
        if (!resolved.empty())
            resolved += '/';
        resolved += part;
    }
    return resolved;
}

// Gives a missing part and an unreadable one different messages, both naming the part for the
// user.
Result<std::string> read_ooxml_part(ZipArchive const& archive, std::string const& name)
{
    auto content = archive.read(name);
    if (!content.has_value()) {
        if (content.error().kind == EntryError::Kind::missing)
            return std::unexpected(fmt::format("the workbook has no part \"{}\"", name));
        return std::unexpected(fmt::format("part \"{}\" cannot be read: {}", name, content.error().message));
    }
    return std::move(*content);
}

// Keeps the archive and reads a sheet's part anew at each sheet_cells call, so a damaged sheet
// does not stop the workbook from opening or its other sheets from being read.
class OoxmlWorkbook final : public CellWorkbook {
public:
    struct Sheet {
        std::string name;
        std::string part; ///< Empty when the relationships name none.
    };

    OoxmlWorkbook(OoxmlFlavor flavor, ZipArchive archive, std::vector<Sheet> sheets, std::vector<std::string> strings)
        : m_flavor(flavor)
        , m_archive(std::move(archive))
        , m_sheets(std::move(sheets))
        , m_shared_strings(std::move(strings))
    {
        // emplace does not replace an entry, so the first of several sheets with the same name is
        // the one found; sheet_names still lists them all.
        for (std::size_t i = 0; i < m_sheets.size(); ++i)
            m_index.emplace(m_sheets[i].name, i);
    }

    std::vector<std::string> sheet_names() const override
    {
        std::vector<std::string> names;
        names.reserve(m_sheets.size());
        for (auto const& sheet : m_sheets)
            names.push_back(sheet.name);
        return names;
    }

    Result<SheetCells> sheet_cells(std::string_view name) const override
    {
        auto const found = m_index.find(std::string(name));
        if (found == m_index.end())
            return std::unexpected(fmt::format("no sheet \"{}\"", name));
        Sheet const* sheet = &m_sheets[found->second];
        // Such a sheet is known by name only, as its relationship id led to no target.
        if (sheet->part.empty())
            return std::unexpected(fmt::format("sheet \"{}\" has no part", name));
        auto const content = QV_TRY(read_ooxml_part(m_archive, sheet->part));
        if (m_flavor == OoxmlFlavor::Binary)
            return read_xlsb_sheet(content, m_shared_strings);
        return read_xlsx_sheet_xml(content, m_shared_strings);
    }

private:
    OoxmlFlavor m_flavor;
    ZipArchive m_archive;
    std::vector<Sheet> m_sheets;
    std::vector<std::string> m_shared_strings;
    std::unordered_map<std::string, std::size_t> m_index; ///< The first sheet of each name.
};

constexpr std::string_view kOoxmlWorkbookFolder = "xl/";

// Fails when the workbook part is missing or when a part read here is damaged. Missing
// relationships or shared strings are accepted, and sheet parts are not opened at all.
Result<std::unique_ptr<Workbook>> open_ooxml_workbook(ZipArchive archive, OoxmlFlavor flavor)
{
    bool const binary = flavor == OoxmlFlavor::Binary;
    std::string const workbook_part = binary ? "xl/workbook.bin" : "xl/workbook.xml";
    std::string const relationships_part = binary ? "xl/_rels/workbook.bin.rels" : "xl/_rels/workbook.xml.rels";

    auto const workbook = QV_TRY(read_ooxml_part(archive, workbook_part));
    std::vector<OoxmlSheet> sheets;
    if (binary) {
        auto entries = QV_TRY(read_xlsb_sheet_list(workbook));
        for (auto& entry : entries)
            sheets.push_back(OoxmlSheet { .name = std::move(entry.name), .relationship_id = std::move(entry.relationship_id) });
    } else {
        XlsxWorkbookHandler handler;
        if (!xml::read_xml(workbook, handler))
            return std::unexpected(fmt::format("part \"{}\" is not well-formed XML", workbook_part));
        sheets = std::move(handler.sheets);
    }

    // Without relationships the sheets are known by name but cannot be
    // found: each is then skipped as unreadable.
    OoxmlRelationshipsHandler relationships;
    if (archive.contains(relationships_part)) {
        auto const xml = QV_TRY(read_ooxml_part(archive, relationships_part));
        if (!xml::read_xml(xml, relationships))
            return std::unexpected(fmt::format("part \"{}\" is not well-formed XML", relationships_part));
    }

    std::string strings_part;
    for (auto const& relationship : relationships.relationships) {
        // Only the end of the type is compared, as the namespace before it can differ between
        // files.
        if (relationship.type.ends_with("/sharedStrings")) {
            strings_part = resolve_ooxml_target(kOoxmlWorkbookFolder, relationship.target);
            break;
        }
    }
    // Without a relationship the usual part name is tried.
    if (strings_part.empty())
        strings_part = binary ? "xl/sharedStrings.bin" : "xl/sharedStrings.xml";
    std::vector<std::string> strings;
    // A workbook without the part gets an empty table; in XML sheets, cells that refer to a shared
    // string then have no value.
    if (archive.contains(strings_part)) {
        auto const content = QV_TRY(read_ooxml_part(archive, strings_part));
        if (binary) {
            strings = QV_TRY(read_xlsb_shared_strings(content));
        } else {
            auto read = read_xlsx_shared_strings_xml(content);
            if (!read.has_value())
                return std::unexpected(fmt::format("part \"{}\" is not well-formed XML", strings_part));
            strings = std::move(*read);
        }
    }

    // Keys and values are views into relationships, which must stay alive and unchanged while the
    // map is used. For a repeated id the first target stays.
    std::unordered_map<std::string_view, std::string_view> targets;
    for (auto const& relationship : relationships.relationships)
        targets.emplace(relationship.id, relationship.target);
    std::vector<OoxmlWorkbook::Sheet> resolved;
    resolved.reserve(sheets.size());
    for (auto& sheet : sheets) {
        std::string part;
        // Without a match the part stays empty, which sheet_cells reports as an error for that
        // sheet alone.
        if (auto const target = targets.find(sheet.relationship_id); target != targets.end())
            part = resolve_ooxml_target(kOoxmlWorkbookFolder, target->second);
        resolved.push_back(OoxmlWorkbook::Sheet { .name = std::move(sheet.name), .part = std::move(part) });
    }
    // The archive is moved last, after the reads above that still need it.
    return std::make_unique<OoxmlWorkbook>(flavor, std::move(archive), std::move(resolved), std::move(strings));
}

} // namespace

// A cap passed in the sheet comes back as the error of finish, apart from the one for malformed
// XML. The cells returned hold their own text, so the string table is needed only during the call.
Result<SheetCells> read_xlsx_sheet_xml(std::string_view xml, std::vector<std::string> const& shared_strings)
{
    XlsxSheetHandler handler(shared_strings);
    if (!xml::read_xml(xml, handler))
        return std::unexpected("the XML is not well-formed");
    return handler.builder.finish();
}

// Malformed XML gives an error, not the strings read so far: a shortened table would leave cells
// without their values.
Result<std::vector<std::string>> read_xlsx_shared_strings_xml(std::string_view xml)
{
    XlsxSharedStringsHandler handler;
    if (!xml::read_xml(xml, handler))
        return std::unexpected("the XML is not well-formed");
    return std::move(handler.strings);
}

Result<std::unique_ptr<Workbook>> open_xlsx_workbook(ZipArchive archive)
{
    return open_ooxml_workbook(std::move(archive), OoxmlFlavor::Xml);
}

Result<std::unique_ptr<Workbook>> open_xlsb_workbook(ZipArchive archive)
{
    return open_ooxml_workbook(std::move(archive), OoxmlFlavor::Binary);
}

} // namespace quorval::doctext
