#include "discovery/topic_library.h"

#include "base/read_file.h"
#include "base/unique_fd.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace quorval::discovery {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSidecarRecordFile = "openalex.json";

/// `folder` relative to `root` when it lies strictly inside it, compared
/// lexically; nothing otherwise (also for a relative folder under an
/// absolute root).
std::optional<fs::path> topic_folder_inside(fs::path const& folder, fs::path const& root)
{
    auto relative = folder.lexically_normal().lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..")
        return std::nullopt;
    return relative;
}

/// Opens record files below the universe root without leaving it: the
/// kernel resolves each path beneath the root's descriptor and refuses a
/// step out, by ".." or by a link, so what is checked is what is read. Where
/// the kernel has no such open, the path is resolved first and the file
/// opened without following a last link.
class ConfinedRecordOpener {
public:
    explicit ConfinedRecordOpener(fs::path const& root)
        : m_root(root.lexically_normal())
        , m_root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
    }

    /// The record file of `folder_path`, open for reading, with its status;
    /// an invalid descriptor when the folder is outside the root, or no
    /// regular file can be opened there.
    files::UniqueFd open(std::string const& folder_path, struct stat& info)
    {
        if (!m_root_fd.valid())
            return {};
        fs::path const folder(folder_path);
        auto relative = topic_folder_inside(folder, m_root);
        if (!relative) {
            // The index may spell the root otherwise (through a link to it).
            std::error_code error;
            auto const resolved = fs::weakly_canonical(folder, error);
            if (error || !canonical_root())
                return {};
            relative = topic_folder_inside(resolved, *m_canonical_root);
            if (!relative)
                return {};
        }
        auto const file = *relative / kSidecarRecordFile;
        auto fd = open_record(file);
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return {};
        return fd;
    }

private:
    files::UniqueFd open_record(fs::path const& file)
    {
        if (m_beneath_works) {
            auto fd = open_beneath(file);
            if (fd.valid())
                return fd;
            // EXDEV: the walk left the root, perhaps only by an absolute
            // link that lands inside it again.
            if (m_beneath_works && errno != EXDEV)
                return fd;
        }
        return open_resolved(file);
    }

    files::UniqueFd open_beneath(fs::path const& file)
    {
        open_how how {};
        // Non-blocking, so that a named pipe in a record's place cannot hold the call.
        how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            auto const fd = ::syscall(SYS_openat2, m_root_fd.get(), file.c_str(), &how, sizeof how);
            if (fd >= 0)
                return files::UniqueFd(static_cast<int>(fd));
            if (errno == EINTR)
                continue;
            if (errno == ENOSYS || errno == EPERM)
                m_beneath_works = false;
            return {};
        }
    }

    files::UniqueFd open_resolved(fs::path const& file)
    {
        if (!canonical_root())
            return {};
        std::error_code error;
        auto const resolved = fs::canonical(*m_canonical_root / file, error);
        if (error || !topic_folder_inside(resolved, *m_canonical_root))
            return {};
        return files::UniqueFd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    }

    std::optional<fs::path> const& canonical_root()
    {
        if (!m_canonical_root) {
            std::error_code error;
            auto resolved = fs::canonical(m_root, error);
            if (!error)
                m_canonical_root = std::move(resolved);
        }
        return m_canonical_root;
    }

    fs::path m_root;
    files::UniqueFd m_root_fd;
    std::optional<fs::path> m_canonical_root;
    bool m_beneath_works = true;
};

/// Gathers the topics paper by paper; the index of a topic in `m_topics` by
/// its id.
class TopicAggregation {
public:
    void add_paper(std::string const& paper_id, PaperTopics const& paper)
    {
        ++m_papers_with_topics;
        for (auto const& topic : paper.topics) {
            auto [it, inserted] = m_index.try_emplace(topic.id, m_topics.size());
            if (inserted)
                m_topics.push_back(LibraryTopic { topic.id, topic.name, topic.subfield, topic.field, topic.domain, {}, 0 });
            auto& entry = m_topics[it->second];
            entry.paper_ids.push_back(paper_id);
            if (paper.primary_id && *paper.primary_id == topic.id)
                ++entry.primary_count;
        }
    }

    LibraryTopicsResult finish(std::size_t paper_count) &&
    {
        std::ranges::stable_sort(m_topics, [](LibraryTopic const& a, LibraryTopic const& b) {
            if (a.paper_ids.size() != b.paper_ids.size())
                return a.paper_ids.size() > b.paper_ids.size();
            if (a.primary_count != b.primary_count)
                return a.primary_count > b.primary_count;
            return a.name < b.name;
        });
        return LibraryTopicsResult { std::move(m_topics), m_papers_with_topics,
            static_cast<std::uint32_t>(std::min<std::size_t>(paper_count, UINT32_MAX)) };
    }

private:
    std::vector<LibraryTopic> m_topics;
    std::unordered_map<std::string, std::size_t> m_index;
    std::uint32_t m_papers_with_topics = 0;
};

Json topic_library_optional(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

} // namespace

SidecarTopicsCache::Topics SidecarTopicsCache::find(std::string const& path, SidecarStamp const& stamp) const
{
    std::lock_guard lock(m_mutex);
    auto const it = m_entries.find(path);
    if (it == m_entries.end() || it->second.stamp != stamp)
        return nullptr;
    return it->second.topics;
}

void SidecarTopicsCache::store(std::string path, SidecarStamp const& stamp, Topics topics)
{
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(std::move(path), Entry { stamp, std::move(topics) });
}

std::size_t SidecarTopicsCache::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

LibraryTopicsResult collect_library_topics(std::span<PaperFolderRow const> rows, fs::path const& root,
    SidecarTopicsCache& cache)
{
    ConfinedRecordOpener opener(root);
    TopicAggregation aggregation;
    std::string path;
    for (auto const& row : rows) {
        struct stat info {};
        auto const fd = opener.open(row.folder_path, info);
        if (!fd.valid())
            continue;
        SidecarStamp const stamp { static_cast<std::int64_t>(info.st_mtim.tv_sec),
            static_cast<std::int64_t>(info.st_mtim.tv_nsec), static_cast<std::uint64_t>(info.st_size) };
        path = (fs::path(row.folder_path) / kSidecarRecordFile).native();
        auto topics = cache.find(path, stamp);
        if (!topics) {
            // The stamp is the one taken before the read: a file rewritten
            // meanwhile is read again next time.
            auto const text = files::read_all(fd.get());
            if (!text)
                continue;
            topics = std::make_shared<PaperTopics const>(sidecar_paper_topics(*text));
            cache.store(path, stamp, topics);
        }
        if (!topics->topics.empty())
            aggregation.add_paper(row.id, *topics);
    }
    return std::move(aggregation).finish(rows.size());
}

Json library_topics_to_json(LibraryTopicsResult const& result)
{
    Json topics = Json::array();
    for (auto const& topic : result.topics) {
        Json object = Json::object();
        object["id"] = topic.id;
        object["name"] = topic.name;
        object["subfield"] = topic_library_optional(topic.subfield);
        object["field"] = topic_library_optional(topic.field);
        object["domain"] = topic_library_optional(topic.domain);
        object["paperIds"] = topic.paper_ids;
        object["primaryCount"] = topic.primary_count;
        topics.push_back(std::move(object));
    }
    Json out = Json::object();
    out["topics"] = std::move(topics);
    out["papersWithTopics"] = result.papers_with_topics;
    out["paperCount"] = result.paper_count;
    return out;
}

} // namespace quorval::discovery
