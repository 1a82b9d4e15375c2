// A seeded, deterministic document of CSL-JSON works and the clusters that
// cite them, as a user's library and manuscript hold them: every CSL item
// type, each with the fields real records of that type carry; none, one,
// two or many authors, editors, translators and collection editors; names
// with particles, suffixes, non-Latin scripts and institutions; dates with
// ranges, seasons, circa and none; works that read alike in a short cite
// (one author and year, one family name with other given names, the first
// authors of a longer list); clusters of one to three cites with locators of
// each label, prefixes and suffixes, and repeated cites.
//
// The same seed and size give the same document on every machine: the
// comparison with citeproc-js and the rendering benchmark both use it.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorval::test {

// Cites in the clusters refer to items by their id alone, so the two parts must be kept together.
// With no works, both stay empty and clusters is still a JSON array, not null.
struct GeneratedDocument {
    // Position and id agree: the work at index 7 has the id "g7". Cites are built by index and
    // copy the id from here.
    std::vector<nlohmann::json> items;
    /// In document order, each {id, items: [{id, locator, label, prefix,
    /// suffix}], noteNumber}.
    nlohmann::json clusters = nlohmann::json::array();
};

namespace generated_detail {

// A small generator whose sequence no standard library changes.
class Pick {
public:
    // The whole document follows from this seed and from the order and number of the calls below.
    // An added, removed or reordered pick shifts what comes after it.
    explicit Pick(std::uint32_t seed) : m_rng(seed) { }
    // Gives 0 to n - 1 and takes one number from the generator, or none when n is 0. The C++
    // standard fixes the output of std::mt19937 but not that of its distributions, so a
    // std::uniform_int_distribution here could give other documents with another library.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(m_rng() % n); }
    // Takes one pick whatever the percentage: 0 never succeeds and 100 does every time, yet both
    // advance the sequence. The percentage must not be negative, as the cast would turn it into a
    // huge number.
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    // The table's length is deduced from its type, and an entry listed several times is that much
    // likelier. The result refers into the table, so the table must outlive it; the ones used here
    // are static or global.
    template <typename T, std::size_t N>
    T const& one(T const (&from)[N])
    {
        return from[below(N)];
    }

private:
    std::mt19937 m_rng;
};

// Picked by position, so adding, removing or moving a word changes the documents of existing
// seeds.
inline char const* const kWords[] = { "adaptive", "graph", "inference", "networks", "sparse", "models",
    "learning", "bayesian", "robust", "evidence", "dynamics", "protein", "climate", "signals", "language",
    "causal", "estimation", "theory", "scalable", "methods", "quantum", "memory", "field", "study", "river",
    "urban", "history", "policy", "health", "labour", "markets", "of", "and", "in", "the", "for", "on" };

// Joins words_min to words_min + 5 words, so three to eight by default, and capitalises only the
// first. One title in five gets a colon and three more words, which makes eleven the longest
// default title.
inline std::string title(Pick& pick, std::size_t words_min = 3)
{
    std::string out;
    std::size_t const length = words_min + pick.below(6);
    for (std::size_t w = 0; w < length; ++w) {
        std::string word = pick.one(kWords);
        // The range test keeps the arithmetic to ASCII lower case; a first word that begins with
        // anything else is left as it stands.
        if (w == 0 && word[0] >= 'a' && word[0] <= 'z')
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        out += (w ? " " : "") + word;
    }
    if (pick.chance(20)) {
        // One pick a statement: the operands of + are evaluated in no
        // fixed order, and every compiler must make the same document.
        std::string const first = pick.one(kWords);
        std::string const second = pick.one(kWords);
        std::string const third = pick.one(kWords);
        out += ": " + first + " " + second + " " + third;
    }
    return out;
}

// Six of the twenty outcomes are special name shapes at 5% each; the other 70% come from the Latin
// table. Callers can't count on a given name, as one shape has only a family name.
inline nlohmann::json person(Pick& pick)
{
    struct Latin {
        char const* family;
        char const* given;
    };
    static Latin const latin[] = { { "Smith", "John" }, { "Garcia", "María José" }, { "Müller", "Jürgen" },
        { "Nguyen", "Thi Lan" }, { "Okafor", "Chinedu" }, { "Kowalski", "Piotr" }, { "Rossi", "Giulia" },
        { "Johansson", "Ingrid" }, { "Dubois", "Jean-Luc" }, { "Silva", "Ana" }, { "Novak", "Eva" },
        { "Kim", "Ji-woo" }, { "Chen", "Wei" }, { "Brown", "Sarah" }, { "Haddad", "Omar" },
        { "Larsen", "Mette" }, { "O'Brien", "Siobhan" }, { "Fischer", "Paul" }, { "Moreau", "Claire" },
        { "Patel", "Ravi" }, { "Kaur", "Jaspreet" }, { "Walker", "Daniel" }, { "Yilmaz", "Elif" },
        { "Lindqvist", "Anders" }, { "Costa", "Tomás" }, { "Tanaka", "Kenji" } };
    switch (pick.below(20)) {
    case 0: // a particle that sorts with the family name
        // Several picks may share this statement because elements of a braced list are evaluated
        // from left to right, unlike the operands of +.
        return { { "family", pick.chance(50) ? "Berg" : "Hoek" }, { "given", pick.chance(50) ? "Jan" : "Pieter" },
                 { "non-dropping-particle", pick.chance(50) ? "van der" : "van" } };
    case 1: // a particle that is dropped from the family name
        return { { "family", "Humboldt" }, { "given", "Alexander" }, { "dropping-particle", "von" } };
    case 2: // a suffix
        return { { "family", pick.chance(50) ? "King" : "Davis" }, { "given", "Martin Luther" },
                 { "suffix", pick.chance(50) ? "Jr." : "III" } };
    case 3: { // Chinese, Japanese or Korean script
        static std::array<std::array<char const*, 2>, 6> const cjk = { { { "王", "小明" }, { "李", "娜" },
            { "田中", "太郎" }, { "佐藤", "花子" }, { "김", "민수" }, { "张", "伟" } } };
        auto const& name = cjk[pick.below(cjk.size())];
        return { { "family", name[0] }, { "given", name[1] } };
    }
    case 4: { // Cyrillic or Greek script
        static std::array<std::array<char const*, 2>, 3> const other = { { { "Иванов", "Пётр" },
            { "Смирнова", "Ольга" }, { "Παπαδόπουλος", "Νίκος" } } };
        auto const& name = other[pick.below(other.size())];
        return { { "family", name[0] }, { "given", name[1] } };
    }
    case 5: // a single family name without given name
        return { { "family", pick.chance(50) ? "Aristotle" : "Plato" } };
    default: {
        auto const& name = pick.one(latin);
        return { { "family", name.family }, { "given", name.given } };
    }
    }
}

// The name sits whole in "literal", with neither family nor given name. Code that alters a given
// name has to check that there is one.
inline nlohmann::json institution(Pick& pick)
{
    static char const* const names[] = { "World Health Organization", "European Commission",
        "National Academies of Sciences, Engineering, and Medicine", "OpenAI", "United Nations",
        "Intergovernmental Panel on Climate Change" };
    return { { "literal", pick.one(names) } };
}

// None, one, two or many names; `none_percent` of the time none.
inline nlohmann::json names(Pick& pick, int none_percent, bool institutions = false)
{
    // Made an array at once so that the early return gives an empty list and not null; callers ask
    // it for empty() and size().
    nlohmann::json out = nlohmann::json::array();
    if (pick.chance(none_percent))
        return out;
    // An institution stands as the sole author. The test on the flag comes first, so a call
    // without institutions takes no pick here, and changing the flag for a type alters the
    // sequence.
    if (institutions && pick.chance(12)) {
        out.push_back(institution(pick));
        return out;
    }
    // The repeats are weights: one name 30% of the time, two names 20%, and 3, 4, 5, 7 or 11 names
    // 10% each.
    static std::size_t const counts[] = { 1, 1, 1, 2, 2, 3, 4, 5, 7, 11 };
    std::size_t const count = pick.one(counts);
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(person(pick));
    return out;
}

// Gives null for 5% of works, which the caller must turn into a missing field. The outcomes
// without a case of their own, 11 to 19, give a plain year, so that is the commonest form at 45%.
inline nlohmann::json issued(Pick& pick, int year)
{
    switch (pick.below(20)) {
    case 0: return nullptr; // no date
    // Two date parts form a range, here ending one to three years later: 1995 with a pick of 1
    // gives 1995 to 1997.
    case 1: return { { "date-parts", { { year }, { year + 1 + static_cast<int>(pick.below(3)) } } } };
    case 2: return { { "date-parts", { { year, 3 }, { year, 5 } } } };
    case 3: return { { "date-parts", { { year } } }, { "season", 1 + static_cast<int>(pick.below(4)) } };
    case 4: return { { "date-parts", { { year } } }, { "circa", true } };
    case 5:
    case 6:
    case 7:
        // Days stop at 28 so that the date exists in each month, February included.
        return { { "date-parts", { { year, 1 + static_cast<int>(pick.below(12)), 1 + static_cast<int>(pick.below(28)) } } } };
    case 8:
    case 9:
    case 10: return { { "date-parts", { { year, 1 + static_cast<int>(pick.below(12)) } } } };
    default: return { { "date-parts", { { year } } } };
    }
}

// One in eight is a single page, one in eight an "e" number, and the rest are ranges. The last
// page is 3 to 42 above the first, so a range never runs backwards: first page 120 and a pick of
// 10 give "120-133".
inline std::string pages(Pick& pick)
{
    auto const first = 1 + pick.below(900);
    switch (pick.below(8)) {
    case 0: return std::to_string(first);
    case 1: return "e" + std::to_string(1000 + pick.below(9000));
    default: return std::to_string(first) + "-" + std::to_string(first + 3 + pick.below(40));
    }
}

// The first works take their types from this list by position, so its order decides which work
// gets which type. A type added here also needs a branch in work(), or it carries only the fields
// common to all types.
inline char const* const kItemTypes[] = { "article", "article-journal", "article-magazine", "article-newspaper",
    "bill", "book", "broadcast", "chapter", "classic", "collection", "dataset", "document", "entry",
    "entry-dictionary", "entry-encyclopedia", "event", "figure", "graphic", "hearing", "interview", "legal_case",
    "legislation", "manuscript", "map", "motion_picture", "musical_score", "pamphlet", "paper-conference", "patent",
    "performance", "periodical", "personal_communication", "post", "post-weblog", "regulation", "report",
    "review", "review-book", "software", "song", "speech", "standard", "thesis", "treaty", "webpage" };

// The common types come up more often, as they do in a library; every
// type comes up.
inline std::string item_type(Pick& pick, std::size_t index)
{
    static char const* const common[] = { "article-journal", "article-journal", "article-journal", "book",
        "chapter", "paper-conference", "report", "thesis", "webpage", "article" };
    // The first 45 works walk through the list once without a pick, so a document needs at least
    // 45 works to hold all the types. Beyond that, 60% come from the weighted table and the rest
    // evenly from the full list.
    if (index < std::size(kItemTypes))
        return kItemTypes[index];
    return pick.chance(60) ? pick.one(common) : pick.one(kItemTypes);
}

// Builds the shared fields first, then those of the type, then rare extras. The work before may be
// null, as for the first work; it is only read, and its authors and year may be copied into this
// one.
inline nlohmann::json work(Pick& pick, std::size_t index, nlohmann::json const* before)
{
    static char const* const journals[] = { "Journal of Applied Statistics", "Nature Reviews Methods",
        "Physical Review E", "Cognitive Science", "Annals of Botany", "IEEE Transactions on Signal Processing",
        "The Lancet", "Journal of Economic History" };
    static char const* const publishers[] = { "Oxford University Press", "MIT Press", "Springer", "Elsevier",
        "Cambridge University Press", "Routledge" };
    static char const* const places[] = { "Oxford", "Cambridge, MA", "New York", "Berlin", "London" };
    static char const* const newspapers[] = { "The Guardian", "The New York Times", "Le Monde" };
    static char const* const series[] = { "Lecture Notes in Computer Science", "Studies in History",
        "Methods in Ecology" };

    nlohmann::json item;
    std::string const type = item_type(pick, index);
    item["id"] = "g" + std::to_string(index);
    item["type"] = type;
    item["title"] = title(pick);
    // Replaces the title already drawn, whose picks stay spent, with one that has quotation marks
    // inside it.
    if (pick.chance(4)) {
        std::string const word = pick.one(kWords);
        item["title"] = "The \"" + word + "\" problem in " + title(pick, 2);
    }
    // Ranges from 1980 to 2024, and may be overwritten below by the year of the work before.
    int year = 1980 + static_cast<int>(pick.below(45));

    // These types may have an institution as author; for the others names() doesn't even make that
    // pick.
    bool const institutional = type == "report" || type == "standard" || type == "dataset" || type == "webpage"
        || type == "document" || type == "software" || type == "legislation";
    auto authors = names(pick, type == "entry-encyclopedia" || type == "webpage" ? 40 : 6, institutional);
    // Works that read alike in a short cite.
    if (before && before->contains("author") && !(*before)["author"].empty()) {
        auto const& earlier = *before;
        // Takes the first year of the earlier date, so 1995 from a range of 1995 to 1997. If the
        // earlier work has no date, this work keeps its own year.
        int const earlier_year = earlier.contains("issued") && earlier["issued"].is_object()
                && earlier["issued"].contains("date-parts")
            ? earlier["issued"]["date-parts"][0][0].get<int>()
            : year;
        // Remainders 1, 4 and 7 each follow a work with remainder 0, 3 or 6, which copies nothing.
        // The look-alikes therefore come in pairs and do not chain from one to the next.
        switch (index % 9) {
        case 1: // the same authors and year
            authors = earlier["author"];
            year = earlier_year;
            break;
        case 4: // one family name, another given name
            // Institutions and single names have no given name to change. The work then keeps the
            // authors and year drawn for it.
            if (earlier["author"][0].contains("given")) {
                authors = nlohmann::json::array({ earlier["author"][0] });
                // Only the given name is replaced; family name, particles and suffix stay as
                // copied. The second choice keeps the two names different even if the earlier one
                // is already "Julia".
                authors[0]["given"] = authors[0]["given"].get<std::string>() == "Julia" ? "Julian" : "Julia";
                year = earlier_year;
            }
            break;
        case 7: // the first authors of a longer list
            // Copies the full earlier list before adding two people, so the shared names come
            // first and in the same order. Eleven earlier authors make thirteen.
            authors = earlier["author"];
            for (int extra = 0; extra < 2; ++extra)
                authors.push_back(person(pick));
            year = earlier_year;
            break;
        default: break;
        }
    }
    // No authors means no "author" key at all, rather than an empty list.
    if (!authors.empty())
        item["author"] = authors;
    // The form of the date is picked afresh, so a copied year may still come out as a range, a
    // season, a full date or no date. Look-alikes share the starting year, not necessarily the
    // whole date.
    auto const date = issued(pick, year);
    if (!date.is_null())
        item["issued"] = date;

    // The value is an argument, so its picks are taken before the one that decides whether to keep
    // it, and they are spent even if the field is dropped. Making the value lazily would change
    // the documents.
    auto maybe = [&](char const* key, nlohmann::json value, int percent) {
        if (pick.chance(percent))
            item[key] = std::move(value);
    };
    // Here the decision comes first, so a skipped list costs one pick only. The 0 passed to
    // names() means the list is never empty.
    auto maybe_names = [&](char const* key, int percent) {
        if (!pick.chance(percent))
            return;
        auto list = names(pick, 0);
        // Cuts the list after all its people have been drawn: a list of eleven keeps three names
        // but uses the picks of eleven.
        if (list.size() > 3)
            list.erase(list.begin() + 3, list.end());
        item[key] = list;
    };

    // Each type in the list matches one branch of this chain. The strings are compared exactly, so
    // a misspelt type would pass through without fields of its own.
    if (type == "article-journal" || type == "article-magazine" || type == "review" || type == "review-book") {
        item["container-title"] = pick.one(journals);
        maybe("volume", std::to_string(1 + pick.below(60)), 90);
        // Nine in ten of the values are plain numbers from 1 to 12, the rest a double issue. The
        // 75% is decided afterwards, for either kind.
        maybe("issue", pick.chance(90) ? std::to_string(1 + pick.below(12)) : "1-2", 75);
        maybe("page", pages(pick), 85);
        maybe("DOI", "10.5555/gen." + std::to_string(index), 60);
        maybe("container-title-short", "J. Gen.", 10);
        if (type != "article-journal") {
            maybe("reviewed-title", title(pick), 70);
            maybe_names("reviewed-author", 60);
        }
        maybe_names("translator", 5);
    } else if (type == "article-newspaper") {
        item["container-title"] = pick.one(newspapers);
        maybe("page", std::to_string(1 + pick.below(40)), 50);
        maybe("section", "Opinion", 30);
        maybe("URL", "https://news.example.org/" + std::to_string(index), 50);
    } else if (type == "book" || type == "classic" || type == "collection" || type == "pamphlet"
               || type == "musical_score") {
        maybe("publisher", pick.one(publishers), 90);
        maybe("publisher-place", pick.one(places), 70);
        maybe("edition", std::to_string(2 + pick.below(4)), 15);
        maybe("number-of-pages", std::to_string(100 + pick.below(500)), 20);
        // A work without authors is far more likely to get editors, though 30% of such works still
        // have no editor.
        maybe_names("editor", authors.empty() ? 70 : 10);
        maybe_names("translator", 12);
        // Number and editors of the series are tried only once a series title is set, so neither
        // appears without it.
        if (pick.chance(15)) {
            item["collection-title"] = pick.one(series);
            maybe("collection-number", std::to_string(1 + pick.below(300)), 70);
            maybe_names("collection-editor", 40);
        }
        maybe("volume", std::to_string(1 + pick.below(5)), 8);
        maybe("ISBN", "978-0-00-000000-" + std::to_string(pick.below(10)), 20);
    } else if (type == "chapter" || type == "paper-conference" || type == "entry" || type == "entry-dictionary"
               || type == "entry-encyclopedia") {
        if (type == "paper-conference" && pick.chance(50)) {
            // Drawn in a statement of its own because title() below also picks, and the two must
            // happen in a fixed order.
            auto const number = std::to_string(10 + pick.below(30));
            item["container-title"] = "Proceedings of the " + number + "th Conference on " + title(pick, 2);
        } else {
            item["container-title"] = title(pick);
        }
        maybe_names("editor", 70);
        maybe_names("container-author", 5);
        maybe_names("translator", 6);
        maybe("page", pages(pick), 75);
        maybe("publisher", pick.one(publishers), 75);
        maybe("publisher-place", pick.one(places), 50);
        maybe("volume", std::to_string(1 + pick.below(20)), 15);
        if (type == "paper-conference") {
            maybe("event-title", "International Conference on " + title(pick, 2), 40);
            maybe("event-place", pick.one(places), 30);
            maybe("DOI", "10.5555/conf." + std::to_string(index), 50);
        }
        if (pick.chance(15)) {
            item["collection-title"] = pick.one(series);
            maybe("collection-number", std::to_string(1 + pick.below(300)), 70);
            maybe_names("collection-editor", 30);
        }
    } else if (type == "report" || type == "standard" || type == "document") {
        maybe("publisher", pick.one(publishers), 70);
        maybe("publisher-place", pick.one(places), 50);
        maybe("number", std::to_string(100 + pick.below(900)), 60);
        maybe("genre", "Technical report", 30);
        if (pick.chance(20))
            item["collection-title"] = pick.one(series);
        maybe("URL", "https://reports.example.org/" + std::to_string(index), 30);
    } else if (type == "thesis") {
        item["publisher"] = "University of " + std::string(pick.one(places));
        maybe("genre", pick.chance(50) ? "PhD thesis" : "Master's thesis", 80);
        maybe("publisher-place", pick.one(places), 40);
    } else if (type == "webpage" || type == "post" || type == "post-weblog") {
        item["URL"] = "https://example.org/" + std::to_string(index);
        maybe("container-title", "Example Site", 60);
        item["accessed"] = { { "date-parts", { { 2023, 1 + static_cast<int>(pick.below(12)), 1 + static_cast<int>(pick.below(28)) } } } };
    } else if (type == "dataset" || type == "software") {
        maybe("publisher", pick.chance(50) ? "Zenodo" : "GitHub", 80);
        auto const major = std::to_string(1 + pick.below(3));
        maybe("version", major + "." + std::to_string(pick.below(10)), 50);
        // Built from the index rather than picked, so it differs for each work: index 12 gives
        // "10.5281/zenodo.100012".
        maybe("DOI", "10.5281/zenodo." + std::to_string(100000 + index), 60);
        maybe("medium", "Data set", 15);
    } else if (type == "patent") {
        maybe("number", "US " + std::to_string(1000000 + pick.below(9000000)), 90);
        maybe("authority", "U.S. Patent and Trademark Office", 40);
    } else if (type == "motion_picture" || type == "broadcast") {
        maybe_names("director", 80);
        maybe("publisher", "BBC", 60);
        maybe("medium", "Film", 20);
        if (type == "broadcast")
            maybe("container-title", "Horizon", 60);
    } else if (type == "song") {
        maybe_names("composer", 60);
        maybe("container-title", title(pick, 2), 50);
        maybe("publisher", "Decca", 50);
    } else if (type == "interview" || type == "personal_communication") {
        // A percentage of 0 rules the field out for the other type but still takes a pick. Putting
        // an if around the call would shift the sequence.
        maybe_names("interviewer", type == "interview" ? 60 : 0);
        maybe_names("recipient", type == "personal_communication" ? 50 : 0);
        maybe("medium", "Email", 20);
    } else if (type == "speech" || type == "event" || type == "performance") {
        maybe("event-title", "Annual Meeting on " + title(pick, 2), 60);
        maybe("event-place", pick.one(places), 60);
        maybe("genre", "Paper presentation", 30);
    } else if (type == "map" || type == "figure" || type == "graphic") {
        maybe("publisher", pick.one(publishers), 50);
        // Only maps can get a scale, and in the next line only graphics a photograph; the other
        // types here spend the same picks at 0%.
        maybe("scale", "1:50,000", type == "map" ? 50 : 0);
        maybe("medium", "Photograph", type == "graphic" ? 50 : 0);
    } else if (type == "legal_case" || type == "legislation" || type == "bill" || type == "regulation"
               || type == "hearing" || type == "treaty") {
        maybe("authority", "Supreme Court", 40);
        maybe("container-title", "U.S. Reports", 40);
        maybe("volume", std::to_string(100 + pick.below(400)), 40);
        maybe("page", std::to_string(1 + pick.below(900)), 40);
        maybe("number", std::to_string(1 + pick.below(200)), 30);
    } else if (type == "periodical") {
        maybe("volume", std::to_string(1 + pick.below(60)), 60);
        maybe("publisher", pick.one(publishers), 40);
    } else if (type == "manuscript") {
        maybe("archive", "British Library", 50);
        maybe("archive_location", "MS 1234", 30);
        maybe("genre", "Unpublished manuscript", 30);
    } else if (type == "article") { // a preprint
        maybe("publisher", pick.chance(50) ? "arXiv" : "bioRxiv", 70);
        auto const month = std::to_string(2000 + pick.below(400));
        maybe("number", "arXiv:" + month + "." + std::to_string(10000 + pick.below(89999)), 50);
        maybe("genre", "Preprint", 40);
        maybe("DOI", "10.48550/arXiv." + std::to_string(index), 40);
    }
    // Must follow the type branches, since it looks at what they set. Works with a DOI or URL take
    // no pick here, and the access date of a webpage is never overwritten.
    if (!item.contains("DOI") && !item.contains("URL") && pick.chance(12)) {
        item["URL"] = "https://archive.example.org/item/" + std::to_string(index);
        item["accessed"] = { { "date-parts", { { 2024, 1 + static_cast<int>(pick.below(12)), 1 + static_cast<int>(pick.below(28)) } } } };
    }
    if (pick.chance(5))
        item["language"] = pick.chance(50) ? "de" : "fr";
    return item;
}

} // namespace generated_detail

/// `works` works cited by clusters in document order: every work cited at
/// least once, a tenth of the clusters repeating an earlier work (with and
/// without a locator).
inline GeneratedDocument generated_citation_document(std::size_t works, std::uint32_t seed)
{
    using namespace generated_detail;
    // One generator serves the works and then the clusters, so a change to how works are made
    // alters the clusters too. With the same seed, a smaller document's works are the first works
    // of a larger one, but the clusters may differ.
    Pick pick(seed);
    GeneratedDocument doc;
    // The pointer to the last work is used only while work() runs. The new work is returned by
    // value before push_back can move the vector's storage, so the pointer isn't used after it
    // could dangle.
    for (std::size_t i = 0; i < works; ++i)
        doc.items.push_back(work(pick, i, doc.items.empty() ? nullptr : &doc.items.back()));

    // "page" is entered three times and so is three times as likely as any other label.
    static char const* const labels[] = { "page", "page", "page", "chapter", "section", "figure", "volume",
        "paragraph", "line", "note", "table", "book", "part", "verse", "column", "folio", "issue", "opus",
        "sub-verbo", "number", "appendix", "act", "equation", "rule", "scene", "supplement", "title-locator",
        "timestamp", "canon", "elocation", "article-locator", "version" };
    // Makes one cite of the work at this index, which must already exist in items. Locator, prefix
    // and suffix are picked anew at each call, so repeated cites of one work can differ in them.
    auto cite = [&](std::size_t work_index) {
        nlohmann::json out = { { "id", doc.items[work_index]["id"] } };
        // Label and locator are set together or not at all.
        if (pick.chance(30)) {
            std::string const label = pick.one(labels);
            out["label"] = label;
            auto const at = 1 + pick.below(300);
            // The starting number is drawn once and used for both ends: 120 gives either "120" or
            // "120-124".
            out["locator"] = pick.chance(20) ? std::to_string(at) + "-" + std::to_string(at + 4) : std::to_string(at);
        }
        if (pick.chance(4))
            out["prefix"] = "see";
        if (pick.chance(3))
            out["suffix"] = "for a review";
        return out;
    };
    // The first work not yet cited: all works below it have been cited and none from it on. The
    // loop ends when it reaches the number of works.
    std::size_t next = 0;
    int cluster_number = 0;
    while (next < works) {
        nlohmann::json cluster = { { "id", "c" + std::to_string(cluster_number) } };
        nlohmann::json cites = nlohmann::json::array();
        // Waits until four works have been cited, so that there are four to go back to; before
        // that no pick is made. This branch leaves next where it is, so repeats are extra clusters
        // and no work is skipped.
        if (next > 3 && pick.chance(10)) {
            // Cites a work of a few clusters back again (repeat and ibid
            // positions), sometimes twice in a row.
            auto const earlier = next - 1 - pick.below(std::min<std::size_t>(next, 4));
            cites.push_back(cite(earlier));
        } else {
            // One to three new works, cut to what is left so that the last cluster doesn't run
            // past the end. The loop condition leaves at least one, so the cluster is not empty.
            std::size_t const count = std::min<std::size_t>(works - next, 1 + pick.below(3));
            for (std::size_t k = 0; k < count; ++k)
                cites.push_back(cite(next++));
        }
        cluster["items"] = cites;
        // Each cluster has a note of its own, counted from 1 while the ids count from 0: cluster
        // "c0" is in note 1.
        cluster["noteNumber"] = cluster_number + 1;
        doc.clusters.push_back(std::move(cluster));
        ++cluster_number;
    }
    return doc;
}

} // namespace quorval::test
