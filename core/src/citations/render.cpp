/*
 * Turns clusters of cites and CSL-JSON items into finished citations and a bibliography, both as
 * HTML and as plain text. render_citations settles the style and hands over to render_checked,
 * which picks the language, takes in the works, asks the CSL processor for the citations and then
 * the bibliography, and converts the element trees it gets back. Citation trees receive their cite
 * options while they are still trees, so the HTML and the text made from them afterwards agree.
 * Trouble with a single work becomes a warning, while a style or processor failure ends the call
 * with an error.
 */
#include "citations/render.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/utf8.h"
#include "citations/item.h"
#include "citations/styles.h"
#include "csl/locale.h"
#include "csl/output.h"
#include "csl/processor.h"
#include "csl/reference.h"
#include "csl/style.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

namespace quorval::citations {

namespace {

constexpr char kFormatterStoppedMessage[] =
    "The citation formatter stopped on this document's data. Try another style, or remove the citation added last.";

// Labels are matched exactly. The array size must equal the number of entries: a spare slot would
// be an empty view, which would match the empty label of a cite that names none and keep it from
// becoming "page".
constexpr std::array<std::string_view, 30> kLocatorTerms = {
    "act",     "appendix", "article-locator", "book",      "canon",     "chapter", "column", "elocation",
    "equation", "figure",  "folio",           "issue",     "line",      "note",    "opus",   "page",
    "paragraph", "part",   "rule",            "scene",     "section",   "sub-verbo", "supplement", "table",
    "timestamp", "title",  "title-locator",   "verse",     "version",   "volume",
};

std::string render_trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// An absent, an empty and an all-white-space value count as the same, so callers may dereference
// the optional as soon as this returns false.
bool render_is_blank(std::optional<std::string> const& text)
{
    return !text || trim_unicode_white_space(*text).empty();
}

// The first and last code points decide whether an affix needs a space
// between it and the cite: a word must not run into the citation.
bool render_is_alphanumeric(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

// Gives 0 for empty text, which is not alphanumeric, so no space is added on its account.
char32_t render_first_code_point(std::string_view text)
{
    std::size_t i = 0;
    return text.empty() ? 0 : next_code_point(text, i);
}

char32_t render_last_code_point(std::string_view text)
{
    if (text.empty())
        return 0;
    std::size_t start = text.size() - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For a final "é",
    // stored as C3 A9, A9 & C0 is 80, so start moves back one byte to C3. The start > 0 test ends
    // the walk on text made of continuation bytes alone.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    std::size_t i = start;
    return next_code_point(text, i);
}

csl::RenderedElement render_plain_run(std::string text)
{
    return csl::RenderedElement { csl::TextRun { .text = std::move(text) } };
}

// Takes ASCII white space, commas, semicolons and colons off the front, so ", 2020" becomes
// "2020". Periods and brackets stay, and a run of separators alone becomes empty.
void strip_leading_separators(std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v' || text[i] == ',' || text[i] == ';' || text[i] == ':'))
        ++i;
    text.erase(0, i);
}

// Moves forward only. One value is shared by reference through the whole recursion, so a names
// element removed deep in the tree can still lead to stripping in a later sibling of its parent.
enum class SuppressState { searching, stripping, done };

// Visits elements in reading order. With a names element, ", " and "2020" as siblings, the names
// element goes, ", " becomes empty and the walk ends, leaving "2020" untouched.
void suppress_walk(std::vector<csl::RenderedElement>& elements, SuppressState& state)
{
    for (std::size_t i = 0; i < elements.size() && state != SuppressState::done;) {
        auto& value = elements[i].value;
        if (auto* nested = std::get_if<csl::NestedElement>(&value)) {
            if (state == SuppressState::searching && nested->names) {
                // The erase invalidates value and nested and moves the next element to index i, so
                // the loop must go on at once, without advancing.
                elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(i));
                state = SuppressState::stripping;
                continue;
            }
            // While stripping, a further names element is entered like any other nested element,
            // not removed. A nested element without children leaves the state as it is, and the
            // search for a run goes on behind it.
            suppress_walk(nested->children, state);
            ++i;
            continue;
        }
        if (state == SuppressState::stripping) {
            // Whatever leaf comes first after the names ends the walk; a link or markup run there
            // keeps its text as it is.
            if (auto* run = std::get_if<csl::TextRun>(&value))
                strip_leading_separators(run->text);
            state = SuppressState::done;
            return;
        }
        ++i;
    }
}

void render_html_into(std::string& out, std::vector<csl::RenderedElement> const& elements)
{
    for (auto const& element : elements) {
        std::visit(
            [&](auto const& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, csl::TextRun>) {
                    out += formatted_text_html(value);
                } else if constexpr (std::is_same_v<T, csl::NestedElement>) {
                    // Nesting adds no tags of its own; formatting comes from the text runs alone.
                    render_html_into(out, value.children);
                } else if constexpr (std::is_same_v<T, csl::MarkupRun>) {
                    // Markup is escaped like other text, so its tags show as characters instead of
                    // taking effect.
                    out += escape_html(value.text);
                } else if constexpr (std::is_same_v<T, csl::LinkRun>) {
                    // Only web addresses become anchors. A link with another scheme keeps its
                    // formatted text and loses its target.
                    bool const web = value.url.starts_with("https://") || value.url.starts_with("http://");
                    if (web)
                        out += "<a href=\"" + escape_html(value.url) + "\">";
                    out += formatted_text_html(value.text);
                    if (web)
                        out += "</a>";
                }
            },
            element.value);
    }
}

void render_text_into(std::string& out, std::vector<csl::RenderedElement> const& elements)
{
    for (auto const& element : elements) {
        if (auto const* run = std::get_if<csl::TextRun>(&element.value))
            out += run->text;
        else if (auto const* nested = std::get_if<csl::NestedElement>(&element.value))
            render_text_into(out, nested->children);
        else if (auto const* markup = std::get_if<csl::MarkupRun>(&element.value))
            out += markup->text;
        else if (auto const* link = std::get_if<csl::LinkRun>(&element.value))
            out += link->text.text;
    }
}

// Replaces matches from left to right in one pass and does not look again at text it has joined.
// The search string must not be empty: find would match at the same place forever.
void render_replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        auto const found = text.find(from, at);
        if (found == std::string::npos)
            break;
        out.append(text, at, found - at);
        out += to;
        at = found + from.size();
    }
    // A match moves at past a non-empty string, so 0 here means nothing was found and text can
    // stay as it is.
    if (at == 0)
        return;
    out.append(text, at, std::string::npos);
    text = std::move(out);
}

bool render_is_line_break(char c) { return c == '\n' || c == '\r'; }
bool render_is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// What normalisation does to each byte of `text`: the byte to write, or 0
// when it is dropped. Kept separate from the writing so that the HTML form
// can apply it to the text between tags as one stream.
std::string normalize_actions(std::string_view text)
{
    // The result has one byte per input byte, so an index means the same place in both. The bytes
    // tested below are ASCII, which never occurs inside a multi-byte UTF-8 character, so such
    // characters pass whole.
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == ' ' || render_is_line_break(c)) {
            // Looks at the input, not at what was written, so only the first of a run survives.
            // Tabs are not part of a run; they are removed only at the ends.
            bool const run_continues = i > 0 && (text[i - 1] == ' ' || render_is_line_break(text[i - 1]));
            out[i] = run_continues ? '\0' : ' ';
            continue;
        }
        if (c == '.' && i > 0 && text[i - 1] == '.') {
            // A period after a period stays if a third one stands before or after it. In "a..b"
            // the second is dropped; in "..." the middle one sees the third and the last one sees
            // the first, so all stay.
            bool const ellipsis = (i > 1 && text[i - 2] == '.') || (i + 1 < text.size() && text[i + 1] == '.');
            out[i] = ellipsis ? '.' : '\0';
            continue;
        }
        out[i] = c;
    }
    // Dropped bytes must be stepped over as well. A space, a line break and a tab at the start
    // have become a space, 0 and a tab here, and stopping at the 0 would leave the tab in place.
    for (std::size_t i = 0; i < out.size() && (out[i] == '\0' || render_is_trim_space(out[i])); ++i)
        out[i] = '\0';
    for (std::size_t i = out.size(); i > 0 && (out[i - 1] == '\0' || render_is_trim_space(out[i - 1])); --i)
        out[i - 1] = '\0';
    return out;
}

// The text of `html` between its tags normalised as one stream (tags are
// invisible to it), and "ArXiv" rewritten in each stretch of text. Tags and
// their attribute values pass unchanged.
std::string normalize_html_text(std::string const& html)
{
    // The pieces cover html from start to end without gaps, in order, so writing them out one by
    // one rebuilds it.
    struct Piece {
        bool tag;
        std::size_t begin, end; // in `html`
    };
    std::vector<Piece> pieces;
    std::string text;
    for (std::size_t i = 0; i < html.size();) {
        // Relies on escape_html having replaced angle brackets in text and attribute values: a "<"
        // here opens a tag and the next ">" closes it. An unclosed tag would run to the end of the
        // string.
        if (html[i] == '<') {
            auto const close = html.find('>', i);
            auto const end = close == std::string::npos ? html.size() : close + 1;
            pieces.push_back({ true, i, end });
            i = end;
            continue;
        }
        auto const next = std::min(html.find('<', i), html.size());
        pieces.push_back({ false, i, next });
        text.append(html, i, next - i);
        i = next;
    }
    // Working on the joined text lets a rule reach across a tag: when an italic run ends in a
    // period and a plain period follows, the second one is dropped. Entities from escape_html hold
    // no space, line break or period, so they stay whole.
    auto const actions = normalize_actions(text);
    std::string out;
    out.reserve(html.size());
    std::size_t at = 0; // position in `text`
    for (auto const& piece : pieces) {
        if (piece.tag) {
            out.append(html, piece.begin, piece.end - piece.begin);
            continue;
        }
        std::string stretch;
        // at advances for dropped bytes too and is not reset between pieces; otherwise later
        // stretches would read the wrong actions.
        for (std::size_t i = 0; i < piece.end - piece.begin; ++i, ++at)
            if (actions[at] != '\0')
                stretch.push_back(actions[at]);
        render_replace_all(stretch, "ArXiv", "arXiv");
        out += stretch;
    }
    return out;
}

// Used for warning text. An id that is not a string is shown as its JSON form, so the number 12
// reads as 12.
std::string render_id_text(nlohmann::json const& id)
{
    if (id.is_string())
        return id.get<std::string>();
    return id.dump();
}

// The processor's output of one work, kept with its id in the order given.
struct RenderItems {
    // index maps an id to its position in references. Entries are replaced in place and never
    // removed, so the positions stay valid.
    std::vector<csl::Reference> references;
    std::map<std::string, std::size_t, std::less<>> index;
};

// May throw; render_citations catches that. The steps depend on their order: works are indexed
// before cites are looked up, and the requests are complete before the processor runs.
Result<RenderOutput> render_checked(csl::Style const& style, std::optional<std::string> const& locale,
                                    std::optional<std::string> const& locale_override,
                                    std::vector<Cluster> const& clusters, std::vector<nlohmann::json> const& items)
{
    RenderOutput output;
    std::vector<std::string> item_warnings;

    auto const& locales = csl::builtin_locales();
    std::optional<std::string> lang;
    if (locale) {
        auto const requested = render_trimmed(*locale);
        if (!requested.empty()) {
            if (locales.find(requested))
                lang = requested;
            else
                output.warnings.push_back("Quorval has no \"" + requested +
                                          "\" locale, so the style's own language is used.");
        }
    }
    // A known requested locale wins over the one that came with the style's XML. With neither,
    // lang stays empty and the processor gets no language.
    if (!lang)
        lang = locale_override;

    RenderItems accepted;
    for (auto const& value : items) {
        auto const cleaned = normalize_csl_item(value);
        if (!cleaned) {
            item_warnings.push_back("A cited work without an id was skipped.");
            continue;
        }
        auto reference = csl::reference_from_json(*cleaned);
        if (!reference) {
            auto const id = cleaned->is_object() && cleaned->contains("id") ? render_id_text(cleaned->at("id")) : std::string();
            item_warnings.push_back("The data for \"" + id + "\" couldn't be read: " + reference.error());
            continue;
        }
        if (auto const found = accepted.index.find(reference->id); found != accepted.index.end()) {
            // A repeated id keeps the first position but takes the later data: works A, B, A give
            // the second A followed by B.
            accepted.references[found->second] = std::move(*reference);
            continue;
        }
        // Must come before the push_back, since the current size is the position the work is about
        // to get and the move would take its id away.
        accepted.index.emplace(reference->id, accepted.references.size());
        accepted.references.push_back(std::move(*reference));
    }

    bool const note_style = style.style_class == csl::StyleClass::note;
    // A set, so a work cited many times without data gives one warning, and the warnings come
    // sorted by id.
    std::set<std::string> missing;
    std::vector<bool> cited(accepted.references.size(), false);
    std::vector<csl::CitationRequest> requests;
    // Holds, for each cluster, just the cites that were found, in step with request.cites. If the
    // first of two cites is missing, the second has position 0 in both, which is what
    // apply_cite_options indexes by.
    std::vector<std::vector<CiteItem>> found_cites(clusters.size());
    // Clusters without a request leave gaps, so cluster and request numbers can differ; this maps
    // the first to the second.
    std::vector<std::optional<std::size_t>> request_of(clusters.size());
    for (std::size_t c = 0; c < clusters.size(); ++c) {
        auto const& cluster = clusters[c];
        csl::CitationRequest request;
        for (auto const& cite : cluster.items) {
            auto const found = accepted.index.find(cite.id);
            if (found == accepted.index.end()) {
                missing.insert(cite.id);
                continue;
            }
            cited[found->second] = true;
            csl::CiteRequest out { .id = cite.id };
            // The affixes go in after the render (apply_cite_options).
            out.own_affixes = !render_is_blank(cite.prefix) || !render_is_blank(cite.suffix);
            // A label counts only together with a locator. Label "pp" with locator "12" is handed
            // over as "page" and "12", because "pp" is not a known term.
            if (!render_is_blank(cite.locator)) {
                out.locator = render_trimmed(*cite.locator);
                auto const label = cite.label ? render_trimmed(*cite.label) : std::string();
                bool const known = std::find(kLocatorTerms.begin(), kLocatorTerms.end(), label) != kLocatorTerms.end();
                out.label = known ? label : "page";
            }
            request.cites.push_back(std::move(out));
            found_cites[c].push_back(cite);
        }
        if (note_style) {
            // Without a number of its own, the third cluster gets note 3, even if an earlier
            // cluster was not handed over.
            auto const number = cluster.note_number.value_or(static_cast<long long>(c) + 1);
            // Clamped while still a long long, so that narrowing to int cannot change the value:
            // -5 becomes 0 and anything too large becomes the int maximum.
            request.note_number = static_cast<int>(std::clamp<long long>(number, 0, std::numeric_limits<int>::max()));
        }
        // A cluster none of whose cites was found renders as "[?]" and is
        // not handed over, so it cannot shift another cite's position.
        if (request.cites.empty())
            continue;
        request_of[c] = requests.size();
        requests.push_back(std::move(request));
    }
    for (auto const& id : missing)
        item_warnings.push_back("No data for the cited work \"" + id + "\".");
    output.warnings.insert(output.warnings.end(), item_warnings.begin(), item_warnings.end());

    csl::Processor processor(style, locales, lang);
    // Works that no cluster cites are not given to the processor. The rest go in by order of
    // acceptance.
    for (std::size_t i = 0; i < accepted.references.size(); ++i)
        if (cited[i])
            processor.add_reference(accepted.references[i]);
    auto const rendered = processor.render_citations(requests);
    // The results are read by request index further down, so a differing count must stop here.
    if (!rendered || rendered->size() != requests.size())
        return std::unexpected(std::string(kFormatterStoppedMessage));
    auto const bibliography = processor.render_bibliography();
    // This tests for failure only. A successful result can still hold no bibliography, which is
    // tested separately before its entries are read.
    if (!bibliography)
        return std::unexpected(std::string(kFormatterStoppedMessage));

    auto const quotes = processor.quote_marks();
    for (std::size_t c = 0; c < clusters.size(); ++c) {
        RenderedText text { .id = clusters[c].id };
        if (!request_of[c]) {
            text.html = "[?]";
            text.text = "[?]";
        } else {
            auto elements = csl::to_rendered_elements((*rendered)[*request_of[c]].tree, quotes);
            apply_cite_options(elements, found_cites[c]);
            text.html = citation_html(elements);
            text.text = citation_plain_text(elements);
        }
        output.citations.push_back(std::move(text));
    }

    // A style that defines a bibliography gives one in the output even when it has no entries.
    if (style.bibliography) {
        RenderedBibliography out;
        out.hanging_indent = style.bibliography->hanging_indent;
        out.line_spacing = style.bibliography->line_spacing;
        out.entry_spacing = style.bibliography->entry_spacing;
        out.second_field_align = style.bibliography->second_field_align != csl::SecondFieldAlign::none;
        if (*bibliography) {
            for (auto const& entry : (*bibliography)->entries) {
                RenderedText text { .id = entry.id };
                if (entry.first_field) {
                    auto const first = csl::to_rendered_elements(*entry.first_field, quotes);
                    auto html = citation_html(first);
                    auto plain = citation_plain_text(first);
                    // The first field and the content are normalised apart, so the space between
                    // them is set by hand: "[1]" and "Smith" give "[1] Smith". The trim after
                    // joining removes that space again if the content is empty.
                    while (!html.empty() && render_is_trim_space(html.back()))
                        html.pop_back();
                    while (!plain.empty() && render_is_trim_space(plain.back()))
                        plain.pop_back();
                    text.html = html + " ";
                    text.text = plain + " ";
                }
                auto const content = csl::to_rendered_elements(entry.content, quotes);
                text.html = render_trimmed(text.html + citation_html(content));
                text.text = render_trimmed(text.text + citation_plain_text(content));
                out.entries.push_back(std::move(text));
            }
        }
        output.bibliography = std::move(out);
    }
    return output;
}

} // namespace

Result<RenderOutput> render_citations(StyleSource const& source, std::optional<std::string> const& locale,
                                      std::vector<Cluster> const& clusters, std::vector<nlohmann::json> const& items)
{
    std::shared_ptr<csl::Style const> style;
    std::optional<std::string> locale_override;
    // The XML is used only when no id is given, so an id wins if both are set. With neither, an
    // empty id is looked up.
    if (source.xml && !source.id) {
        auto resolved = QV_TRY(style_from_xml(*source.xml));
        style = std::move(resolved.style);
        locale_override = std::move(resolved.locale_override);
    } else {
        auto const id = source.id.value_or(std::string());
        style = find_bundled_style(id);
        if (!style)
            return std::unexpected("Unknown citation style \"" + id + "\".");
    }
    if (!style)
        return std::unexpected(std::string(kFormatterStoppedMessage));
    // The processor's own failures are values, but an exception from a
    // library under it (JSON, ICU wrappers, allocation) must not leave this
    // call either: the document gets the same sentence.
    try {
        return render_checked(*style, locale, locale_override, clusters, items);
    } catch (std::exception const&) {
        return std::unexpected(std::string(kFormatterStoppedMessage));
    }
}

// ordered_json writes members in the order they were first assigned, so moving these assignments
// changes the output.
nlohmann::ordered_json render_output_json(RenderOutput const& output)
{
    auto const text_json = [](RenderedText const& text) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["id"] = text.id;
        out["html"] = text.html;
        out["text"] = text.text;
        return out;
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["citations"] = nlohmann::ordered_json::array();
    for (auto const& citation : output.citations)
        out["citations"].push_back(text_json(citation));
    if (output.bibliography) {
        nlohmann::ordered_json bibliography = nlohmann::ordered_json::object();
        bibliography["entries"] = nlohmann::ordered_json::array();
        for (auto const& entry : output.bibliography->entries)
            bibliography["entries"].push_back(text_json(entry));
        bibliography["hangingIndent"] = output.bibliography->hanging_indent;
        bibliography["lineSpacing"] = output.bibliography->line_spacing;
        bibliography["entrySpacing"] = output.bibliography->entry_spacing;
        bibliography["secondFieldAlign"] = output.bibliography->second_field_align;
        out["bibliography"] = std::move(bibliography);
    } else {
        // An explicit null tells a style without a bibliography from one whose list of entries is
        // empty.
        out["bibliography"] = nullptr;
    }
    out["warnings"] = output.warnings;
    return out;
}

void apply_cite_options(std::vector<csl::RenderedElement>& elements, std::vector<CiteItem> const& cites)
{
    for (auto& element : elements) {
        auto* nested = std::get_if<csl::NestedElement>(&element.value);
        // Skips elements that belong to no cite, such as text between cites, and positions beyond
        // the list.
        if (!nested || !nested->cite_position || *nested->cite_position >= cites.size())
            continue;
        auto const& cite = cites[*nested->cite_position];
        // Suppression has to come before the suffix is added. In a cite made of names alone, the
        // suffix would be the next text run and would lose its leading comma.
        if (cite.suppress_author)
            suppress_author_names(nested->children);
        if (!render_is_blank(cite.prefix)) {
            auto prefix = *cite.prefix;
            // "see" becomes "see ", while "see " and "(" stay as they are. The affix goes among
            // the cite's own children, so it stays with that cite inside a larger cluster.
            if (render_is_alphanumeric(render_last_code_point(prefix)))
                prefix.push_back(' ');
            nested->children.insert(nested->children.begin(), render_plain_run(std::move(prefix)));
        }
        if (!render_is_blank(cite.suffix)) {
            auto suffix = *cite.suffix;
            // The mirror case: "emphasis added" gets a space in front, ", emphasis added" does
            // not.
            if (render_is_alphanumeric(render_first_code_point(suffix)))
                suffix.insert(suffix.begin(), ' ');
            nested->children.push_back(render_plain_run(std::move(suffix)));
        }
    }
}

// Elements without a names element are left unchanged, since nothing is stripped before one has
// been removed.
void suppress_author_names(std::vector<csl::RenderedElement>& elements)
{
    auto state = SuppressState::searching;
    suppress_walk(elements, state);
}

std::string render_citation_html(std::vector<csl::RenderedElement> const& elements)
{
    std::string out;
    render_html_into(out, elements);
    return out;
}

// Tags open in a fixed order and close in reverse. citation_html depends on this, and on the exact
// text of the small-caps span, to find the seams between runs.
std::string formatted_text_html(csl::TextRun const& run)
{
    std::string out;
    if (run.italic)
        out += "<i>";
    if (run.bold)
        out += "<b>";
    if (run.small_caps)
        out += "<span style=\"font-variant:small-caps\">";
    if (run.vertical_align == csl::VerticalAlign::sup)
        out += "<sup>";
    else if (run.vertical_align == csl::VerticalAlign::sub)
        out += "<sub>";
    out += escape_html(run.text);
    if (run.vertical_align == csl::VerticalAlign::sup)
        out += "</sup>";
    else if (run.vertical_align == csl::VerticalAlign::sub)
        out += "</sub>";
    if (run.small_caps)
        out += "</span>";
    if (run.bold)
        out += "</b>";
    if (run.italic)
        out += "</i>";
    return out;
}

// Quotes are escaped too because the result also goes into href values. Text that is already
// escaped is escaped again, so pass raw text.
std::string escape_html(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string citation_html(std::vector<csl::RenderedElement> const& elements)
{
    auto html = render_citation_html(elements);
    // Two neighbouring italic runs "Ar" and "Xiv" become one here, which lets the later rewrite
    // see the whole word. Italic goes before bold because it is the outer tag: two bold tags meet
    // only once the italic seam between them is gone.
    for (std::string_view const seam : { "</i><i>", "</b><b>", "</sup><sup>", "</sub><sub>",
                                         "</span><span style=\"font-variant:small-caps\">" })
        render_replace_all(html, seam, "");
    return normalize_html_text(html);
}

std::string citation_plain_text(std::vector<csl::RenderedElement> const& elements)
{
    std::string text;
    render_text_into(text, elements);
    // Uses the same byte rules as the HTML form, so spacing and periods match in both. No tags
    // divide the text here, so "ArXiv" is rewritten even where its formatting changes midway.
    auto out = normalize_rendered_text(text);
    render_replace_all(out, "ArXiv", "arXiv");
    return out;
}

std::string normalize_rendered_text(std::string_view text)
{
    auto const actions = normalize_actions(text);
    std::string out;
    out.reserve(text.size());
    for (char const c : actions)
        if (c != '\0')
            out.push_back(c);
    return out;
}

} // namespace quorval::citations
