// The OpenAlex topics of a library: for every topic its place in OpenAlex's
// hierarchy, the papers that carry it and for how many it is the primary
// one, most common first. The topics come from each paper's stored OpenAlex
// record; what was read from a record is kept in a cache by the record's
// path and reused while the file's last-write time and size stay the same,
// so a call over an unchanged library looks at each file's metadata only.
//
// Reading blocks on the files: run it on the blocking pool.
#pragma once

#include "base/json_record_fields.h"
#include "discovery/topic_sidecar.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorval::discovery {

/// One paper as the index lists it.
struct PaperFolderRow {
    std::string id;
    std::string folder_path;
};

struct LibraryTopic {
    std::string id;
    std::string name;
    std::optional<std::string> subfield;
    std::optional<std::string> field;
    std::optional<std::string> domain;
    /// In the order the papers were visited.
    std::vector<std::string> paper_ids;
    std::uint32_t primary_count = 0;

    friend bool operator==(LibraryTopic const&, LibraryTopic const&) = default;
};

struct LibraryTopicsResult {
    std::vector<LibraryTopic> topics;
    std::uint32_t papers_with_topics = 0;
    std::uint32_t paper_count = 0;

    friend bool operator==(LibraryTopicsResult const&, LibraryTopicsResult const&) = default;
};

/// A file's last-write time and size, which say whether a kept reading of it
/// still holds.
struct SidecarStamp {
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::uint64_t size = 0;

    friend bool operator==(SidecarStamp const&, SidecarStamp const&) = default;
};

/// The topics read from each record file, by the file's full path, never
/// pruned. Its lock is held for one lookup or one store, never while a file
/// is read. Safe from several threads.
class SidecarTopicsCache {
public:
    using Topics = std::shared_ptr<PaperTopics const>;

    /// The topics kept for `path` when they were read from a file with the
    /// same stamp; nothing otherwise.
    [[nodiscard]] Topics find(std::string const& path, SidecarStamp const& stamp) const;
    /// Keeps `topics` for `path`, replacing what was kept.
    void store(std::string path, SidecarStamp const& stamp, Topics topics);
    [[nodiscard]] std::size_t size() const;

private:
    struct Entry {
        SidecarStamp stamp;
        Topics topics;
    };

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

/// The topics of the papers of `rows` under the universe `root`. A paper
/// whose folder does not lie inside `root` (after its links are followed)
/// counts as one without a record; a missing or unreadable record, or one
/// that does not read as a work's topics, leaves the paper without topics.
/// Every row counts in `paper_count`. Topics are sorted by their number of
/// papers, then of primary papers (both larger first), then by name in byte
/// order.
[[nodiscard]] LibraryTopicsResult collect_library_topics(std::span<PaperFolderRow const> rows,
    std::filesystem::path const& root, SidecarTopicsCache& cache);

} // namespace quorval::discovery

namespace quorval::json {

/// Absent names are written as null.
template <>
struct Record<discovery::LibraryTopic> {
    using S = discovery::LibraryTopic;
    static constexpr auto description = describe<S>("LibraryTopic", ArrayForm::Refused, field("id", &S::id),
        field("name", &S::name), field("subfield", &S::subfield), field("field", &S::field),
        field("domain", &S::domain), field("paperIds", &S::paper_ids), field("primaryCount", &S::primary_count));
};

template <>
struct Record<discovery::LibraryTopicsResult> {
    using S = discovery::LibraryTopicsResult;
    static constexpr auto description = describe<S>("LibraryTopicsResult", ArrayForm::Refused,
        field("topics", &S::topics), field("papersWithTopics", &S::papers_with_topics),
        field("paperCount", &S::paper_count));
};

} // namespace quorval::json
