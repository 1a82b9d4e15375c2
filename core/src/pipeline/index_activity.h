// Which whole-index work runs on which universe: reconciles, reprocess
// batches and resets of the index. A reset empties the index under everyone's
// feet, so it may only start when nothing else of these runs on that
// universe, and nothing else may start while it runs. One table, held by the
// application's services and handed to every such run, decides this under
// one lock, so a check and the start it allows cannot be split by another
// caller.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quorval::pipeline {

enum class IndexWork { Reconcile, ReprocessBatch, Reset };

class IndexWorkGuard;

/// The table of work per universe. It must outlive every guard it hands out.
class IndexActivity {
public:
    IndexActivity() = default;
    IndexActivity(IndexActivity const&) = delete;
    IndexActivity& operator=(IndexActivity const&) = delete;

private:
    friend class IndexWorkGuard;
    friend Result<IndexWorkGuard> begin_index_work(IndexActivity& activity, std::filesystem::path const& root,
        IndexWork work);
    friend bool reprocess_batch_active(IndexActivity& activity, std::filesystem::path const& root);

    struct Counts {
        int reconciles = 0;
        int batches = 0;
        int resets = 0;

        [[nodiscard]] bool idle() const { return reconciles == 0 && batches == 0 && resets == 0; }
    };

    std::mutex m_mutex;
    std::map<std::string, Counts, std::less<>> m_roots;
};

/// Holds one registered piece of work; dropping it ends the registration.
class IndexWorkGuard {
public:
    IndexWorkGuard(IndexWorkGuard&& other) noexcept;
    IndexWorkGuard& operator=(IndexWorkGuard&& other) noexcept;
    IndexWorkGuard(IndexWorkGuard const&) = delete;
    IndexWorkGuard& operator=(IndexWorkGuard const&) = delete;
    ~IndexWorkGuard();

private:
    friend Result<IndexWorkGuard> begin_index_work(IndexActivity& activity, std::filesystem::path const& root,
        IndexWork work);
    IndexWorkGuard(IndexActivity& activity, std::string key, IndexWork work);
    void release();

    IndexActivity* m_activity = nullptr;
    std::string m_key; ///< Empty once released or moved from.
    IndexWork m_work = IndexWork::Reconcile;
};

/// Registers `work` in `activity` on the universe at `root` (roots naming the same folder
/// through a trailing separator, "." segments or repeated separators count as
/// one). A reset is refused while any work runs there; a reconcile or batch
/// is refused while a reset runs. The refusals are sentences for the user.
[[nodiscard]] Result<IndexWorkGuard> begin_index_work(IndexActivity& activity, std::filesystem::path const& root,
    IndexWork work);

/// Whether two roots name the same universe in the table's sense.
[[nodiscard]] bool same_universe_root(std::filesystem::path const& a, std::filesystem::path const& b);

/// Whether a reprocess batch is registered in `activity` on the universe at `root`.
[[nodiscard]] bool reprocess_batch_active(IndexActivity& activity, std::filesystem::path const& root);

} // namespace quorval::pipeline
