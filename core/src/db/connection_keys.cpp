/*
 * Matches cited works to library papers, by identifier key first and by normalised title second.
 * build_library_canon_map fills a LibraryCanonMap paper by paper; build_paper_connections then
 * walks one paper's references, gives each a key, resolves it against the map and returns the rows
 * to store. The map's indexes are filled first come, first served, so the order of the papers
 * decides which one holds a contested key or title. Lookups return copies of the ids and leave the
 * map unchanged.
 */
#include "db/connection_keys.h"

#include <algorithm>
#include <set>
#include <utility>

namespace quorval::db {

namespace {

std::optional<std::string> find_in(LibraryCanonMap::Index const& index, std::string_view key)
{
    if (auto const it = index.find(key); it != index.end()) {
        return it->second;
    }
    return std::nullopt;
}

} // namespace

void LibraryCanonMap::add_canon(std::string key, std::string const& paper_id)
{
    // A key that is already held stays with its first paper. After the move the text is read from
    // it->first, since key may be empty by then.
    auto const [it, inserted] = m_by_canon.try_emplace(std::move(key), paper_id);
    if (inserted) {
        // A paper's later keys do not replace its first one. If its arXiv key was already taken by
        // another paper, its DOI key becomes the first stored here; if all its keys were taken,
        // canon_for_paper gives nothing.
        m_first_canon_by_paper.try_emplace(paper_id, it->first);
    }
}

void LibraryCanonMap::add_title(std::string_view title, std::string const& paper_id)
{
    std::string normalized = normalize_title_words(title);
    if (is_usable_title_key(normalized)) {
        m_by_title.try_emplace(std::move(normalized), paper_id);
    }
}

std::optional<std::string> LibraryCanonMap::paper_for_canon(std::string_view key) const
{
    return find_in(m_by_canon, key);
}

std::optional<std::string> LibraryCanonMap::paper_for_title(std::string_view title) const
{
    std::string const normalized = normalize_title_words(title);
    if (!is_usable_title_key(normalized)) {
        return std::nullopt;
    }
    return find_in(m_by_title, normalized);
}

std::optional<std::string> LibraryCanonMap::canon_for_paper(std::string_view paper_id) const
{
    return find_in(m_first_canon_by_paper, paper_id);
}

LibraryCanonMap build_library_canon_map(std::span<LibraryPaperKeys const> papers)
{
    LibraryCanonMap map;
    for (auto const& paper : papers) {
        if (paper.arxiv_id) {
            if (auto key = canonical_arxiv_key(*paper.arxiv_id)) {
                map.add_canon(std::move(*key), paper.id);
            }
        }
        if (paper.doi) {
            if (auto key = canonical_doi_key(*paper.doi)) {
                map.add_canon(std::move(*key), paper.id);
            }
        }
        // A folder named after an old-style id ("hep-th_9901001") is found by
        // its arXiv key even when the arxiv_id column is empty. Any other id
        // yields a key too, through the fallback to the whole text; it is
        // met only by a reference that names the paper by its folder id.
        std::string id_as_arxiv = paper.id;
        std::replace(id_as_arxiv.begin(), id_as_arxiv.end(), '_', '/');
        if (auto key = canonical_arxiv_key(id_as_arxiv)) {
            map.add_canon(std::move(*key), paper.id);
        }
        if (paper.title) {
            map.add_title(*paper.title, paper.id);
        }
    }
    return map;
}

std::optional<std::string> resolve_library_paper(
    LibraryCanonMap const& map, std::string_view key, std::optional<std::string_view> title)
{
    if (auto paper = map.paper_for_canon(key)) {
        return paper;
    }
    if (title) {
        return map.paper_for_title(*title);
    }
    return std::nullopt;
}

std::vector<ConnectionRow> build_paper_connections(std::string_view citing_paper_id,
    std::span<RefRow const> references, LibraryCanonMap const& map, std::string_view source)
{
    std::vector<ConnectionRow> rows;
    std::set<std::string, std::less<>> used_keys;
    for (auto const& reference : references) {
        auto key = canonical_reference_key(reference);
        if (!key && reference.title) {
            // A reference without an identifier is named after the library
            // paper its title matches, so that it meets that paper's other
            // citations under one key.
            if (auto const paper = map.paper_for_title(*reference.title)) {
                if (auto canon = map.canon_for_paper(*paper)) {
                    auto const kind = canon->starts_with("arxiv:") ? ReferenceKind::Arxiv : ReferenceKind::Doi;
                    key = ReferenceKey { std::move(*canon), kind };
                }
            }
        }
        // Keys are compared, not papers: two references to one library paper, one by arXiv id and
        // one by DOI, make two rows with the same dst_paper_id. A title match whose paper holds no
        // key of its own is dropped here too.
        if (!key || !used_keys.insert(key->canon).second) {
            continue;
        }
        auto const title = reference.title ? std::optional<std::string_view>(*reference.title) : std::nullopt;
        // A reference with an identifier unknown to the library can still reach a paper by title.
        // The row then keeps the reference's own key in dst_canon beside the matched dst_paper_id.
        auto dst_paper = resolve_library_paper(map, key->canon, title);
        // An absent dst_paper never equals the citing id, so works outside the library pass this
        // test and get a row.
        if (dst_paper == citing_paper_id) {
            continue;
        }
        rows.push_back(ConnectionRow {
            .src_paper_id = std::string(citing_paper_id),
            .dst_canon = std::move(key->canon),
            .dst_paper_id = std::move(dst_paper),
            .source = std::string(source),
            .dst_kind = std::string(reference_kind_name(key->kind)),
            .dst_label = reference.title,
            .dst_year = reference.year,
        });
    }
    return rows;
}

} // namespace quorval::db
