/*
 * Turns the text of a fixture into a Fixture, rebuilds the document it describes, and renders that
 * into the text its RESULT can be compared with. Reading is a line scan into named sections and
 * needs no processor. Rendering parses the style and the items once into a FixtureDocument, works
 * out the citation requests from whichever citation section is present, and hands both to a new
 * processor. The bibliography comes from the processor that has just rendered the citations, so
 * that step must come second. Failures travel as Result errors through QV_TRY, while JSON
 * exceptions rise to render_fixture, which turns them into an error too.
 */
#include "csl/fixture.h"

#include <nlohmann/json.hpp>

#include "csl/locale.h"
#include "csl/output.h"
#include "csl/processor.h"
#include "csl/reference.h"
#include "csl/style.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace quorval::csl::fixture {

namespace {

using nlohmann::json;

// A section marker: "<open>=+ NAME =+<open>?" (the trailing pair is optional
// because one fixture leaves it off). Gives the name, or nothing.
std::optional<std::string_view> fixture_marker(std::string_view line, std::string_view pair)
{
    // Trailing blanks go first: in a CR LF file the line still ends in "\r" here, and the closing
    // pair would not be recognised behind it.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
        line.remove_suffix(1);
    if (!line.starts_with(pair))
        return std::nullopt;
    line.remove_prefix(pair.size());
    if (line.ends_with(pair))
        line.remove_suffix(pair.size());
    // For "== RESULT ==" the name runs from index 3 to 8, so six characters are kept. A line of
    // "=" and spaces alone has no name, and npos must be ruled out before substr is called.
    auto const name_begin = line.find_first_not_of("= ");
    auto const name_end = line.find_last_not_of("= ");
    if (!line.starts_with('=') || !line.ends_with('=') || name_begin == std::string_view::npos)
        return std::nullopt;
    auto const name = line.substr(name_begin, name_end - name_begin + 1);
    // Capitals and hyphens are enough for names such as CITATION-ITEMS. Anything else makes the
    // line ordinary text. The returned view points into the caller's text.
    for (char const c : name)
        if (!((c >= 'A' && c <= 'Z') || c == '-'))
            return std::nullopt;
    return name;
}

// Ids and locators may be JSON strings or numbers. A string is taken without its quotes and
// anything else as its JSON text, so 7 and "7" give the same id.
std::string fixture_id_text(json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

// A value that is not an integer, null included, or lies outside 0 to 3 gives no position, the
// same as a cite without the key.
std::optional<Position> fixture_position(json const& value)
{
    if (!value.is_number_integer())
        return std::nullopt;
    switch (value.get<int>()) {
    case 0: return Position::first;
    case 1: return Position::subsequent;
    case 2: return Position::ibid;
    case 3: return Position::ibid_with_locator;
    default: return std::nullopt;
    }
}

// The id is required: at() throws without it, and render_fixture reports that. Label, prefix and
// suffix of another type than string are passed over.
CiteRequest fixture_cite(json const& cite)
{
    CiteRequest request;
    request.id = fixture_id_text(cite.at("id"));
    // A numeric locator is accepted, so 12 becomes "12". Null has to be excluded here, because its
    // JSON text would be the word "null".
    if (auto const it = cite.find("locator"); it != cite.end() && !it->is_null())
        request.locator = fixture_id_text(*it);
    if (auto const it = cite.find("label"); it != cite.end() && it->is_string())
        request.label = it->get<std::string>();
    if (auto const it = cite.find("prefix"); it != cite.end() && it->is_string())
        request.prefix = it->get<std::string>();
    if (auto const it = cite.find("suffix"); it != cite.end() && it->is_string())
        request.suffix = it->get<std::string>();
    // value() gives the default when the key is absent; a key that holds something other than a
    // boolean throws.
    request.suppress_author = cite.value("suppress-author", false);
    request.author_only = cite.value("author-only", false);
    if (auto const it = cite.find("position"); it != cite.end())
        request.position = fixture_position(*it);
    if (auto const it = cite.find("near-note"); it != cite.end() && it->is_boolean())
        request.near_note = it->get<bool>();
    return request;
}

// An empty array gives a citation without cites, which still takes its place in the document.
CitationRequest fixture_citation(json const& cites, std::optional<int> note_number)
{
    CitationRequest citation;
    for (auto const& cite : cites)
        citation.cites.push_back(fixture_cite(cite));
    citation.note_number = note_number;
    return citation;
}

// The parsed parts that renders share and do not change. input_ids has one entry per reference in
// input order, so an id that occurs twice in the input is there twice.
struct FixtureDocument {
    std::vector<Reference> references;
    std::vector<std::string> input_ids;
    Style style;
};

// A fresh processor per render: a render works out positions and numbers
// over the whole document, and the CITATIONS form renders two documents.
struct FixtureRender {
    std::unique_ptr<Processor> processor;
    std::vector<std::string> citations; // HTML, in document order
};

// References are added first, then with register_all the input ids, and the citations are rendered
// last. The processor is handed back with the HTML because the bibliography depends on what it has
// seen.
Result<FixtureRender> fixture_render(FixtureDocument const& document, std::vector<CitationRequest> const& requests,
                                     bool register_all)
{
    FixtureRender render;
    render.processor = std::make_unique<Processor>(document.style, builtin_locales(), std::nullopt);
    for (auto const& reference : document.references)
        render.processor->add_reference(reference);
    if (register_all)
        for (auto const& id : document.input_ids)
            render.processor->add_uncited(id);
    auto const rendered = QV_TRY(render.processor->render_citations(requests));
    auto const quotes = render.processor->quote_marks();
    for (auto const& citation : rendered)
        render.citations.push_back(to_html(citation.tree, quotes));
    return render;
}

// A note_index of 0 stands for a citation outside the notes; requests_of passes on a note number
// only when the index is above 0.
struct DocumentCitation {
    std::string id;
    int note_index = 0;
};

// One call's document: the citations before, the new one, those after.
std::vector<DocumentCitation> fixture_call_order(json const& call)
{
    std::vector<DocumentCitation> order;
    // Each pair is [citation id, note number]. A missing or non-integer number counts as 0.
    auto const add = [&](json const& pairs) {
        for (auto const& pair : pairs)
            order.push_back({ fixture_id_text(pair.at(0)), pair.size() > 1 && pair.at(1).is_number_integer() ? pair.at(1).get<int>() : 0 });
    };
    // The order of these steps is the document order. With c1 before, c3 after and c2 as the new
    // citation, the result is c1, c2, c3.
    add(call.at(1));
    auto const& citation = call.at(0);
    int note = 0;
    if (auto const props = citation.find("properties"); props != citation.end())
        note = props->value("noteIndex", 0);
    order.push_back({ fixture_id_text(citation.at("citationID")), note });
    add(call.at(2));
    return order;
}

// Writes an entry on one line when it has no separate first field, and over three lines when it
// has one. There is no line break after the last closing tag.
std::string fixture_bibliography_html(Processor& processor, RenderedBibliography const& bibliography)
{
    auto const quotes = processor.quote_marks();
    std::string out = "<div class=\"csl-bib-body\">\n";
    for (auto const& entry : bibliography.entries) {
        if (!entry.first_field) {
            out += "  <div class=\"csl-entry\">" + to_html(entry.content, quotes) + "</div>\n";
            continue;
        }
        // The processor may already mark the two parts for display; wrap
        // them only where it did not.
        auto first = to_html(*entry.first_field, quotes);
        // Display::none means the part has no display wrapper yet; wrapping one that has would
        // nest two divs.
        if (entry.first_field->display == Display::none)
            first = "<div class=\"csl-left-margin\">" + first + "</div>";
        auto content = to_html(entry.content, quotes);
        // The suite's HTML moves the entry's trailing spaces out of the
        // right-hand part, to the start of the line that closes the entry.
        std::string trailing;
        // Content "Text" followed by two spaces is cut to "Text", and the two spaces land before
        // the entry's closing tag. This has to happen before the wrapping below, after which the
        // content would end in a tag.
        while (!content.empty() && content.back() == ' ') {
            content.pop_back();
            trailing += ' ';
        }
        if (entry.content.display == Display::none)
            content = "<div class=\"csl-right-inline\">" + content + "</div>";
        out += "  <div class=\"csl-entry\">\n    " + first + content + "\n  " + trailing + "</div>\n";
    }
    out += "</div>";
    return out;
}

// Does the work of render_fixture and may throw on JSON of the wrong shape, so it is to be called
// inside that function's try block.
Result<std::string> fixture_render_checked(Fixture const& fixture)
{
    FixtureDocument document { .style = QV_TRY(parse_style(fixture.csl)) };
    auto const items = json::parse(fixture.input);
    if (!items.is_array())
        return std::unexpected(std::string("INPUT is not an array of items."));
    for (std::size_t index = 0; index < items.size(); ++index) {
        // The suite's own runner names an item without a usable id after its
        // place in the input, and a few fixtures rely on it.
        json item = items[index];
        // The first item without a string or number id becomes ITEM-1, the second ITEM-2: the
        // number is the place in the input, not a count of unnamed items. The item is a copy, so
        // the parsed input stays as it was.
        if (item.is_object() && !(item.contains("id") && (item["id"].is_string() || item["id"].is_number())))
            item["id"] = "ITEM-" + std::to_string(index + 1);
        auto reference = QV_TRY(reference_from_json(item));
        // The id has to be copied before the next line moves the reference away.
        document.input_ids.push_back(reference.id);
        document.references.push_back(std::move(reference));
    }

    // Both branches below either fill this or return an error, so it can be dereferenced after
    // them.
    std::optional<FixtureRender> render;
    std::string citations_text;
    if (fixture.citations) {
        auto const calls = json::parse(*fixture.citations);
        if (!calls.is_array() || calls.empty())
            return std::unexpected(std::string("CITATIONS holds no calls."));
        // Orders carry ids and note numbers but no cites, so the cites are collected here as the
        // calls go by. A copy is kept after each call: if call 0 gives c1 the cite A and call 1
        // gives it B, the document after call 0 still renders with A.
        std::map<std::string, json> cites_by_id; // the latest cites of each citation
        std::vector<std::vector<DocumentCitation>> orders;
        std::vector<std::map<std::string, json>> cites_after_call;
        for (auto const& call : calls) {
            auto const& citation = call.at(0);
            cites_by_id[fixture_id_text(citation.at("citationID"))] = citation.at("citationItems");
            orders.push_back(fixture_call_order(call));
            cites_after_call.push_back(cites_by_id);
        }
        // Builds the whole document as it stood after the given call. An id that no call up to
        // then has defined becomes a citation without cites, which keeps the positions in line
        // with orders[call].
        auto const requests_of = [&](std::size_t call) {
            std::vector<CitationRequest> requests;
            for (auto const& entry : orders[call]) {
                auto const found = cites_after_call[call].find(entry.id);
                auto const note = entry.note_index > 0 ? std::optional<int>(entry.note_index) : std::nullopt;
                requests.push_back(fixture_citation(found == cites_after_call[call].end() ? json::array() : found->second, note));
            }
            return requests;
        };
        // Cannot wrap around, because an empty list of calls has returned above. The last document
        // and the one before it are the ones rendered; earlier calls matter through the cites they
        // leave behind.
        auto const last = calls.size() - 1;
        render = QV_TRY(fixture_render(document, requests_of(last), false));
        // A citation the last call changed: the one it inserted (even
        // unchanged), one whose text changed, and one whose cites the style
        // reads differently now although the text came out the same: a
        // citation moved to another note where the style prints note
        // numbers, or cites numbered anew where it prints citation numbers.
        bool const reads_notes = fixture.csl.find("first-reference-note-number") != std::string::npos;
        bool const reads_numbers = fixture.csl.find("citation-number") != std::string::npos;
        // Sums up what a citation's cites look like to the style, for comparison between the two
        // documents. If the document cites A, B and then B, C, the second citation gives "1,2,";
        // once a citation of C is put in front, the order is C, A, B and it gives "2,0,". A note
        // number comes first, as in "3;1,2,". A style that reads neither gives an empty key, and
        // the text alone decides.
        auto const signature = [&](std::vector<CitationRequest> const& requests, std::size_t citation, int note_index) {
            std::string key;
            if (reads_notes)
                key += std::to_string(note_index) + ";";
            if (!reads_numbers)
                return key;
            // Works are numbered in the order the document first cites them.
            std::vector<std::string> first_cited;
            for (auto const& request : requests)
                for (auto const& cite : request.cites)
                    if (std::find(first_cited.begin(), first_cited.end(), cite.id) == first_cited.end())
                        first_cited.push_back(cite.id);
            for (auto const& cite : requests[citation].cites)
                key += std::to_string(std::find(first_cited.begin(), first_cited.end(), cite.id) - first_cited.begin()) + ",";
            return key;
        };
        struct Before {
            std::string text;
            std::string signature;
        };
        // Stays empty when there is a single call, so every citation then counts as changed.
        std::map<std::string, Before> before;
        auto const last_requests = requests_of(last);
        if (last > 0) {
            auto const previous_requests = requests_of(last - 1);
            auto const previous = QV_TRY(fixture_render(document, previous_requests, false));
            // Rendered citations are matched with ids by position, and the second bound keeps the
            // index inside the rendered list should it be shorter.
            for (std::size_t i = 0; i < orders[last - 1].size() && i < previous.citations.size(); ++i)
                before[orders[last - 1][i].id] = { previous.citations[i],
                                                   signature(previous_requests, i, orders[last - 1][i].note_index) };
        }
        auto const inserted = fixture_id_text(calls[last].at(0).at("citationID"));
        for (std::size_t i = 0; i < orders[last].size(); ++i) {
            auto const& text = i < render->citations.size() ? render->citations[i] : std::string();
            auto const& entry = orders[last][i];
            auto const old = before.find(entry.id);
            // The lookup result is tested against end() before it is dereferenced, so the order of
            // these conditions matters.
            bool const changed = entry.id == inserted || old == before.end() || old->second.text != text
                || old->second.signature != signature(last_requests, i, entry.note_index);
            if (i > 0)
                citations_text += '\n';
            // Numbers start at 0 and follow the document order, as in "..[0] first" and then
            // ">>[1] second".
            citations_text += (changed ? ">>[" : "..[") + std::to_string(i) + "] " + text;
        }
    } else {
        std::vector<CitationRequest> requests;
        // Each inner array becomes a citation of its own, without a note number.
        if (fixture.citation_items) {
            for (auto const& cites : json::parse(*fixture.citation_items))
                requests.push_back(fixture_citation(cites, std::nullopt));
        } else {
            // Inputs A, B, A give one citation of A and B: the first occurrence sets the place. An
            // empty input still gives one citation, without cites.
            CitationRequest all;
            std::vector<std::string> seen;
            for (auto const& id : document.input_ids) {
                if (std::find(seen.begin(), seen.end(), id) != seen.end())
                    continue;
                seen.push_back(id);
                all.cites.push_back(CiteRequest { .id = id });
            }
            requests.push_back(std::move(all));
        }
        // Passing true registers the input ids before the citations are rendered, so items that no
        // citation names are known to the processor as well.
        render = QV_TRY(fixture_render(document, requests, true));
        for (std::size_t i = 0; i < render->citations.size(); ++i)
            citations_text += (i > 0 ? "\n" : "") + render->citations[i];
    }

    // In citation mode the bibliography is never rendered, so an error in it cannot fail such a
    // fixture.
    if (fixture.mode == FixtureMode::citation)
        return citations_text;
    auto const bibliography = QV_TRY(render->processor->render_bibliography());
    // No bibliography is a valid outcome and gives an empty text, not an error.
    if (!bibliography)
        return std::string();
    return fixture_bibliography_html(*render->processor, *bibliography);
}

} // namespace

Result<Fixture> read_fixture(std::string_view text, std::string name)
{
    // The mark has to go before the first line is looked at, or that line would not start with
    // ">>" and its section would be passed over.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // std::less<> lets the map be searched with a string_view without building a string for each
    // lookup.
    std::map<std::string, std::string, std::less<>> sections;
    std::optional<std::string> open;
    std::string body;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        // A last line without a line break gives npos; the rest of the text is then consumed at
        // once and the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Outside a section, lines are dropped until an opening marker appears. Inside one,
        // opening markers are not looked for and become part of the body.
        if (!open) {
            if (auto const marker = fixture_marker(line, ">>")) {
                open = std::string(*marker);
                body.clear();
            }
            continue;
        }
        // The name must match the open section; a closing marker with another name is kept as
        // text. A section that occurs twice keeps its later body.
        if (auto const marker = fixture_marker(line, "<<"); marker && *marker == *open) {
            // An empty section has no line break to remove, and pop_back on an empty string is
            // undefined.
            if (!body.empty())
                body.pop_back(); // the line break before the closing marker
            sections[*open] = std::move(body);
            body.clear();
            open.reset();
            continue;
        }
        // Files with CR LF and with LF line ends give the same body this way.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        body.append(line);
        body.push_back('\n');
    }
    if (open)
        return std::unexpected("The " + *open + " section is not closed.");

    Fixture fixture;
    fixture.name = std::move(name);
    // Presence is what counts here: a section that is there but empty passes. The names are
    // checked in this order, so the first one missing is the one reported.
    for (std::string_view const required : { "MODE", "RESULT", "CSL", "INPUT" })
        if (!sections.contains(required))
            return std::unexpected("The fixture has no " + std::string(required) + " section.");
    // A view into the map's string, which must stay in place until the mode has been compared and,
    // on failure, quoted in the message.
    auto mode = std::string_view(sections["MODE"]);
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' '))
        mode.remove_suffix(1);
    while (!mode.empty() && (mode.front() == '\n' || mode.front() == ' '))
        mode.remove_prefix(1);
    if (mode == "citation")
        fixture.mode = FixtureMode::citation;
    else if (mode == "bibliography")
        fixture.mode = FixtureMode::bibliography;
    else
        return std::unexpected("The fixture's MODE \"" + std::string(mode) + "\" is neither citation nor bibliography.");
    fixture.result = std::move(sections["RESULT"]);
    fixture.csl = std::move(sections["CSL"]);
    fixture.input = std::move(sections["INPUT"]);
    if (auto const it = sections.find("CITATION-ITEMS"); it != sections.end())
        fixture.citation_items = std::move(it->second);
    // An absent section stays nullopt, and that is how the render chooses its document form. If
    // both optional sections are present, CITATIONS is used.
    if (auto const it = sections.find("CITATIONS"); it != sections.end())
        fixture.citations = std::move(it->second);
    return fixture;
}

Result<Fixture> read_fixture_file(std::filesystem::path const& file)
{
    // Binary mode leaves line ends as they are in the file; read_fixture deals with the "\r"
    // itself.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected("Couldn't open \"" + file.string() + "\".");
    std::ostringstream text;
    text << in.rdbuf();
    // The temporary string lives until the call returns, and the Fixture holds copies, so no view
    // outlives it.
    return read_fixture(text.str(), file.stem().string());
}

Result<std::string> render_fixture(Fixture const& fixture)
{
    // The suite's JSON is trusted more than the user's, but a malformed
    // fixture still has to fail one fixture, not the whole run.
    try {
        // Errors returned as a Result pass through unchanged; only exceptions get the JSON wording
        // below.
        return fixture_render_checked(fixture);
    } catch (std::exception const& error) {
        return std::unexpected(std::string("The fixture's JSON couldn't be read: ") + error.what());
    }
}

// The result is a view into the argument, so the caller's string must outlive it. Trailing spaces
// stay and still count as a difference.
std::string_view trim_trailing_breaks(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace quorval::csl::fixture
