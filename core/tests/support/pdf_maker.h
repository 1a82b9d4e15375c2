// Small PDFs written by hand for tests and benchmarks, so that every case
// shows exactly what it is about: pages with a media box given in any corner
// order, lines of text in the standard Helvetica font at a position and size
// (optionally stretched vertically through the text matrix), empty pages, and
// an information dictionary. The cross-reference table carries the real
// offsets, so PDFium reads the file without repairing it.
//
//     test::PdfMaker pdf;
//     pdf.info.title = "Deep Nets for Fun";
//     pdf.add_page().text(72, 700, 17.2, "Deep Nets for Fun").text(72, 650, 12, "A. Author");
//     pdf.add_page(); // empty
//     test::write_text(folder / "paper.pdf", pdf.bytes()); // support/text_files.h
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::test {

/// A whole PDF file around `objects` (object i + 1 is objects[i]): header,
/// the objects, a cross-reference table and a trailer rooted at object 1,
/// with `trailer_extra` (such as "/Info 4 0 R") added to the trailer.
inline std::string pdf_from_objects(std::vector<std::string> const& objects, std::string_view trailer_extra = {})
{
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    auto const xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto const offset : offsets) {
        char entry[24];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
    if (!trailer_extra.empty())
        out += " " + std::string(trailer_extra);
    out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}


/// One run of text: its baseline starts at (x, y) in points from the page's
/// lower-left corner. Helvetica's standard encoding: keep the text ASCII.
struct PdfTextRun {
    double x = 0;
    double y = 0;
    double size = 12;
    std::string text;
    /// The `d` entry of the text matrix: 2 draws the glyphs twice as tall.
    double vertical_scale = 1;
};

struct PdfMakerPage {
    /// Written as given, so a reversed box ([612 792 0 0]) stays reversed.
    double box[4] = { 0, 0, 612, 792 };
    std::vector<PdfTextRun> runs;
    /// A /CropBox, written as given; none by default.
    std::optional<std::array<double, 4>> crop_box;
    /// The page's /Rotate in degrees; left out when 0.
    int rotate = 0;

    PdfMakerPage& text(double x, double y, double size, std::string_view line, double vertical_scale = 1)
    {
        runs.push_back({ x, y, size, std::string(line), vertical_scale });
        return *this;
    }
};

/// The document information dictionary; absent entries are left out.
struct PdfMakerInfo {
    std::optional<std::string> title;
    std::optional<std::string> producer;
    std::optional<std::string> creator;
};

class PdfMaker {
public:
    PdfMakerInfo info;
    std::vector<PdfMakerPage> pages;

    /// A US Letter page (612 x 792 points) unless a box is given.
    PdfMakerPage& add_page(double left = 0, double bottom = 0, double right = 612, double top = 792)
    {
        pages.push_back({ { left, bottom, right, top }, {}, std::nullopt, 0 });
        return pages.back();
    }

    /// The whole file.
    std::string bytes() const
    {
        // Objects: 1 catalog, 2 page tree, 3 font, 4 information dictionary,
        // then a page and its content stream for each page.
        std::vector<std::string> objects;
        std::string kids;
        for (std::size_t i = 0; i < pages.size(); ++i)
            kids += std::to_string(5 + 2 * i) + " 0 R ";
        objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
        objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
        objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
        std::string dictionary = "<<";
        if (info.title)
            dictionary += " /Title " + pdf_string(*info.title);
        if (info.producer)
            dictionary += " /Producer " + pdf_string(*info.producer);
        if (info.creator)
            dictionary += " /Creator " + pdf_string(*info.creator);
        objects.push_back(dictionary + " >>");
        for (std::size_t i = 0; i < pages.size(); ++i) {
            auto const& page = pages[i];
            std::string extra;
            if (page.crop_box) {
                auto const& crop = *page.crop_box;
                extra += " /CropBox [" + number(crop[0]) + " " + number(crop[1]) + " " + number(crop[2]) + " "
                    + number(crop[3]) + "]";
            }
            if (page.rotate != 0)
                extra += " /Rotate " + std::to_string(page.rotate);
            objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + number(page.box[0]) + " " + number(page.box[1])
                + " " + number(page.box[2]) + " " + number(page.box[3]) + "]" + extra
                + " /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(6 + 2 * i) + " 0 R >>");
            std::string content;
            for (auto const& run : page.runs) {
                content += "BT /F1 " + number(run.size) + " Tf 1 0 0 " + number(run.vertical_scale) + " " + number(run.x) + " "
                    + number(run.y) + " Tm " + pdf_string(run.text) + " Tj ET\n";
            }
            objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
        }

        return pdf_from_objects(objects, "/Info 4 0 R");
    }

    /// A literal string with its delimiters escaped for ASCII text; otherwise
    /// UTF-8 text as a UTF-16BE hex string with a byte-order mark, the form
    /// PDF gives text outside PDFDocEncoding.
    static std::string pdf_string(std::string_view text)
    {
        bool ascii = true;
        for (unsigned char c : text)
            ascii = ascii && c < 0x80;
        if (ascii) {
            std::string out = "(";
            for (char c : text) {
                if (c == '(' || c == ')' || c == '\\')
                    out += '\\';
                out += c;
            }
            return out + ")";
        }
        std::string out = "<FEFF";
        auto const unit = [&out](unsigned value) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04X", value);
            out += hex;
        };
        for (std::size_t i = 0; i < text.size();) {
            auto const lead = static_cast<unsigned char>(text[i]);
            int const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            unsigned code = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
            for (int k = 1; k < length && i + k < text.size(); ++k)
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
            i += length;
            if (code >= 0x10000) {
                unit(0xD800 + ((code - 0x10000) >> 10));
                unit(0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                unit(code);
            }
        }
        return out + ">";
    }

private:
    static std::string number(double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.4f", value);
        return text;
    }
};

} // namespace quorval::test
