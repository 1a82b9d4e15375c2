#include "citations/item.h"

#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "records/metadata_yaml.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace quorval::citations {

namespace item_detail {
namespace {

// The DOI resolver, its alternative host and the arXiv site. Only the https
// address of the alternative host is taken off a DOI: that is the form
// publishers and Crossref print.
constexpr std::string_view kDoiResolverHttps = "https://doi.org/";
constexpr std::string_view kDoiResolverHttp = "http://doi.org/";
constexpr std::string_view kDoiResolverAlternative = "https://dx.doi.org/";
constexpr std::string_view kArxivSite = "https://arxiv.org";

constexpr std::string_view kNameVariables[] = {
    "author", "chair", "collection-editor", "compiler", "composer", "container-author", "contributor", "curator",
    "director", "editor", "editorial-director", "executive-producer", "guest", "host", "illustrator",
    "interviewer", "narrator", "organizer", "original-author", "performer", "producer", "recipient",
    "reviewed-author", "script-writer", "series-creator", "translator",
};

constexpr std::string_view kDateVariables[] = {
    "accessed", "available-date", "event-date", "issued", "original-date", "submitted",
};

template <std::size_t N>
bool item_listed(std::string_view const (&list)[N], std::string_view name)
{
    for (auto const entry : list) {
        if (entry == name)
            return true;
    }
    return false;
}

std::string_view item_trim(std::string_view text) { return trim_unicode_white_space(text); }

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t const start = i;
        char32_t const cp = next_code_point(text, i);
        if (is_unicode_white_space(cp)) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, start - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    if (word_start != std::string_view::npos)
        words.push_back(text.substr(word_start));
    return words;
}

bool is_whole_i64(nlohmann::json const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return value.is_number_integer();
}

std::int64_t whole_i64(nlohmann::json const& value)
{
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return value.get<std::int64_t>();
}

// A signed decimal whole number ("+12", "-3", "2020") in the 64-bit range.
std::optional<std::int64_t> signed_integer(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Parse the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    auto const limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative)
        return magnitude <= limit ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude)) : std::nullopt;
    if (magnitude > limit + 1)
        return std::nullopt;
    return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// The year, month and day of one CSL-JSON date-parts array, as far as they
// are whole numbers.
std::vector<std::int64_t> date_part_numbers(nlohmann::json const& parts)
{
    std::vector<std::int64_t> numbers;
    if (!parts.is_array())
        return numbers;
    for (auto const& entry : parts) {
        if (numbers.size() == 3)
            break;
        if (is_whole_i64(entry)) {
            numbers.push_back(whole_i64(entry));
        } else if (entry.is_string()) {
            auto const number = signed_integer(item_trim(entry.get_ref<std::string const&>()));
            if (!number)
                break;
            numbers.push_back(*number);
        } else {
            break;
        }
    }
    return numbers;
}

nlohmann::json date_object(std::vector<std::int64_t> const& numbers)
{
    auto parts = nlohmann::json::array();
    for (auto const number : numbers)
        parts.push_back(number);
    return nlohmann::json{ { "date-parts", nlohmann::json::array({ std::move(parts) }) } };
}

// The JSON reader keeps keys in file order; items keep theirs sorted.
nlohmann::json sorted_copy(Json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        auto out = nlohmann::json::object();
        for (auto const& [key, child] : value.items())
            out[key] = sorted_copy(child);
        return out;
    }
    case nlohmann::json::value_t::array: {
        auto out = nlohmann::json::array();
        for (auto const& child : value)
            out.push_back(sorted_copy(child));
        return out;
    }
    case nlohmann::json::value_t::string:
        return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
        return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
        return value.get<double>();
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        return nullptr;
    }
    return nullptr;
}

std::string number_decimal_text(nlohmann::json const& value)
{
    if (value.is_number_unsigned())
        return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    return value.dump();
}

// The DOI without a resolver address or "doi:" in front, or nothing when
// nothing is left.
std::optional<std::string> clean_doi(std::string_view text)
{
    text = item_trim(text);
    auto const lower = text::ascii_lower(text);
    bool cut = false;
    for (auto const prefix : { kDoiResolverHttps, kDoiResolverHttp, kDoiResolverAlternative }) {
        if (std::string_view(lower).starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            cut = true;
            break;
        }
    }
    if (!cut && std::string_view(lower).starts_with("doi:"))
        text.remove_prefix(4);
    text = item_trim(text);
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

std::optional<nlohmann::json> crossref_issued(nlohmann::json const* work)
{
    if (work == nullptr || !work->is_object())
        return std::nullopt;
    auto const issued = work->find("issued");
    if (issued == work->end() || !issued->is_object())
        return std::nullopt;
    auto const parts = issued->find("date-parts");
    if (parts == issued->end() || !parts->is_array() || parts->empty() || !parts->front().is_array())
        return std::nullopt;
    std::vector<std::int64_t> numbers;
    for (auto const& entry : parts->front()) {
        if (numbers.size() == 3 || !is_whole_i64(entry))
            break;
        numbers.push_back(whole_i64(entry));
    }
    if (numbers.empty())
        return std::nullopt;
    return date_object(numbers);
}

std::optional<std::string> openalex_pages(nlohmann::json const* work)
{
    if (work == nullptr)
        return std::nullopt;
    auto first = json_text_at(*work, { "biblio", "first_page" });
    if (!first)
        return std::nullopt;
    auto last = json_text_at(*work, { "biblio", "last_page" });
    if (!last || *last == *first)
        return first;
    return *first + "-" + *last;
}

std::vector<nlohmann::json> chosen_authors(records::PaperMetadata const& metadata, nlohmann::json const* crossref,
                                           nlohmann::json const* openalex)
{
    std::vector<nlohmann::json> from_metadata;
    for (auto const& author : metadata.authors) {
        if (!item_trim(author).empty())
            from_metadata.push_back(parse_display_name(author));
    }
    std::vector<nlohmann::json> from_crossref;
    if (crossref != nullptr && crossref->is_object()) {
        auto const authors = crossref->find("author");
        if (authors != crossref->end() && authors->is_array()) {
            for (auto const& author : *authors) {
                if (auto name = crossref_author_to_csl_name(author))
                    from_crossref.push_back(std::move(*name));
            }
        }
    }
    // The paper's own list wins only when it disagrees in length: Crossref's
    // names are split into family and given, ours are guessed from text.
    if (!from_crossref.empty()) {
        if (!from_metadata.empty() && from_metadata.size() != from_crossref.size())
            return from_metadata;
        return from_crossref;
    }
    if (!from_metadata.empty())
        return from_metadata;
    if (openalex != nullptr && openalex->is_object()) {
        auto const authorships = openalex->find("authorships");
        if (authorships != openalex->end() && authorships->is_array())
            return openalex_author_names(*authorships);
    }
    return {};
}

std::string item_type(records::PaperMetadata const& metadata, std::string const& container)
{
    if (!container.empty()) {
        auto const lower = text::unicode_lower(container);
        for (std::string_view const mark : { "conf", "proc", "workshop", "symp" }) {
            if (lower.find(mark) != std::string::npos)
                return "paper-conference";
        }
    }
    if (metadata.doi || !container.empty())
        return "article-journal";
    return "article";
}

} // namespace
} // namespace item_detail

using namespace item_detail;

Result<CslItem> citation_item_from_paper_folder(std::filesystem::path const& folder, std::string const& paper_id)
{
    auto const context = "read metadata.yaml of " + paper_id + ": ";
    auto text = files::read_file(folder / "metadata.yaml");
    if (!text)
        return std::unexpected(context + text.error().text());
    if (!*text)
        return std::unexpected(context + os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    if (!is_valid_utf8(**text))
        return std::unexpected(context + "the file is not valid UTF-8");
    auto const metadata = records::parse_metadata_yaml_or_default(**text);

    std::optional<nlohmann::json> crossref;
    if (auto answer = read_json_sidecar(folder / "crossref.json"); answer && answer->is_object()) {
        if (auto const message = answer->find("message"); message != answer->end())
            crossref = std::move(*message);
    }
    auto const openalex = read_json_sidecar(folder / "openalex.json");
    return build_csl_item(paper_id, metadata, crossref ? &*crossref : nullptr, openalex ? &*openalex : nullptr);
}

CslItem build_csl_item(std::string const& paper_id, records::PaperMetadata const& metadata,
                       nlohmann::json const* crossref_work, nlohmann::json const* openalex_work)
{
    nlohmann::json const nothing;
    nlohmann::json const& crossref = crossref_work != nullptr ? *crossref_work : nothing;
    nlohmann::json const& openalex = openalex_work != nullptr ? *openalex_work : nothing;

    CslItem item = nlohmann::json::object();
    item["id"] = paper_id;

    std::string container;
    if (metadata.venue)
        container = std::string(item_trim(*metadata.venue));
    else if (metadata.journal_ref)
        container = std::string(item_trim(*metadata.journal_ref));
    auto const type = item_type(metadata, container);
    item["type"] = type;
    bool const is_preprint = type == "article";

    std::optional<std::string> title;
    if (auto const own = item_trim(metadata.title); !own.empty())
        title = std::string(own);
    else if (auto crossref_title = json_first_text(crossref, "title"))
        title = std::move(crossref_title);
    else
        title = json_text_at(openalex, { "title" });
    if (title)
        item["title"] = collapse_unicode_white_space(*title);

    if (auto authors = chosen_authors(metadata, crossref_work, openalex_work); !authors.empty())
        item["author"] = std::move(authors);

    std::optional<nlohmann::json> issued;
    if (metadata.published)
        issued = date_parts_from_text(*metadata.published);
    if (!issued)
        issued = crossref_issued(crossref_work);
    if (!issued) {
        if (auto const date = json_text_at(openalex, { "publication_date" }))
            issued = date_parts_from_text(*date);
    }
    if (issued)
        item["issued"] = std::move(*issued);

    if (!is_preprint) {
        std::optional<std::string> container_title;
        if (!container.empty())
            container_title = container;
        else if (auto crossref_container = json_first_text(crossref, "container-title"))
            container_title = std::move(crossref_container);
        else
            container_title = json_text_at(openalex, { "primary_location", "source", "display_name" });
        if (container_title)
            item["container-title"] = collapse_unicode_white_space(*container_title);
    }

    if (auto volume = json_text_at(crossref, { "volume" }); volume || (volume = json_text_at(openalex, { "biblio", "volume" })))
        item["volume"] = std::move(*volume);
    if (auto issue = json_text_at(crossref, { "issue" }); issue || (issue = json_text_at(openalex, { "biblio", "issue" })))
        item["issue"] = std::move(*issue);
    if (auto page = json_text_at(crossref, { "page" }); page || (page = openalex_pages(openalex_work)))
        item["page"] = std::move(*page);

    std::optional<std::string> doi_source = metadata.doi;
    if (!doi_source)
        doi_source = json_text_at(crossref, { "DOI" });
    if (!doi_source)
        doi_source = json_text_at(openalex, { "doi" });
    if (doi_source) {
        if (auto doi = clean_doi(*doi_source))
            item["DOI"] = std::move(*doi);
    }

    if (metadata.url)
        item["URL"] = *metadata.url;
    else if (metadata.arxiv_id)
        item["URL"] = std::string(kArxivSite) + "/abs/" + *metadata.arxiv_id;

    if (!is_preprint) {
        if (auto publisher = json_text_at(crossref, { "publisher" }))
            item["publisher"] = std::move(*publisher);
    } else if (metadata.arxiv_id) {
        item["publisher"] = "arXiv";
        item["number"] = "arXiv:" + *metadata.arxiv_id;
    }
    return item;
}

std::optional<CslItem> normalize_csl_item(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto const id = value.find("id");
    if (id == value.end())
        return std::nullopt;
    std::string id_text;
    if (id->is_number()) {
        id_text = number_decimal_text(*id);
    } else if (id->is_string()) {
        id_text = std::string(item_trim(id->get_ref<std::string const&>()));
        if (id_text.empty())
            return std::nullopt;
    } else {
        return std::nullopt;
    }

    CslItem item = nlohmann::json::object();
    item["id"] = std::move(id_text);
    for (auto const& [key, member] : value.items()) {
        if (key == "id")
            continue;
        if (item_listed(kNameVariables, key)) {
            if (!member.is_array())
                continue;
            auto names = nlohmann::json::array();
            for (auto const& entry : member) {
                if (auto name = normalize_csl_name(entry))
                    names.push_back(std::move(*name));
            }
            if (!names.empty())
                item[key] = std::move(names);
        } else if (item_listed(kDateVariables, key)) {
            if (!member.is_object())
                continue;
            auto const parts = member.find("date-parts");
            std::vector<std::int64_t> numbers;
            std::vector<std::int64_t> end;
            if (parts != member.end() && parts->is_array() && !parts->empty()) {
                numbers = date_part_numbers((*parts)[0]);
                // The end of a range (2006–2008, March–May) is a second
                // array; a range's end without a year is no date.
                if (parts->size() > 1)
                    end = date_part_numbers((*parts)[1]);
                if (!end.empty() && (end.front() < -9999 || end.front() > 9999 || end.front() == 0))
                    end.clear();
            }
            if (!numbers.empty() && numbers.front() >= -9999 && numbers.front() <= 9999 && numbers.front() != 0) {
                auto date = date_object(numbers);
                if (!end.empty() && end != numbers) {
                    auto range_end = nlohmann::json::array();
                    for (auto const number : end)
                        range_end.push_back(number);
                    date["date-parts"].push_back(std::move(range_end));
                }
                // A season stands in for the month, 1 to 4 or its name as
                // the record writes it; circa marks an uncertain date.
                if (auto const season = member.find("season"); season != member.end()) {
                    if (is_whole_i64(*season) && whole_i64(*season) >= 1 && whole_i64(*season) <= 4)
                        date["season"] = whole_i64(*season);
                    else if (season->is_string() && !item_trim(season->get_ref<std::string const&>()).empty())
                        date["season"] = std::string(item_trim(season->get_ref<std::string const&>()));
                }
                if (auto const circa = member.find("circa"); circa != member.end()) {
                    bool const uncertain = circa->is_boolean() ? circa->get<bool>()
                        : is_whole_i64(*circa)                ? whole_i64(*circa) != 0
                        : circa->is_string()                  ? !item_trim(circa->get_ref<std::string const&>()).empty()
                                                              : false;
                    if (uncertain)
                        date["circa"] = true;
                }
                item[key] = std::move(date);
                continue;
            }
            auto const raw = member.find("raw");
            if (raw != member.end() && raw->is_string()) {
                if (auto date = date_parts_from_text(raw->get_ref<std::string const&>()))
                    item[key] = std::move(*date);
            }
        } else if (member.is_number_integer() && is_whole_i64(member)) {
            item[key] = member;
        } else if (member.is_number()) {
            item[key] = number_decimal_text(member);
        } else if (member.is_string() && !member.get_ref<std::string const&>().empty()) {
            item[key] = member;
        }
    }
    return item;
}

std::optional<nlohmann::json> normalize_csl_name(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    if (auto const literal = value.find("literal"); literal != value.end() && literal->is_string())
        return nlohmann::json{ { "literal", *literal } };
    auto name = nlohmann::json::object();
    for (std::string_view const part : { "family", "given", "non-dropping-particle", "dropping-particle", "suffix" }) {
        auto const found = value.find(part);
        if (found == value.end() || !found->is_string())
            continue;
        auto const text = item_trim(found->get_ref<std::string const&>());
        if (!text.empty())
            name[std::string(part)] = std::string(text);
    }
    if (auto const comma = value.find("comma-suffix"); comma != value.end() && comma->is_boolean())
        name["comma-suffix"] = comma->get<bool>();
    if (name.contains("family"))
        return name;
    if (name.contains("given"))
        return nlohmann::json{ { "literal", name["given"] } };
    return std::nullopt;
}

nlohmann::json parse_display_name(std::string_view text)
{
    text = item_trim(text);
    if (auto const comma = text.find(','); comma != std::string_view::npos) {
        auto const family = item_trim(text.substr(0, comma));
        auto const given = item_trim(text.substr(comma + 1));
        auto name = nlohmann::json{ { "family", std::string(family) } };
        if (!given.empty())
            name["given"] = std::string(given);
        return name;
    }
    auto const words = split_white_space(text);
    if (words.size() < 2)
        return nlohmann::json{ { "literal", std::string(text) } };
    std::string given;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (!given.empty())
            given += ' ';
        given += words[i];
    }
    return nlohmann::json{ { "family", std::string(words.back()) }, { "given", std::move(given) } };
}

std::optional<nlohmann::json> crossref_author_to_csl_name(nlohmann::json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto const family = value.find("family");
    if (family == value.end() || !family->is_string())
        return std::nullopt;
    auto const family_text = item_trim(family->get_ref<std::string const&>());
    if (family_text.empty())
        return std::nullopt;
    auto name = nlohmann::json{ { "family", std::string(family_text) } };
    if (auto const given = value.find("given"); given != value.end() && given->is_string()) {
        if (auto const given_text = item_trim(given->get_ref<std::string const&>()); !given_text.empty())
            name["given"] = std::string(given_text);
    }
    return name;
}

std::vector<nlohmann::json> openalex_author_names(nlohmann::json const& authorships)
{
    std::vector<nlohmann::json> names;
    if (!authorships.is_array())
        return names;
    for (auto const& authorship : authorships) {
        if (!authorship.is_object())
            continue;
        auto const author = authorship.find("author");
        if (author == authorship.end() || !author->is_object())
            continue;
        auto const display_name = author->find("display_name");
        if (display_name == author->end() || !display_name->is_string())
            continue;
        names.push_back(parse_display_name(display_name->get_ref<std::string const&>()));
    }
    return names;
}

std::optional<nlohmann::json> date_parts_from_text(std::string_view text)
{
    text = item_trim(text);
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    for (int piece_index = 0; piece_index < 3; ++piece_index) {
        if (start > text.size())
            break;
        auto const end = std::min(text.find_first_of(" -T", start), text.size());
        auto piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.starts_with('+'))
            piece.remove_prefix(1);
        if (piece.empty() || piece.front() < '0' || piece.front() > '9')
            break;
        auto const number = signed_integer(piece);
        if (!number || *number < 1)
            break;
        numbers.push_back(*number);
        if (end == text.size())
            break;
    }
    if (numbers.empty() || numbers.front() < 1000 || numbers.front() > 9999)
        return std::nullopt;
    return date_object(numbers);
}

std::optional<std::string> json_text_at(nlohmann::json const& value, std::vector<std::string_view> const& path)
{
    nlohmann::json const* at = &value;
    for (auto const name : path) {
        if (!at->is_object())
            return std::nullopt;
        auto const found = at->find(name);
        if (found == at->end())
            return std::nullopt;
        at = &*found;
    }
    if (at->is_string()) {
        auto const text = item_trim(at->get_ref<std::string const&>());
        if (text.empty())
            return std::nullopt;
        return std::string(text);
    }
    if (at->is_number())
        return number_decimal_text(*at);
    return std::nullopt;
}

std::optional<std::string> json_first_text(nlohmann::json const& value, std::string_view member)
{
    if (!value.is_object())
        return std::nullopt;
    auto const found = value.find(member);
    if (found == value.end())
        return std::nullopt;
    std::string_view text;
    if (found->is_string()) {
        text = found->get_ref<std::string const&>();
    } else if (found->is_array()) {
        bool any = false;
        for (auto const& entry : *found) {
            if (entry.is_string()) {
                text = entry.get_ref<std::string const&>();
                any = true;
                break;
            }
        }
        if (!any)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    text = item_trim(text);
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

std::optional<nlohmann::json> read_json_sidecar(std::filesystem::path const& file)
{
    auto text = files::read_file(file);
    if (!text || !*text || !is_valid_utf8(**text))
        return std::nullopt;
    auto value = json::parse_strict(**text, json::DuplicateKeys::LastWins);
    if (!value)
        return std::nullopt;
    return sorted_copy(*value);
}

} // namespace quorval::citations
