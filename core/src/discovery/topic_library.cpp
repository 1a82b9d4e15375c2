#include "discovery/topic_library.h"

#include "base/unique_fd.h"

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

/// The part of `folder` after `root` and "/", when `folder` spells a path
/// inside `root` plainly: no empty, "." or ".." segment (trailing "/"
/// aside). Nothing otherwise, and the lexical comparison decides.
std::optional<std::string_view> topic_plain_relative(std::string_view folder, std::string_view root)
{
    if (root.empty() || folder.size() <= root.size() + 1 || !folder.starts_with(root) || folder[root.size()] != '/')
        return std::nullopt;
    auto rest = folder.substr(root.size() + 1);
    while (rest.ends_with('/'))
        rest.remove_suffix(1);
    if (rest.empty())
        return std::nullopt;
    for (std::size_t start = 0; start <= rest.size();) {
        auto const end = std::min(rest.find('/', start), rest.size());
        auto const segment = rest.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return std::nullopt;
        start = end + 1;
    }
    return rest;
}

/// Opens record files below the universe root without leaving it: the
/// kernel resolves each path beneath the root's descriptor and refuses a
/// step out, by ".." or by a link, so what is checked is what is opened.
/// Where the kernel has no such open (or a link leaves by an absolute path
/// that may land inside again), the path is resolved first and checked.
class ConfinedRecordOpener {
public:
    explicit ConfinedRecordOpener(fs::path const& root)
        : m_root(root.lexically_normal())
        , m_root_text(m_root.native())
        , m_root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
        while (m_root_text.size() > 1 && m_root_text.ends_with('/'))
            m_root_text.pop_back();
    }

    /// Finds the record file of `folder_path` and takes its status (`info`)
    /// without opening it for reading; false when the folder is outside the
    /// root or no regular file is there. The file is remembered for read().
    bool probe(std::string const& folder_path, struct stat& info)
    {
        if (!m_root_fd.valid() || !relative_record(folder_path))
            return false;
        return status_of(open_record(O_PATH), info).valid();
    }

    /// The file probe() found, open for reading, with its status now.
    files::UniqueFd read_open(struct stat& info)
    {
        // Non-blocking, so that a named pipe swapped in cannot hold the call.
        return status_of(open_record(O_RDONLY | O_NOCTTY | O_NONBLOCK), info);
    }

private:
    static files::UniqueFd status_of(files::UniqueFd fd, struct stat& info)
    {
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return {};
        return fd;
    }

    /// Sets m_relative to the record's path below the root.
    bool relative_record(std::string const& folder_path)
    {
        if (auto const plain = topic_plain_relative(folder_path, m_root_text)) {
            m_relative.assign(*plain);
        } else {
            auto relative = topic_folder_inside(fs::path(folder_path), m_root);
            if (!relative) {
                // The index may spell the root otherwise (through a link to it).
                std::error_code error;
                auto const resolved = fs::weakly_canonical(fs::path(folder_path), error);
                if (error || !canonical_root())
                    return false;
                relative = topic_folder_inside(resolved, *m_canonical_root);
                if (!relative)
                    return false;
            }
            m_relative = relative->native();
            while (m_relative.ends_with('/'))
                m_relative.pop_back();
        }
        m_relative += '/';
        m_relative += kSidecarRecordFile;
        return true;
    }

    files::UniqueFd open_record(int flags)
    {
        if (m_beneath_works) {
            auto fd = open_beneath(flags);
            if (fd.valid())
                return fd;
            if (m_beneath_works && errno != EXDEV)
                return fd;
        }
        return open_resolved(flags);
    }

    files::UniqueFd open_beneath(int flags)
    {
        open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            auto const fd = ::syscall(SYS_openat2, m_root_fd.get(), m_relative.c_str(), &how, sizeof how);
            if (fd >= 0)
                return files::UniqueFd(static_cast<int>(fd));
            if (errno == EINTR)
                continue;
            if (errno == ENOSYS || errno == EPERM)
                m_beneath_works = false;
            return {};
        }
    }

    files::UniqueFd open_resolved(int flags)
    {
        if (!canonical_root())
            return {};
        std::error_code error;
        auto const resolved = fs::canonical(*m_canonical_root / m_relative, error);
        if (error || !topic_folder_inside(resolved, *m_canonical_root))
            return {};
        return files::UniqueFd(::open(resolved.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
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
    std::string m_root_text;
    files::UniqueFd m_root_fd;
    std::optional<fs::path> m_canonical_root;
    std::string m_relative;
    bool m_beneath_works = true;
};

/// Reads the whole open file into `text`, which keeps its storage from one
/// file to the next; `size` is what its status said.
bool topic_read_whole(files::UniqueFd const& fd, std::uint64_t size, std::string& text)
{
    text.resize(static_cast<std::size_t>(std::max<std::uint64_t>(size, 4096)) + 1);
    std::size_t total = 0;
    for (;;) {
        if (total == text.size())
            text.resize(text.size() * 2);
        auto const got = ::read(fd.get(), text.data() + total, text.size() - total);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    text.resize(total);
    return true;
}

SidecarStamp topic_stamp(struct stat const& info)
{
    return { static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec),
        static_cast<std::uint64_t>(info.st_size) };
}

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
    std::string text;
    for (auto const& row : rows) {
        struct stat info {};
        if (!opener.probe(row.folder_path, info))
            continue;
        path.assign(row.folder_path);
        if (!path.ends_with('/'))
            path += '/';
        path += kSidecarRecordFile;
        auto topics = cache.find(path, topic_stamp(info));
        if (!topics) {
            // The stamp is the one of the file read: a rewrite that comes
            // after it changes the stamp, and the file is read again.
            auto const fd = opener.read_open(info);
            if (!fd.valid() || !topic_read_whole(fd, static_cast<std::uint64_t>(info.st_size), text))
                continue;
            topics = std::make_shared<PaperTopics const>(sidecar_paper_topics(text));
            cache.store(path, topic_stamp(info), topics);
        }
        if (!topics->topics.empty())
            aggregation.add_paper(row.id, *topics);
    }
    return std::move(aggregation).finish(rows.size());
}

} // namespace quorval::discovery
