/*
 * Keeps running counts of whole-index work per universe root and decides under one mutex whether
 * new work may start. A successful start raises a count and returns a guard holding the root's
 * key; destroying or overwriting that guard lowers the count again. Roots are compared by a
 * normalised text key, without touching the file system.
 */
#include "pipeline/index_activity.h"

#include <utility>

namespace quorval::pipeline {

namespace {

// The root's components without empty and "." segments, joined with "/".
std::string root_key(std::filesystem::path const& root)
{
    // "/data/./lib/" becomes "//data/lib", while the relative "data/lib" becomes "/data/lib", so
    // the two stay distinct.
    std::string key;
    for (auto const& component : root) {
        auto const& text = component.native();
        if (text.empty() || text == ".")
            continue;
        if (text != "/")
            key += '/';
        key += text;
    }
    // The key must never be empty, because an empty key marks a guard that holds nothing.
    return key.empty() ? std::string("/") : key;
}

int& counter(auto& counts, IndexWork work)
{
    switch (work) {
    case IndexWork::Reconcile:
        return counts.reconciles;
    case IndexWork::ReprocessBatch:
        return counts.batches;
    case IndexWork::Reset:
        return counts.resets;
    }
    std::unreachable();
}

} // namespace

// Counts nothing itself: begin_index_work has already raised the count that this guard will lower.
IndexWorkGuard::IndexWorkGuard(IndexActivity& activity, std::string key, IndexWork work)
    : m_activity(&activity)
    , m_key(std::move(key))
    , m_work(work)
{
}

// The source's key is emptied explicitly, as a moved-from string has no guaranteed content and a
// leftover key would lower the count twice.
IndexWorkGuard::IndexWorkGuard(IndexWorkGuard&& other) noexcept
    : m_activity(other.m_activity)
    , m_key(std::exchange(other.m_key, std::string()))
    , m_work(other.m_work)
{
}

IndexWorkGuard& IndexWorkGuard::operator=(IndexWorkGuard&& other) noexcept
{
    if (this != &other) {
        release();
        m_activity = other.m_activity;
        m_key = std::exchange(other.m_key, std::string());
        m_work = other.m_work;
    }
    return *this;
}

IndexWorkGuard::~IndexWorkGuard()
{
    release();
}

void IndexWorkGuard::release()
{
    // This test must stay ahead of the lock. begin_index_work moves a temporary guard into its
    // result while holding the mutex, and that temporary's destructor comes through here; locking
    // again would deadlock.
    if (m_key.empty())
        return;
    auto& activity = *m_activity;
    std::lock_guard lock(activity.m_mutex);
    if (auto found = activity.m_roots.find(m_key); found != activity.m_roots.end()) {
        --counter(found->second, m_work);
        // Idle roots are dropped, so the table holds only universes with work running.
        if (found->second.idle())
            activity.m_roots.erase(found);
    }
    m_key.clear();
}

Result<IndexWorkGuard> begin_index_work(IndexActivity& activity, std::filesystem::path const& root, IndexWork work)
{
    auto key = root_key(root);
    std::lock_guard lock(activity.m_mutex);
    // An unknown root is inserted with zero counts, which is idle, so its first work of any kind
    // is accepted.
    auto& counts = activity.m_roots[key];
    if (work == IndexWork::Reset && !counts.idle()) {
        auto const busy = counts.resets > 0 ? "another rebuild of it" : "a reconcile or a reprocess of it";
        return std::unexpected("The index of \"" + root.string() + "\" cannot be rebuilt from scratch while "
            + busy + " is running. Try again when that has finished.");
    }
    if (work != IndexWork::Reset && counts.resets > 0) {
        if (counts.idle())
            activity.m_roots.erase(key);
        return std::unexpected("The index of \"" + root.string()
            + "\" is being rebuilt from scratch. Try again when the rebuild has finished.");
    }
    // Reconciles and batches may overlap: with one of each running, a reset is refused until both
    // guards are gone.
    ++counter(counts, work);
    return IndexWorkGuard(activity, std::move(key), work);
}

bool same_universe_root(std::filesystem::path const& a, std::filesystem::path const& b)
{
    return root_key(a) == root_key(b);
}

bool reprocess_batch_active(IndexActivity& activity, std::filesystem::path const& root)
{
    auto const key = root_key(root);
    // The answer holds only for the moment of the check, as the lock ends with the call.
    std::lock_guard lock(activity.m_mutex);
    auto found = activity.m_roots.find(key);
    return found != activity.m_roots.end() && found->second.batches > 0;
}

} // namespace quorval::pipeline
