// cs:date: a date variable in the locale's format or the style's own,
// with month and season terms, ordinal days, eras, ranges written with the
// shared parts once, and the year-suffix a style leaves implicit.
#include "csl/render_internal.h"
#include "csl/text_rules.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace quorval::csl {

namespace date_render {

/// The en-US formats, for a locale chain that lacks a date format.
static Date fallback_format(DateForm form)
{
    Date date;
    date.form = form;
    auto part = [](DatePartName name, std::string form_text, std::string suffix) {
        DatePart p;
        p.name = name;
        p.form = std::move(form_text);
        p.suffix = std::move(suffix);
        return p;
    };
    if (form == DateForm::text) {
        date.parts = { part(DatePartName::month, "long", " "), part(DatePartName::day, "numeric", ", "),
                       part(DatePartName::year, "long", "") };
    } else {
        date.parts = { part(DatePartName::month, "numeric-leading-zeros", "/"),
                       part(DatePartName::day, "numeric-leading-zeros", "/"), part(DatePartName::year, "long", "") };
    }
    return date;
}

static bool shows(DatePartsShown shown, DatePartName name)
{
    switch (shown) {
    case DatePartsShown::year_month_day:
        return true;
    case DatePartsShown::year_month:
        return name != DatePartName::day;
    case DatePartsShown::year:
        return name == DatePartName::year;
    }
    std::unreachable();
}

/// The parts to render and the delimiter between them: a localized date
/// takes the locale's parts, each changed by what the style's date-part of
/// the same name writes; a non-localized date is the style's own.
static std::vector<DatePart> effective_parts(detail::RenderContext const& context, Date const& date, std::string& delimiter)
{
    if (!date.form) {
        delimiter = date.delimiter;
        return date.parts;
    }
    Date fallback;
    Date const* format = context.locale.date_format(*date.form);
    if (!format) {
        fallback = fallback_format(*date.form);
        format = &fallback;
    }
    delimiter = format->delimiter;
    std::vector<DatePart> parts;
    for (auto const& base : format->parts) {
        if (!shows(date.parts_shown, base.name))
            continue;
        DatePart part = base;
        for (auto const& own : date.parts) {
            if (own.name != base.name)
                continue;
            if (own.has_form)
                part.form = own.form;
            if (own.has_prefix)
                part.prefix = own.prefix;
            if (own.has_suffix)
                part.suffix = own.suffix;
            if (own.range_delimiter)
                part.range_delimiter = own.range_delimiter;
            auto const& f = own.formatting;
            if (f.font_style)
                part.formatting.font_style = f.font_style;
            if (f.font_variant)
                part.formatting.font_variant = f.font_variant;
            if (f.font_weight)
                part.formatting.font_weight = f.font_weight;
            if (f.text_decoration)
                part.formatting.text_decoration = f.text_decoration;
            if (f.vertical_align)
                part.formatting.vertical_align = f.vertical_align;
            if (own.text_case != TextCase::none)
                part.text_case = own.text_case;
            if (own.strip_periods)
                part.strip_periods = true;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

static std::string two_digits(int value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

constexpr std::array<char const*, 12> kEnglishMonths = { "January", "February", "March",     "April",
                                                         "May",     "June",     "July",      "August",
                                                         "September", "October", "November", "December" };

static std::string month_text(detail::RenderContext const& context, int month, std::string_view form)
{
    if (form == "numeric")
        return std::to_string(month);
    if (form == "numeric-leading-zeros")
        return two_digits(month);
    std::string const term = "month-" + two_digits(month);
    auto const term_form = form == "short" ? TermForm::short_form : TermForm::long_form;
    if (auto text = context.locale.term(term, term_form))
        return *text;
    std::string name = kEnglishMonths[static_cast<std::size_t>(month - 1)];
    if (term_form == TermForm::short_form && name.size() > 4)
        name = name.substr(0, 3) + ".";
    return name;
}

static std::string season_text(detail::RenderContext const& context, int season)
{
    static constexpr std::array<char const*, 4> kSeasons = { "Spring", "Summer", "Autumn", "Winter" };
    if (auto text = context.locale.term("season-0" + std::to_string(season)))
        return *text;
    return kSeasons[static_cast<std::size_t>(season - 1)];
}

static std::string day_text(detail::RenderContext const& context, int day, int month, std::string_view form)
{
    if (form == "numeric-leading-zeros")
        return two_digits(day);
    if (form == "ordinal" && (day == 1 || !context.locale.limit_day_ordinals_to_day_1())) {
        std::optional<Gender> gender;
        if (month >= 1 && month <= 12)
            gender = context.locale.term_gender("month-" + two_digits(month));
        return context.locale.ordinal(day, false, gender);
    }
    return std::to_string(day);
}

static std::string year_text(detail::RenderContext const& context, int year, std::string_view form)
{
    if (year < 0) {
        std::string text = std::to_string(-year);
        return text + context.locale.term("bc").value_or(" BC");
    }
    if (form == "short")
        return two_digits(year % 100);
    std::string text = std::to_string(year);
    if (year < 1000)
        text += context.locale.term("ad").value_or(" AD");
    return text;
}

static std::string suffix_letters(int number)
{
    std::string letters;
    while (number > 0) {
        --number;
        letters.insert(letters.begin(), static_cast<char>('a' + number % 26));
        number /= 26;
    }
    return letters;
}

/// The value a part shows for one point of the date; season stands in for
/// a missing month.
static int part_value(DateValue::Point const& point, DatePartName name, int season)
{
    switch (name) {
    case DatePartName::year:
        return point.year;
    case DatePartName::month:
        // Seasons come as months 13-16 or 21-24 (and 17-20 are read the
        // same way round); each shows as its season term.
        if (point.month >= 1 && point.month <= 12)
            return point.month;
        if (point.month >= 13 && point.month <= 24)
            return 13 + (point.month - 13) % 4;
        return season >= 1 && season <= 4 ? 12 + season : 0;
    case DatePartName::day:
        return point.month >= 1 && point.month <= 12 ? point.day : 0;
    }
    std::unreachable();
}

/// What a render of parts needs to know across the whole date.
struct DateState {
    detail::RenderContext& context;
    int season;
};

/// One part of one point, or an empty node when the point lacks it.
static Node render_part(DateState& state, DatePart const& part, DateValue::Point const& point)
{
    int const value = part_value(point, part.name, state.season);
    if (value == 0)
        return {};
    auto& context = state.context;
    Node node;
    switch (part.name) {
    case DatePartName::year:
        node.children.push_back(Node::leaf(year_text(context, value, part.form)));
        break;
    case DatePartName::month:
        node.children.push_back(Node::leaf(value > 12 ? season_text(context, value - 12)
                                                      : month_text(context, value, part.form.empty() ? "long" : part.form)));
        break;
    case DatePartName::day:
        node.children.push_back(Node::leaf(day_text(context, value, point.month, part.form)));
        break;
    }
    if (part.text_case != TextCase::none)
        apply_text_case(node, part.text_case, context.locale.lang().starts_with("en"));
    if (part.strip_periods)
        strip_periods(node);
    node.formatting = part.formatting;
    node.prefix = part.prefix;
    node.suffix = part.suffix;

    if (part.name == DatePartName::year && context.implicit_year_suffix && context.year_suffix_done
        && !*context.year_suffix_done && context.cite.year_suffix > 0 && !context.sorting) {
        *context.year_suffix_done = true;
        // The suffix sits against the year, inside the part's affixes but
        // outside its formatting.
        Node suffix = Node::leaf(suffix_letters(context.cite.year_suffix));
        suffix.mark = NodeMark::year_suffix;
        Node wrapper;
        wrapper.prefix = std::move(node.prefix);
        wrapper.suffix = std::move(node.suffix);
        node.prefix.clear();
        node.suffix.clear();
        wrapper.children.push_back(std::move(node));
        wrapper.children.push_back(std::move(suffix));
        return wrapper;
    }
    return node;
}

/// Appends the parts [first, last) of one point to `out`, with `delimiter`
/// between the ones that render; where a range delimiter meets the run, the
/// affix of the part that renders next to it is left off.
static void render_run(DateState& state, std::vector<DatePart> const& parts, std::size_t first, std::size_t last,
                       DateValue::Point const& point, std::string const& delimiter, Node& out, bool keep_first_prefix,
                       bool keep_last_suffix)
{
    std::vector<Node> rendered;
    for (std::size_t i = first; i < last; ++i) {
        Node part = render_part(state, parts[i], point);
        if (!part.empty())
            rendered.push_back(std::move(part));
    }
    if (rendered.empty())
        return;
    if (!keep_first_prefix)
        rendered.front().prefix.clear();
    if (!keep_last_suffix)
        rendered.back().suffix.clear();
    for (auto& part : rendered) {
        if (!out.children.empty() && !delimiter.empty())
            out.children.push_back(Node::leaf(delimiter));
        out.children.push_back(std::move(part));
    }
}

static int rank(DatePartName name)
{
    switch (name) {
    case DatePartName::year:
        return 3;
    case DatePartName::month:
        return 2;
    case DatePartName::day:
        return 1;
    }
    std::unreachable();
}

} // namespace date_render

namespace detail {

Result<Node> render_date(RenderContext& context, Date const& date)
{
    using namespace date_render;
    QV_TRY(context.enter());
    struct Leave {
        RenderContext& context;
        ~Leave() { context.leave(); }
    } leave{ context };

    auto const* reference = context.cite.reference;
    DateValue const* value = reference ? reference->date(date.variable) : nullptr;
    if (!value || value->empty() || (context.suppressed && context.suppressed->contains(date.variable)))
        return Node{};

    Node out;
    if (context.sorting) {
        // A key compares only the parts the element shows: a year-only
        // date in a sort macro leaves ties to the next key.
        std::string unused;
        auto const parts = effective_parts(context, date, unused);
        auto const shown = [&parts](DatePartName name) {
            return std::ranges::any_of(parts, [name](DatePart const& part) { return part.name == name; });
        };
        DateValue keyed = *value;
        for (auto& point : keyed.parts) {
            if (!shown(DatePartName::year))
                point.year = 0;
            if (!shown(DatePartName::month))
                point.month = 0;
            if (!shown(DatePartName::day))
                point.day = 0;
        }
        out = Node::leaf(date_sort_key(keyed));
    } else if (value->parts.empty()) {
        out = parse_rich_text(value->literal);
    } else {
        std::string delimiter;
        std::vector<DatePart> const parts = effective_parts(context, date, delimiter);
        DateState state{ context, value->season };
        auto const& start = value->parts[0];
        DateValue::Point const* end = value->parts.size() > 1 ? &value->parts[1] : nullptr;

        // The largest part the two ends differ in decides which parts are
        // written twice and which range delimiter joins them.
        int widest = 0;
        std::string range_delimiter = "\u2013";
        if (end) {
            for (auto const& part : parts) {
                int const a = part_value(start, part.name, value->season);
                int const b = part_value(*end, part.name, value->season);
                if (b != 0 && a != b && rank(part.name) > widest) {
                    widest = rank(part.name);
                    range_delimiter = part.range_delimiter.value_or("\u2013");
                }
            }
        }
        bool const open_range = end && end->year == 0 && end->month == 0 && end->day == 0;
        if (widest == 0) {
            render_run(state, parts, 0, parts.size(), start, delimiter, out, true, true);
            // A range with no end ("1987–") still shows that it is one.
            if (open_range && !out.empty()) {
                for (auto const& part : parts)
                    if (part.name == DatePartName::year && part.range_delimiter)
                        range_delimiter = *part.range_delimiter;
                out.children.push_back(Node::leaf(range_delimiter));
            }
        } else {
            // The parts written twice are the contiguous run of those no
            // larger than the widest difference; the rest are shared.
            std::size_t first = parts.size();
            std::size_t last = 0;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (rank(parts[i].name) <= widest) {
                    first = std::min(first, i);
                    last = i + 1;
                }
            }
            Node before;
            render_run(state, parts, 0, first, start, delimiter, before, true, true);
            Node from;
            render_run(state, parts, first, last, start, delimiter, from, true, false);
            Node to;
            render_run(state, parts, first, last, *end, delimiter, to, false, true);
            Node after;
            render_run(state, parts, last, parts.size(), start, delimiter, after, true, true);
            auto add = [&out, &delimiter](Node piece) {
                if (piece.empty())
                    return;
                if (!out.children.empty() && !delimiter.empty())
                    out.children.push_back(Node::leaf(delimiter));
                out.children.push_back(std::move(piece));
            };
            add(std::move(before));
            Node range;
            range.children.push_back(std::move(from));
            range.children.push_back(Node::leaf(range_delimiter));
            range.children.push_back(std::move(to));
            add(std::move(range));
            add(std::move(after));
        }
    }
    if (out.empty())
        return Node{};
    if (!context.sorting)
        apply_rendering(out, date.rendering, context);
    out.mark = NodeMark::date;
    return out;
}

std::string date_sort_key(DateValue const& date)
{
    // A season given beside the date-parts is no month: "spring 2009"
    // sorts as 2009, so it does not follow December 2009. A season written
    // as the month (13 to 24) keeps its place after the months.
    auto point_key = [](DateValue::Point const& point) {
        char buffer[40];
        int month = point.month >= 13 && point.month <= 24 ? 13 + (point.month - 13) % 4 : point.month;
        if (point.year < 0) {
            // Earlier years of the era before year one sort first, and the
            // minus sorts before every digit.
            std::snprintf(buffer, sizeof buffer, "-%08d-%02d-%02d", 99999999 + point.year, month, point.day);
        } else {
            std::snprintf(buffer, sizeof buffer, "%08d-%02d-%02d", point.year, month, point.day);
        }
        return std::string(buffer);
    };
    if (date.parts.empty())
        return {};
    std::string key = point_key(date.parts[0]);
    if (date.parts.size() > 1)
        key += "/" + point_key(date.parts[1]);
    return key;
}

} // namespace detail
} // namespace quorval::csl
