// Joining the cites of one citation: cite grouping by names and the
// collapsing of citation numbers and years.
#include "csl/proc_internal.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace quorval::csl::proc {

namespace {

constexpr char kCollapseRangeDash[] = "\u2013";

// Marks a rendered cite as the cite it is and puts the request's affixes
// on it (outside anything the renderer put there). They stay affixes of the
// cite node: the output reads them as the rich text the author typed, and
// moves their punctuation as it moves any affix's.
void collapse_finish(Node& node, JoinedCite const& cite)
{
    if (!node.prefix.empty() || !node.suffix.empty() || node.mark != NodeMark::none || !node.formatting.empty()
        || node.quotes || node.display != Display::none || !node.url.empty() || node.nocase) {
        Node wrapper;
        wrapper.children.push_back(std::move(node));
        node = std::move(wrapper);
    }
    node.prefix = cite.prefix;
    node.suffix = cite.suffix;
    node.mark = NodeMark::cite;
    node.cite_index = cite.index;
}

// A cite prefix that opens with punctuation (", cited in") joins the cite
// to the one before it itself, so the layout's delimiter stays out.
bool collapse_prefix_joins(std::string_view prefix)
{
    return !prefix.empty() && std::string_view(",.;:!?").find(prefix.front()) != std::string_view::npos;
}

Node* collapse_first_leaf(Node& node)
{
    if (node.children.empty())
        return node.text.empty() ? nullptr : &node;
    for (auto& child : node.children)
        if (Node* leaf = collapse_first_leaf(child))
            return leaf;
    return nullptr;
}

// "ibid" opens a sentence where it opens the citation or follows a cite
// prefix that ends one, and is written with a capital there. `node` is
// the cite as rendered, before its affixes go on.
void collapse_capitalize_ibid(JoinedCite const& cite, Node& node, bool opens_citation, ResolvedLocale const& locale)
{
    if (cite.state.position != Position::ibid && cite.state.position != Position::ibid_with_locator)
        return;
    std::string_view prefix = cite.prefix;
    // Spaces and closing quotation marks may follow the sentence's end.
    while (true) {
        if (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '"' || prefix.back() == '\''))
            prefix.remove_suffix(1);
        else if (prefix.ends_with("\u201d") || prefix.ends_with("\u2019"))
            prefix.remove_suffix(3);
        else
            break;
    }
    if (prefix.empty() ? !opens_citation : prefix.back() != '.' && prefix.back() != '!' && prefix.back() != '?')
        return;
    auto const term = locale.term("ibid");
    Node* leaf = collapse_first_leaf(node);
    if (!term || term->empty() || !leaf || !leaf->text.starts_with(*term))
        return;
    if (leaf->text[0] >= 'a' && leaf->text[0] <= 'z')
        leaf->text[0] = static_cast<char>(leaf->text[0] - 'a' + 'A');
}

// The leaf whose text opens `node` when it is a locale term; null when an
// affix or other text comes first. `decided` is set once text was found.
Node* collapse_opening_term(Node& node, bool& decided)
{
    if (!node.prefix.empty()) {
        decided = true;
        return nullptr;
    }
    if (node.children.empty()) {
        if (node.text.empty())
            return nullptr;
        decided = true;
        return node.from_term ? &node : nullptr;
    }
    for (auto& child : node.children) {
        Node* found = collapse_opening_term(child, decided);
        if (decided)
            return found;
    }
    return nullptr;
}

// A note's citation is a sentence of its own: a term that opens it ("and",
// "in", "see") begins with a capital.
void collapse_capitalize_opening_term(Node& node)
{
    bool decided = false;
    Node* leaf = collapse_opening_term(node, decided);
    if (!leaf)
        return;
    std::int32_t at = 0;
    UChar32 first = 0;
    auto const length = static_cast<std::int32_t>(leaf->text.size());
    U8_NEXT(leaf->text.data(), at, length, first);
    if (first < 0 || !u_islower(first))
        return;
    std::string upper;
    char buffer[U8_MAX_LENGTH];
    std::int32_t written = 0;
    UBool failed = false;
    U8_APPEND(buffer, written, U8_MAX_LENGTH, u_totitle(first), failed);
    if (failed)
        return;
    upper.assign(buffer, static_cast<std::size_t>(written));
    leaf->text.replace(0, static_cast<std::size_t>(at), upper);
}

// The date a cite's year-suffix belongs to: the one that holds it, else
// the last one written before it (a cite may write another date first, an
// original date say). `found` stays null when no date comes before it.
bool collapse_find_suffix_date(Node& node, Node*& last_date, Node*& found)
{
    if (node.mark == NodeMark::year_suffix) {
        found = last_date;
        return true;
    }
    if (node.mark == NodeMark::date)
        last_date = &node;
    for (auto& child : node.children)
        if (collapse_find_suffix_date(child, last_date, found))
            return true;
    return false;
}

// Empties every date of `node` but `keep`.
void collapse_clear_dates(Node& node, Node const* keep)
{
    if (&node == keep)
        return;
    if (node.mark == NodeMark::date) {
        node = Node();
        return;
    }
    for (auto& child : node.children)
        collapse_clear_dates(child, keep);
}

// One piece of the joined citation: a cite, a range or a group of cites.
struct CollapsePiece {
    Node node;
    bool collapsed = false; // the after-collapse delimiter follows it
};

// Puts pieces side by side with one delimiter each; a node delimiter when
// they all take the same, separate delimiter leaves otherwise.
void collapse_join(Node& into, std::vector<Node> nodes, std::vector<std::string> const& delimiters)
{
    bool uniform = true;
    for (std::size_t i = 1; i < delimiters.size(); ++i)
        uniform = uniform && delimiters[i] == delimiters[0];
    if (uniform) {
        into.delimiter = delimiters.empty() ? std::string() : delimiters[0];
        into.children = std::move(nodes);
        return;
    }
    into.delimiter.clear();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0 && !delimiters[i - 1].empty())
            into.children.push_back(Node::leaf(delimiters[i - 1]));
        into.children.push_back(std::move(nodes[i]));
    }
}

// The request index of the first cite in `node`, or nothing.
std::optional<std::size_t> collapse_first_cite(Node const& node)
{
    if (node.mark == NodeMark::cite)
        return node.cite_index;
    for (auto const& child : node.children)
        if (!child.empty())
            return collapse_first_cite(child);
    return std::nullopt;
}

// Joins the pieces; `joined` names the cites whose prefix stands in for the
// delimiter before them.
void collapse_pieces_into(Node& citation, std::vector<CollapsePiece> pieces, std::string const& delimiter,
                          std::string const& after_collapse, std::vector<std::size_t> const& joined)
{
    std::vector<Node> nodes;
    std::vector<std::string> delimiters;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            auto const first = collapse_first_cite(pieces[i].node);
            bool const prefix_joins = first && std::find(joined.begin(), joined.end(), *first) != joined.end();
            delimiters.push_back(prefix_joins ? std::string() : pieces[i - 1].collapsed ? after_collapse : delimiter);
        }
        nodes.push_back(std::move(pieces[i].node));
    }
    collapse_join(citation, std::move(nodes), delimiters);
}

std::vector<CollapsePiece> collapse_numbers(std::vector<JoinedCite>& cites)
{
    std::vector<CollapsePiece> pieces;
    std::size_t i = 0;
    while (i < cites.size()) {
        std::size_t j = i;
        // A number between affixes of the caller's must stay a number of
        // its own ("2, 3, see 4", not "2–see 4"); a group of one author's
        // cites keeps them, as the affixes go on its cites' own output.
        while (j + 1 < cites.size() && cites[j].plain && cites[j + 1].plain && !cites[j].own_affixes &&
               !cites[j + 1].own_affixes &&
               cites[j].state.citation_number > 0 &&
               cites[j + 1].state.citation_number == cites[j].state.citation_number + 1)
            ++j;
        if (j - i >= 2) {
            CollapsePiece range;
            range.collapsed = true;
            range.node.children.push_back(std::move(cites[i].node));
            range.node.children.push_back(Node::leaf(kCollapseRangeDash));
            range.node.children.push_back(std::move(cites[j].node));
            pieces.push_back(std::move(range));
        } else {
            for (std::size_t k = i; k <= j; ++k)
                pieces.push_back(CollapsePiece{std::move(cites[k].node), false});
        }
        i = j + 1;
    }
    return pieces;
}

[[nodiscard]] Result<std::vector<CollapsePiece>> collapse_by_names(Renderer const& renderer, QuoteMarks const& quotes,
                                                                   std::vector<JoinedCite>& cites)
{
    Citation const& style = renderer.style().citation;
    std::string const& layout_delimiter = style.layout.delimiter;
    bool const collapse_years = style.collapse == Collapse::year || style.collapse == Collapse::year_suffix ||
                                style.collapse == Collapse::year_suffix_ranged;
    bool const collapse_suffixes =
        style.collapse == Collapse::year_suffix || style.collapse == Collapse::year_suffix_ranged;
    // Without its own cite-group-delimiter a group of one author's cites
    // reads ", " between them in running text; a note style keeps its
    // layout delimiter there, as note styles are written expecting
    // ("Smith 2000a; 2000b" in a footnote).
    std::string const group_delimiter = style.cite_group_delimiter.value_or(
        renderer.style().style_class == StyleClass::note ? layout_delimiter : std::string(", "));

    // Cites of the same names go together, where the first of them stands.
    // Cites that render no names at all share the empty names: a style
    // that shows only years ("1965a,b") still collapses them as one
    // author's. A citation the style sorts gathers an author's cites from
    // wherever they stand; in an unsorted one the author put the cites in
    // that order on purpose, so only neighbours join.
    bool const gather_apart = !style.sort.empty();
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < cites.size(); ++i) {
        Node const names = QV_TRY(renderer.render_first_names(cites[i].state, RenderMode::citation));
        std::string key = names.empty() ? std::string() : plain_text(names, quotes);
        auto const [it, added] = group_of.emplace(key, groups.size());
        if (!added && (gather_apart || it->second + 1 == groups.size())) {
            groups[it->second].push_back(i);
            continue;
        }
        it->second = groups.size();
        groups.push_back({i});
    }

    std::vector<CollapsePiece> pieces;
    for (auto const& group : groups) {
        if (group.size() == 1) {
            // Collapsing by year treats a lone cite as a group of its own,
            // followed by the after-collapse delimiter like any other.
            pieces.push_back(CollapsePiece{std::move(cites[group[0]].node), style.collapse == Collapse::year});
            continue;
        }
        std::vector<Node> nodes;
        std::vector<std::string> delimiters;
        std::vector<int> suffixes;   // each node's year-suffix when it may be part of a range, else 0
        std::vector<bool> continues; // the node is only the year-suffix of the cite before's year
        std::string previous_year;   // the cite without names and year-suffix, for year-suffix collapsing
        for (std::size_t g = 0; g < group.size(); ++g) {
            JoinedCite& cite = cites[group[g]];
            // The year a cite shares with the cite before it, written without
            // names, year-suffix and locator. A cite with a locator still
            // drops a year it repeats ("2010a, b, eq. 137"), but nothing
            // joins after it; a cite prefix would stand before a lone letter.
            std::string year;
            bool const has_locator = find_marked(cite.node, NodeMark::locator) != nullptr;
            if (collapse_suffixes && cite.state.year_suffix > 0 && cite.prefix.empty()) {
                CiteState bare = cite.state;
                bare.suppress_author = true;
                bare.year_suffix = 0;
                bare.locator.reset();
                year = plain_text(QV_TRY(renderer.render_cite(bare, RenderMode::citation)), quotes);
            }
            suffixes.push_back(year.empty() || !cite.plain ? 0 : cite.state.year_suffix);
            if (g == 0 || !collapse_years) {
                if (g > 0)
                    delimiters.push_back(group_delimiter);
                nodes.push_back(std::move(cite.node));
                continues.push_back(false);
                previous_year = cite.plain ? std::move(year) : std::string();
                continue;
            }
            CiteState shortened = cite.state;
            shortened.suppress_author = true;
            Node node = QV_TRY(renderer.render_cite(shortened, RenderMode::citation));
            bool same_year = !year.empty() && year == previous_year;
            if (same_year && has_locator) {
                // The year-suffix takes the place of its date, and the other
                // dates the year repeats go; the locator and whatever else
                // the cite writes stay.
                Node* suffix = find_marked(node, NodeMark::year_suffix);
                Node* date = nullptr;
                Node* before = nullptr;
                if (suffix)
                    collapse_find_suffix_date(node, before, date);
                if (date) {
                    Node only = *suffix;
                    only.mark = NodeMark::none;
                    *suffix = Node();
                    *date = std::move(only);
                    collapse_clear_dates(node, date);
                } else {
                    same_year = false;
                }
            } else if (same_year) {
                Node* suffix = find_marked(node, NodeMark::year_suffix);
                Node only = suffix ? *suffix : Node::leaf(year_suffix_letters(cite.state.year_suffix));
                only.mark = NodeMark::none;
                node = std::move(only);
            }
            if (same_year) {
                // Suffixes of one author's year read as one group of cites:
                // without their own delimiter they take the group's.
                delimiters.push_back(
                    style.year_suffix_delimiter.value_or(style.cite_group_delimiter.value_or(layout_delimiter)));
            } else if (continues.back() || !cites[group[g - 1]].plain) {
                // A run of year-suffixes ends like a collapsed group, and so
                // does a cite with a locator or affixes, which nothing can
                // join.
                delimiters.push_back(style.after_collapse_delimiter.value_or(layout_delimiter));
            } else {
                delimiters.push_back(group_delimiter);
            }
            collapse_finish(node, cite);
            nodes.push_back(std::move(node));
            continues.push_back(same_year);
            previous_year = cite.plain ? std::move(year) : std::string();
        }

        if (style.collapse == Collapse::year_suffix_ranged) {
            // Three or more year-suffixes in a row of one year become a range.
            std::vector<Node> ranged;
            std::vector<std::string> ranged_delimiters;
            std::size_t i = 0;
            while (i < nodes.size()) {
                std::size_t j = i;
                while (suffixes[i] > 0 && j + 1 < nodes.size() && continues[j + 1] &&
                       suffixes[j + 1] == suffixes[j] + 1)
                    ++j;
                if (i > 0)
                    ranged_delimiters.push_back(delimiters[i - 1]);
                if (j - i >= 2) {
                    Node range;
                    range.children.push_back(std::move(nodes[i]));
                    range.children.push_back(Node::leaf(kCollapseRangeDash));
                    range.children.push_back(std::move(nodes[j]));
                    ranged.push_back(std::move(range));
                } else {
                    for (std::size_t k = i; k <= j; ++k) {
                        if (k > i)
                            ranged_delimiters.push_back(delimiters[k - 1]);
                        ranged.push_back(std::move(nodes[k]));
                    }
                }
                i = j + 1;
            }
            nodes = std::move(ranged);
            delimiters = std::move(ranged_delimiters);
        }

        CollapsePiece piece;
        piece.collapsed = collapse_years;
        collapse_join(piece.node, std::move(nodes), delimiters);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

} // namespace

Result<Node> join_citation(Renderer const& renderer, QuoteMarks const& quotes, std::vector<JoinedCite> cites)
{
    Citation const& style = renderer.style().citation;
    Layout const& layout = style.layout;

    std::vector<JoinedCite> kept;
    kept.reserve(cites.size());
    std::vector<std::size_t> joined; // cites whose prefix takes the delimiter's place
    for (auto& cite : cites) {
        if (cite.node.empty())
            continue;
        collapse_capitalize_ibid(cite, cite.node, kept.empty(), renderer.locale());
        if (kept.empty() && cite.prefix.empty() && layout.prefix.empty()
            && renderer.style().style_class == StyleClass::note)
            collapse_capitalize_opening_term(cite.node);
        collapse_finish(cite.node, cite);
        if (collapse_prefix_joins(cite.prefix))
            joined.push_back(cite.index);
        kept.push_back(std::move(cite));
    }

    // The layout's affixes sit inside its formatting: "<b>([1]–[3])</b>".
    Node cites_node;
    std::string const after_collapse = style.after_collapse_delimiter.value_or(layout.delimiter);
    if (style.collapse == Collapse::citation_number) {
        collapse_pieces_into(cites_node, collapse_numbers(kept), layout.delimiter, after_collapse, joined);
    } else if (style.collapse != Collapse::none || style.cite_group_delimiter) {
        std::vector<CollapsePiece> pieces = QV_TRY(collapse_by_names(renderer, quotes, kept));
        collapse_pieces_into(cites_node, std::move(pieces), layout.delimiter, after_collapse, joined);
    } else {
        std::vector<CollapsePiece> pieces;
        for (auto& cite : kept)
            pieces.push_back(CollapsePiece{std::move(cite.node), false});
        collapse_pieces_into(cites_node, std::move(pieces), layout.delimiter, layout.delimiter, joined);
    }

    Node citation;
    citation.formatting = layout.formatting;
    if (layout.formatting.empty() || (layout.prefix.empty() && layout.suffix.empty()) || cites_node.empty()) {
        citation.prefix = layout.prefix;
        citation.suffix = layout.suffix;
        citation.delimiter = std::move(cites_node.delimiter);
        citation.children = std::move(cites_node.children);
        return citation;
    }
    if (!layout.prefix.empty())
        citation.children.push_back(Node::leaf(layout.prefix));
    citation.children.push_back(std::move(cites_node));
    if (!layout.suffix.empty())
        citation.children.push_back(Node::leaf(layout.suffix));
    return citation;
}

} // namespace quorval::csl::proc
