// OpenDocument spreadsheets (.ods): every sheet is a table in content.xml,
// read in one pass when the workbook opens.
#include "doctext/sheet_readers.h"

#include "base/text.h"
#include "base/xml_reader.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorval::doctext {

namespace {

// Positions past any sheet's limits, so sums of repeat counts cannot wrap.
constexpr std::uint64_t kOdsPositionCeiling = std::uint64_t { 1 } << 40;
// A run of spaces written as one element ("text:s") is capped: the count
// is the file's word, and text of every cell is capped anyway.
constexpr std::uint64_t kOdsMaxSpaceRun = 1024;


// Turns the XML of an OpenDocument spreadsheet into a workbook whose sheets are all held in
// memory. The parser drives the handler: a cell gathers its text and value attributes, its end tag
// puts the value into the current row, and the row's end tag hands that row to the sheet's
// builder. Repeat counts are expanded on the way. The sheets share one budget of cells and text,
// so what a later sheet may hold depends on those before it. A sheet that passes a cap keeps an
// error in place of its cells, while malformed XML fails the whole workbook.
std::uint64_t ods_count(std::string_view value, std::uint64_t ceiling)
{
    std::uint64_t count = 0;
    auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    // Tested before the general error: on overflow from_chars leaves count at 0, which the next
    // check would turn into a count of 1.
    if (error == std::errc::result_out_of_range)
        return ceiling;
    // Text that is not wholly a positive number counts as one, so its element is still read once:
    // "3" gives 3, while "0", "-2" and "3x" give 1.
    if (error != std::errc() || end != value.data() + value.size() || count == 0)
        return 1;
    return std::min(count, ceiling);
}

// State is nested like the elements: the used totals last for the whole workbook, the builder and
// row position for one table, the pending cells for one row, and text, type and attributes for one
// cell.
class OdsContentHandler final : public xml::XmlHandler {
public:
    std::vector<StoredSheet> sheets;

    void start(std::string_view name, xml::XmlAttributes const& attributes, bool) override
    {
        auto const local = xml_local_name(name);
        if (local == "table") {
            // Tables are counted by depth so that one nested in a cell is passed over whole: its
            // rows and cells are met at depth 2 and leave the outer row and cell untouched.
            if (++m_table_depth == 1)
                begin_table(attributes);
            return;
        }
        if (m_table_depth != 1)
            return;
        if (m_in_cell) {
            start_in_cell(local, attributes);
            return;
        }
        if (local == "table-row") {
            m_row_repeat = 1;
            m_column = 0;
            m_row_cells.clear();
            for (auto const& [key, value] : attributes) {
                if (key == "table:number-rows-repeated")
                    m_row_repeat = ods_count(value, kOdsPositionCeiling);
            }
        } else if (local == "table-cell" || local == "covered-table-cell") {
            // A covered cell takes up its column like any other, so the cells after a merged one
            // keep their positions.
            m_in_cell = true;
            m_cell_repeat = 1;
            m_value_type.clear();
            m_text.clear();
            m_paragraphs = 0;
            m_paragraph_depth = 0;
            m_annotation_depth = 0;
            for (auto const& [key, value] : attributes) {
                if (key == "table:number-columns-repeated")
                    m_cell_repeat = ods_count(value, kOdsPositionCeiling);
                else if (key == "office:value-type")
                    m_value_type = value;
                else if (key == "office:value" || key == "office:boolean-value" || key == "office:date-value"
                    || key == "office:time-value" || key == "office:string-value")
                    m_attributes[std::string(key)] = value;
            }
        }
    }

    void end(std::string_view name, bool) override
    {
        auto const local = xml_local_name(name);
        if (local == "table") {
            if (m_table_depth > 0 && --m_table_depth == 0)
                end_table();
            return;
        }
        if (m_table_depth != 1)
            return;
        if (m_in_cell) {
            if (local == "table-cell" || local == "covered-table-cell") {
                end_cell();
            } else if (local == "annotation") {
                if (m_annotation_depth > 0)
                    --m_annotation_depth;
            } else if ((local == "p" || local == "h") && m_annotation_depth == 0 && m_paragraph_depth > 0) {
                // Paragraphs inside an annotation were not counted when they started, so their end
                // tags must not lower the depth either.
                --m_paragraph_depth;
            }
            return;
        }
        if (local == "table-row")
            end_row();
    }

    void text(std::string_view piece) override
    {
        // Only text within a paragraph of the cell itself counts; white space between elements and
        // the words of an annotation are left out.
        if (m_table_depth == 1 && m_in_cell && m_paragraph_depth > 0 && m_annotation_depth == 0)
            append_text(piece.size(), piece);
    }

private:
    void begin_table(xml::XmlAttributes const& attributes)
    {
        std::string name;
        for (auto const& [key, value] : attributes) {
            if (key == "table:name")
                name = value;
        }
        // The empty cells only hold the place: end_table replaces them with the builder's result,
        // which may be an error.
        sheets.push_back(StoredSheet { .name = std::move(name), .cells = SheetCells {} });
        // The caps hold for the whole workbook: every sheet is kept in memory.
        m_builder.emplace(kMaxSheetCells - m_used_cells, kMaxSheetTextBytes - m_used_text);
        m_row = 0;
        m_in_cell = false;
        m_too_large = false;
    }

    void end_table()
    {
        if (!m_builder.has_value() || sheets.empty())
            return;
        // The handler's own refusals reach the builder here, so that finish reports the sheet as
        // unreadable instead of giving a part of it.
        if (m_too_large)
            m_builder->mark_overflowed();
        // The totals are taken before finish hands the cells over; the next table's builder gets
        // only what they leave.
        m_used_cells += m_builder->cell_count();
        m_used_text += m_builder->text_bytes();
        sheets.back().cells = m_builder->finish();
        m_builder.reset();
    }

    void start_in_cell(std::string_view local, xml::XmlAttributes const& attributes)
    {
        if (local == "annotation") {
            ++m_annotation_depth;
            return;
        }
        if (m_annotation_depth > 0)
            return;
        if (local == "p" || local == "h") {
            // The line break goes between paragraphs, not after each: "a" and "b" give "a\nb". A
            // paragraph nested in another adds no break and is not counted.
            if (m_paragraph_depth == 0 && m_paragraphs++ > 0)
                m_text += '\n';
            ++m_paragraph_depth;
            return;
        }
        if (m_paragraph_depth == 0)
            return;
        if (local == "s") {
            std::uint64_t count = 1;
            for (auto const& [key, value] : attributes) {
                if (key == "text:c")
                    count = ods_count(value, kOdsMaxSpaceRun);
            }
            append_text(count, {});
        } else if (local == "tab") {
            m_text += '\t';
        } else if (local == "line-break") {
            m_text += '\n';
        }
    }

    // Appends a piece of cell text, or `count` spaces when `piece` is empty,
    // unless the cell would pass the cap of a sheet's text.
    void append_text(std::size_t count, std::string_view piece)
    {
        // The count is compared with the room left, not added to the size, so a large count cannot
        // wrap the sum. The min keeps the subtraction from going below zero.
        if (count > kMaxSheetTextBytes - std::min(m_text.size(), kMaxSheetTextBytes)) {
            m_too_large = true;
            return;
        }
        // An empty piece from the parser also comes this way, with a count of 0, and adds nothing.
        if (piece.empty())
            m_text.append(count, ' ');
        else
            m_text += piece;
    }

    std::optional<std::string> stored(std::string_view key) const
    {
        auto const found = m_attributes.find(std::string(key));
        if (found == m_attributes.end())
            return std::nullopt;
        return found->second;
    }

    // The cell's value as the file stores it: numbers in their shortest
    // form, booleans, dates and times as written, strings as their text.
    std::optional<std::string> cell_value() const
    {
        std::optional<std::string> value;
        if (m_value_type == "float" || m_value_type == "percentage" || m_value_type == "currency") {
            if (auto const number_text = stored("office:value")) {
                auto const trimmed = text::trim_ascii_space(*number_text);
                double number = 0;
                auto const [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
                // The whole trimmed text must be a number. Otherwise value stays unset and the
                // cell's visible text is used below.
                if (error == std::errc() && end == trimmed.data() + trimmed.size() && !trimmed.empty())
                    value = display_number(number);
            }
        } else if (m_value_type == "boolean") {
            value = stored("office:boolean-value");
        } else if (m_value_type == "date") {
            value = stored("office:date-value");
        } else if (m_value_type == "time") {
            value = stored("office:time-value");
        } else if (m_value_type == "string") {
            value = stored("office:string-value");
            // A string cell without the attribute has a value even when its text is empty, unlike
            // a cell with no type.
            if (!value.has_value())
                value = m_text;
        }
        // A value the type does not give (an error result, a cell without a
        // type) is read from the cell's text.
        if (!value.has_value() && !m_text.empty())
            value = m_text;
        return value;
    }

    void end_cell()
    {
        m_in_cell = false;
        auto value = cell_value();
        // Cleared only after cell_value has read them; a leftover attribute would otherwise pass
        // for the next cell's value.
        m_attributes.clear();
        if (value.has_value()) {
            // A cell at column 2 repeated 3 times fills columns 2, 3 and 4 and leaves the position
            // at 5. Once the position is past the column limit, the loop does not run.
            auto const last = std::min<std::uint64_t>(m_column + m_cell_repeat, kMaxSheetColumns);
            for (auto column = m_column; column < last && !m_too_large; ++column) {
                // Repeats copy the text: the row's copies are held to the
                // sheet's cap before any is made.
                if (value->size() > kMaxSheetTextBytes - m_row_text) {
                    m_too_large = true;
                    break;
                }
                m_row_text += value->size();
                m_row_cells.emplace_back(column, *value);
            }
        }
        // Empty repeated cells (a row filled out to the last column) only
        // move the position: they never widen the used range.
        m_column = std::min(m_column + m_cell_repeat, kOdsPositionCeiling);
    }

    void end_row()
    {
        if (!m_row_cells.empty() && m_builder.has_value() && !m_too_large) {
            // Dividing the room avoids a product that could wrap: 100 rows of 3 cells with room
            // for 200 are refused, since 200 / 3 is 66. The test of m_row against last keeps the
            // subtraction from wrapping for rows past the limit.
            auto const last = std::min<std::uint64_t>(m_row + m_row_repeat, kMaxSheetRows);
            // A repeated row that cannot fit is refused before any copy.
            if (m_row < last && (last - m_row) > m_builder->room() / m_row_cells.size())
                m_builder->mark_overflowed();
            for (auto row = m_row; row < last && !m_builder->overflowed(); ++row) {
                for (auto const& [column, text] : m_row_cells) {
                    // This leaves only the inner loop; the outer one stops because the builder
                    // then reports overflow.
                    if (!m_builder->add(row, column, text))
                        break;
                }
            }
        }
        m_row_cells.clear();
        m_row_text = 0;
        // The position moves on even when nothing was stored, so blank or refused rows still push
        // later ones down.
        m_row = std::min(m_row + m_row_repeat, kOdsPositionCeiling);
    }

    // Holds a builder only between begin_table and end_table, a fresh one for each sheet.
    std::optional<SheetCellsBuilder> m_builder;
    std::size_t m_used_cells = 0;
    std::size_t m_used_text = 0;
    int m_table_depth = 0;
    std::uint64_t m_row = 0;
    std::uint64_t m_row_repeat = 1;
    std::uint64_t m_column = 0;
    std::vector<std::pair<std::uint64_t, std::string>> m_row_cells;
    // Bytes of all copies in m_row_cells, repeats included; set back to 0 with them in end_row.
    std::size_t m_row_text = 0;
    // Once set, the current sheet stores no further cells; begin_table clears it for the next
    // sheet.
    bool m_too_large = false;
    bool m_in_cell = false;
    std::uint64_t m_cell_repeat = 1;
    std::string m_value_type;
    std::unordered_map<std::string, std::string> m_attributes;
    std::string m_text;
    int m_paragraphs = 0;
    int m_paragraph_depth = 0;
    int m_annotation_depth = 0;
};

} // namespace

// The archive is needed only during this call, since the workbook returned holds its cells itself.
Result<std::unique_ptr<Workbook>> open_ods_workbook(ZipArchive archive)
{
    auto content = archive.read("content.xml");
    if (!content.has_value()) {
        if (content.error().kind == EntryError::Kind::missing)
            return std::unexpected("the workbook has no part \"content.xml\"");
        return std::unexpected(fmt::format("part \"content.xml\" cannot be read: {}", content.error().message));
    }
    return read_ods_content_xml(*content);
}

// Succeeds even when single sheets passed a cap: their errors stay in their StoredSheet and come
// up when that sheet is asked for.
Result<std::unique_ptr<Workbook>> read_ods_content_xml(std::string_view xml)
{
    OdsContentHandler handler;
    if (!xml::read_xml(xml, handler))
        return std::unexpected("part \"content.xml\" is not well-formed XML");
    return std::make_unique<StoredWorkbook>(std::move(handler.sheets));
}

} // namespace quorval::doctext
