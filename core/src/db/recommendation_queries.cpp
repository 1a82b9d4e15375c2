#include "db/recommendation_queries.h"

#include "db/index_db.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

namespace quorval::db {

namespace {

// "<head>?,?,...?<tail>" with one placeholder per id of the chunk. The same
// text for every full chunk, so the connection's statement cache compiles it
// once per call.
std::string seed_list_statement(std::string_view head, std::size_t placeholders, std::string_view tail)
{
    std::string sql;
    sql.reserve(head.size() + placeholders * 2 + tail.size());
    sql.append(head);
    for (std::size_t i = 0; i < placeholders; ++i) {
        if (i > 0)
            sql.push_back(',');
        sql.push_back('?');
    }
    sql.append(tail);
    return sql;
}

// Runs `read_row` on every row of the statement made for each chunk of
// `ids`, in chunk order; the first failure ends it.
template <class ReadRow>
IndexResult<void> for_each_seed_chunk_row(Connection& connection, std::span<std::string const> ids,
    std::string_view head, std::string_view tail, ReadRow&& read_row)
{
    for (std::size_t start = 0; start < ids.size(); start += kSeedIdsPerStatement) {
        auto const chunk = ids.subspan(start, std::min(kSeedIdsPerStatement, ids.size() - start));
        auto statement = QV_TRY(connection.prepare(seed_list_statement(head, chunk.size(), tail)));
        for (std::size_t i = 0; i < chunk.size(); ++i)
            QV_TRY(statement.bind_text(static_cast<int>(i + 1), chunk[i]));
        while (QV_TRY(statement.step()))
            QV_TRY(read_row(statement));
    }
    return {};
}

std::optional<std::int32_t> thirty_two_bit_year(std::optional<std::int64_t> year)
{
    if (!year || *year < std::numeric_limits<std::int32_t>::min() || *year > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*year);
}

} // namespace

void RecommendationCandidate::add_citing_paper(std::string_view paper_id)
{
    // Rows and pages arrive grouped by seed, so the last id added is the
    // usual repeat.
    if (!citing_paper_ids.empty() && citing_paper_ids.back() == paper_id)
        return;
    if (std::find(citing_paper_ids.begin(), citing_paper_ids.end(), paper_id) != citing_paper_ids.end())
        return;
    citing_paper_ids.emplace_back(paper_id);
}

IndexResult<std::vector<SeedFolder>> select_seed_folders(Connection& connection, std::span<std::string const> ids)
{
    std::vector<SeedFolder> folders;
    QV_TRY(for_each_seed_chunk_row(connection, ids, "SELECT id, folder_path FROM papers WHERE id IN (", ")",
        [&](Statement& row) -> IndexResult<void> {
            auto id = QV_TRY(row.text_at(0));
            auto const folder = QV_TRY(row.text_view_at(1));
            folders.push_back({ std::move(id), std::filesystem::path(folder) });
            return {};
        }));
    return folders;
}

Result<std::vector<SeedFolder>> load_seed_folders(std::filesystem::path const& root, std::span<std::string const> ids)
{
    auto index = open_index_db(root);
    if (!index)
        return std::unexpected(index.error().text());
    auto folders = (*index)->call([ids](Connection& connection) { return select_seed_folders(connection, ids); });
    if (!folders)
        return std::unexpected(folders.error().text());
    return std::move(*folders);
}

IndexResult<std::vector<RecommendationCandidate>> load_cocitation_candidates(Connection& connection,
    std::span<std::string const> seed_ids)
{
    // A deque keeps every candidate where it is, so the map can key by a
    // view of the candidate's own canonical id.
    std::deque<RecommendationCandidate> gathered;
    std::unordered_map<std::string_view, RecommendationCandidate*> by_canon;
    // The unary plus keeps the planner off the index on dst_paper_id: for
    // "IS NULL" it would walk every row that cites an outside work, in a
    // whole library, and filter those by seed, where the primary key's
    // src_paper_id prefix reads the seeds' own rows only.
    QV_TRY(for_each_seed_chunk_row(connection, seed_ids,
        "SELECT dst_canon, dst_kind, dst_label, dst_year, src_paper_id FROM connections WHERE src_paper_id IN (",
        ") AND +dst_paper_id IS NULL", [&](Statement& row) -> IndexResult<void> {
            auto const canon = QV_TRY(row.text_view_at(0));
            auto const kind = QV_TRY(row.text_view_at(1));
            auto label = QV_TRY(row.optional_text_at(2));
            auto const year = thirty_two_bit_year(QV_TRY(row.optional_int64_at(3)));
            auto const citing = QV_TRY(row.text_view_at(4));
            auto found = by_canon.find(canon);
            RecommendationCandidate* candidate = nullptr;
            if (found == by_canon.end()) {
                candidate = &gathered.emplace_back();
                candidate->canonical_id = canon;
                candidate->kind = kind;
                candidate->label = std::move(label);
                candidate->year = year;
                by_canon.emplace(candidate->canonical_id, candidate);
            } else {
                candidate = found->second;
                if (!candidate->label && label)
                    candidate->label = std::move(label);
                if (!candidate->year && year)
                    candidate->year = year;
            }
            candidate->add_citing_paper(citing);
            return {};
        }));
    std::vector<RecommendationCandidate> candidates;
    candidates.reserve(gathered.size());
    for (auto& candidate : gathered)
        candidates.push_back(std::move(candidate));
    return candidates;
}

} // namespace quorval::db
