/*
 * Joins a fixed table of ids and display names to the embedded CSL files, parses the result once
 * into a shared map, and serves parsed styles from that map. Both the table and the map are
 * function-local statics, so whoever asks first pays for the work, be it the warm-up job or an
 * ordinary lookup. A style given as XML goes through the same parse and repair, and a dependent
 * one is replaced by a copy of its built-in parent. The JSON list follows the table, while the map
 * decides which rows appear.
 */
#include "citations/styles.h"

#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/runtime.h"
#include "csl/embedded.h"
#include "csl/locale.h"
#include "csl/style.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <map>

namespace quorval::citations {

namespace {

constexpr std::string_view kStylesLogTarget = "quorval::citations::styles";

struct StyleTableRow {
    std::string_view id;
    std::string_view title;
    std::string_view short_title;
};

// The system's own display names; the styles' <title> elements are longer.
constexpr std::array<StyleTableRow, 15> styles_table_rows { {
    { "apa", "APA 7th edition", "APA" },
    { "ieee", "IEEE", "IEEE" },
    { "chicago-author-date", "Chicago 18th edition (author-date)", "Chicago" },
    { "chicago-notes-bibliography", "Chicago 18th edition (notes and bibliography)", "Chicago notes" },
    { "modern-language-association", "MLA 9th edition", "MLA" },
    { "harvard-cite-them-right", "Harvard (Cite Them Right 12th edition)", "Harvard" },
    { "nlm-citation-sequence", "Vancouver (NLM, citation-sequence)", "Vancouver" },
    { "american-medical-association", "AMA 11th edition", "AMA" },
    { "nature", "Nature", "Nature" },
    { "science", "Science", "Science" },
    { "plos", "PLOS", "PLOS" },
    { "acm-sig-proceedings", "ACM SIG Proceedings", "ACM" },
    { "springer-lecture-notes-in-computer-science", "Springer Lecture Notes in Computer Science", "LNCS" },
    { "springer-basic-author-date", "Springer Basic (author-date)", "Springer" },
    { "elsevier-harvard", "Elsevier Harvard (with titles)", "Elsevier" },
} };

using StyleCache = std::map<std::string, std::shared_ptr<csl::Style const>, std::less<>>;

// Lets bundled_styles_parsed() answer without touching styles_bundled_cache(), since that call
// would itself start the parse.
std::atomic<bool> styles_cache_built { false };

void styles_repair_elements(csl::Elements& elements)
{
    for (auto& element : elements) {
        if (auto* names = std::get_if<csl::Names>(&element.node)) {
            // A cs:names without any children stays bare: inside cs:substitute, CSL lets it take
            // over the children of the names around it, and a name of its own would end that.
            bool const has_children = names->name || names->et_al || names->label || names->substitute;
            if (has_children && !names->name) {
                // The new cs:name is the first child, so a label now follows it.
                names->name = csl::Name {};
                names->label_before_name = false;
            }
            // Runs even when no name was added, because a complete cs:names can hold an incomplete
            // one among its substitutes.
            if (names->substitute)
                styles_repair_elements(*names->substitute);
        } else if (auto* group = std::get_if<csl::Group>(&element.node)) {
            styles_repair_elements(group->children);
        } else if (auto* choose = std::get_if<csl::Choose>(&element.node)) {
            for (auto& branch : choose->branches)
                styles_repair_elements(branch.children);
        }
    }
}

// Parses every built-in style once; a style that fails is only logged.
StyleCache const& styles_bundled_cache()
{
    static StyleCache const cache = [] {
        StyleCache built;
        for (auto const& row : bundled_styles()) {
            auto parsed = csl::parse_style(row.xml);
            if (!parsed) {
                log::warn(kStylesLogTarget, "bundled CSL style failed to parse",
                          { log::Field("style", row.id), log::Field("error", parsed.error()) });
                // The id stays out of the map, so find_bundled_style gives null for it and the
                // front end's list skips it.
                continue;
            }
            // The repair has to come before the move below: from then on the style is const and
            // shared between callers.
            ensure_names_have_name(*parsed);
            built.insert_or_assign(std::string(row.id), std::make_shared<csl::Style const>(std::move(*parsed)));
        }
        // Set last, but still inside the initialiser: a thread that reads true may wait briefly
        // for the static to be completed, but never parses again.
        styles_cache_built.store(true, std::memory_order_release);
        return built;
    }();
    return cache;
}

} // namespace

std::span<BundledStyle const> bundled_styles()
{
    static std::array<BundledStyle, styles_table_rows.size()> const table = [] {
        std::array<BundledStyle, styles_table_rows.size()> rows {};
        auto const files = csl::embedded_csl_styles();
        for (std::size_t index = 0; index < rows.size(); ++index) {
            auto const& row = styles_table_rows[index];
            // The xml stays empty unless a file matches below; the row is kept either way, so
            // length and order are those of styles_table_rows.
            rows[index] = BundledStyle { row.id, row.title, row.short_title, {} };
            for (auto const& file : files) {
                // The length test makes this an exact match: "apa" (3 characters) accepts only the
                // 7 characters of "apa.csl", while a longer name that also starts with "apa" and
                // ends with ".csl" is passed over.
                if (file.name.size() == row.id.size() + 4 && file.name.starts_with(row.id) && file.name.ends_with(".csl"))
                    rows[index].xml = file.text;
            }
        }
        return rows;
    }();
    return table;
}

std::optional<std::string_view> bundled_style_xml(std::string_view id)
{
    for (auto const& row : bundled_styles()) {
        if (row.id == id)
            return row.xml;
    }
    return std::nullopt;
}

bool bundled_styles_parsed() { return styles_cache_built.load(std::memory_order_acquire); }

void warm_bundled_styles(rt::Runtime& runtime)
{
    // The result is dropped because the call is made for its effect of filling the static map. A
    // lookup that arrives while the job runs waits for it at that static.
    runtime.spawn_blocking([] { (void)styles_bundled_cache(); });
}

std::shared_ptr<csl::Style const> find_bundled_style(std::string_view id)
{
    auto const& cache = styles_bundled_cache();
    // The map's std::less<> lets a string_view be looked up without building a std::string.
    auto const found = cache.find(id);
    return found == cache.end() ? nullptr : found->second;
}

Result<ResolvedStyle> style_from_xml(std::string_view xml)
{
    auto parsed = csl::parse_style(xml);
    if (!parsed)
        return std::unexpected(fmt::format("Not a CSL style: {}", parsed.error()));
    if (!parsed->dependent()) {
        ensure_names_have_name(*parsed);
        return ResolvedStyle { std::make_shared<csl::Style const>(std::move(*parsed)), std::nullopt };
    }
    std::string_view href = parsed->info.independent_parent;
    // The parent's id is the last path segment. For "styles/apa/" the trim leaves "styles/apa" and
    // the id is "apa"; untrimmed, the text after the last slash would be empty. An href without a
    // slash is taken whole.
    while (href.ends_with('/'))
        href.remove_suffix(1);
    auto const slash = href.rfind('/');
    auto const parent_id = slash == std::string_view::npos ? href : href.substr(slash + 1);
    auto const parent = find_bundled_style(parent_id);
    if (!parent)
        return std::unexpected(
            fmt::format("This style depends on {}, which isn't bundled. Use the parent style's file instead.", href));
    // The parent comes from the cache, so its names are already repaired. Of the dependent style,
    // only the default locale is carried over, beside the copy rather than inside it.
    ResolvedStyle resolved { std::make_shared<csl::Style const>(*parent), std::nullopt };
    if (!parsed->default_locale.empty())
        resolved.locale_override = parsed->default_locale;
    return resolved;
}

std::optional<StyleInfo> style_info(BundledStyle const& row)
{
    auto const style = find_bundled_style(row.id);
    if (!style)
        return std::nullopt;
    StyleInfo info { std::string(row.id), std::string(row.title), std::string(row.short_title) };
    info.note = style->style_class == csl::StyleClass::note;
    // A style can have several categories; one with the numeric format is enough.
    for (auto const& category : style->info.categories) {
        if (category.citation_format == "numeric")
            info.numeric = true;
    }
    return info;
}

Json builtin_styles_json()
{
    Json list = Json::array();
    for (auto const& row : bundled_styles()) {
        auto const info = style_info(row);
        if (!info)
            continue;
        Json entry = Json::object();
        entry["id"] = info->id;
        entry["title"] = info->title;
        entry["shortTitle"] = info->short_title;
        entry["note"] = info->note;
        entry["numeric"] = info->numeric;
        list.push_back(std::move(entry));
    }
    return list;
}

std::string citation_styles_list_json()
{
    return json::to_compact(builtin_styles_json());
}

std::vector<std::string> citation_locale_codes()
{
    auto codes = csl::builtin_locales().tags();
    // Tags are cut from file names, and a file called "locales-.xml" would yield an empty one.
    std::erase_if(codes, [](std::string const& code) { return code.empty(); });
    return codes;
}

void ensure_names_have_name(csl::Style& style)
{
    styles_repair_elements(style.citation.layout.children);
    if (style.bibliography)
        styles_repair_elements(style.bibliography->layout.children);
    // Macros need their own pass because the element walk does not follow references to them.
    // Repeating the whole repair changes nothing, as each name it adds is then found present.
    for (auto& [name, macro] : style.macros)
        styles_repair_elements(macro.children);
}

} // namespace quorval::citations
