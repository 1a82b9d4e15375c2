// Which whole-index work runs on which universe, process-wide: reconciles,
// reprocess batches and resets of the index. A reset empties the index under
// everyone's feet, so it may only start when nothing else of these runs on
// that universe, and nothing else may start while it runs. The table is the
// one place that decides this, under one lock, so a check and the start it
// allows cannot be split by another caller.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <string>

namespace quorval::pipeline {

enum class IndexWork { Reconcile, ReprocessBatch, Reset };

/// Holds one registered piece of work; dropping it ends the registration.
class IndexWorkGuard {
public:
    IndexWorkGuard(IndexWorkGuard&& other) noexcept;
    IndexWorkGuard& operator=(IndexWorkGuard&& other) noexcept;
    IndexWorkGuard(IndexWorkGuard const&) = delete;
    IndexWorkGuard& operator=(IndexWorkGuard const&) = delete;
    ~IndexWorkGuard();

private:
    friend Result<IndexWorkGuard> begin_index_work(std::filesystem::path const& root, IndexWork work);
    IndexWorkGuard(std::string key, IndexWork work);
    void release();

    std::string m_key; ///< Empty once released or moved from.
    IndexWork m_work = IndexWork::Reconcile;
};

/// Registers `work` on the universe at `root` (roots naming the same folder
/// through a trailing separator, "." segments or repeated separators count as
/// one). A reset is refused while any work runs there; a reconcile or batch
/// is refused while a reset runs. The refusals are sentences for the user.
[[nodiscard]] Result<IndexWorkGuard> begin_index_work(std::filesystem::path const& root, IndexWork work);

/// Whether two roots name the same universe in the table's sense.
[[nodiscard]] bool same_universe_root(std::filesystem::path const& a, std::filesystem::path const& b);

/// Whether a reprocess batch is registered on the universe at `root`.
[[nodiscard]] bool reprocess_batch_active(std::filesystem::path const& root);

} // namespace quorval::pipeline
