#include "workspace/workspace_owner.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/runtime.h"
#include "shell/shell.h"
#include "workspace/workspace_apply.h"
#include "workspace/workspace_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

namespace quorval::workspace {

namespace {

constexpr auto kSaveDelay = std::chrono::milliseconds(250);
// A save that failed (a full disk, a read-only or unwritable folder) is tried
// again after this, twice as long after each further failure, up to the
// limit, until one succeeds or the universe closes.
constexpr std::chrono::milliseconds kFirstRetryDelay { 1000 };
constexpr std::chrono::milliseconds kRetryDelayLimit { 60'000 };
constexpr std::string_view kWorkspaceLogTarget = "orvantis_lib::workspace";

// What the owner and its writers share about the file. Saves take the mutex,
// so two saves of one root never overlap, and each carries the generation of
// the state it writes: a save of an older state never lands after a newer one.
struct SaveLine {
    std::mutex mutex;
    std::uint64_t written_generation = 0;
    /// The file's bytes as this owner last read or wrote them; none when it
    /// left no file there.
    std::optional<std::string> disk_text;
    /// Set by a change of the lists, cleared by the next successful save.
    std::atomic<bool> lists_changed { false };
    /// Set by a failed save, cleared by the next successful one.
    std::atomic<bool> failing { false };
    /// Successful saves so far, so the owner can tell a new run of failures.
    std::uint64_t saves = 0;
};

// The snapshot a delayed write will save. Cancelling drops it at once, so
// the owner is again the only holder of its state and changes it in place.
struct WriterSlot {
    std::mutex mutex;
    StateSnapshot snapshot;

    StateSnapshot take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(snapshot, nullptr);
    }
};

struct PendingWrite {
    rt::TimerHandle timer;
    std::shared_ptr<WriterSlot> slot;

    void cancel()
    {
        timer.cancel();
        (void)slot->take();
    }
};

enum class SaveOutcome { Written, Superseded, Failed };

// A failure's reason goes to `error`; a success after failures is logged, so
// the log shows when the file holds the state again.
SaveOutcome save_generation(SaveLine& line, std::string const& root, std::uint64_t generation, std::string text,
    std::string& error)
{
    std::lock_guard lock(line.mutex);
    // An equal generation writes again: a flush rewrites a file that was
    // deleted or damaged since the last save.
    if (generation < line.written_generation)
        return SaveOutcome::Superseded;
    if (auto saved = save_workspace_text(root, text); !saved.has_value()) {
        line.failing.store(true);
        error = std::move(saved).error();
        return SaveOutcome::Failed;
    }
    line.written_generation = generation;
    line.disk_text = std::move(text);
    ++line.saves;
    if (line.failing.exchange(false))
        log::info(kWorkspaceLogTarget, "workspace state saved again", { { "root", root } });
    return SaveOutcome::Written;
}

class Owner {
public:
    Owner(OwnerContext context, std::string root, std::shared_ptr<ActorQueue> queue)
        : m_context(std::move(context))
        , m_root(std::move(root))
        , m_queue(std::move(queue))
        , m_line(std::make_shared<SaveLine>())
    {
    }

    void run()
    {
        load();
        while (!m_ended) {
            auto message = m_queue->recv();
            if (!message)
                return;
            std::visit([this](auto& m) { handle(m); }, *message);
        }
    }

private:
    rt::Clock& clock() const { return m_context.runtime->clock(); }

    void load()
    {
        auto loaded = load_workspace_state(m_root, clock());
        m_state = std::make_shared<WorkspaceState>(std::move(loaded.state));
        m_read_only = loaded.read_only;
        ++m_generation;
        std::lock_guard lock(m_line->mutex);
        m_line->written_generation = m_generation;
        m_line->disk_text = std::move(loaded.text);
    }

    void emit(std::string const& label, char const* event, Json const& payload)
    {
        // A window that has gone keeps its label here; the emit just fails.
        (void)m_context.app->emit_to(label, event, payload);
    }

    void broadcast_state()
    {
        if (m_subscribers.empty())
            return;
        Json const payload = Json::array({ Json(m_root), workspace_state_json(*m_state) });
        for (auto const& label : m_subscribers)
            emit(label, "workspace:state-changed", payload);
    }

    void wake_readme()
    {
        if (m_context.wake_readme)
            m_context.wake_readme(m_root);
    }

    void cancel_pending()
    {
        if (m_pending) {
            m_pending->cancel();
            m_pending.reset();
        }
    }

    void after_successful_save()
    {
        if (m_line->lists_changed.exchange(false))
            wake_readme();
    }

    SaveOutcome save_now(std::string& error)
    {
        auto const outcome = save_generation(
            *m_line, m_root, m_generation, workspace_state_to_json(*m_state, JsonForm::Pretty), error);
        if (outcome == SaveOutcome::Written || outcome == SaveOutcome::Superseded)
            after_successful_save();
        return outcome;
    }

    // The windows hear once per run of failures that their changes are not
    // being kept, through the event that already says so for a file that is
    // newer than this program.
    void tell_windows_not_saved()
    {
        for (auto const& label : m_subscribers)
            emit(label, "workspace:read-only", Json(m_root));
    }

    // After a failed save of the current state: the windows are told at the
    // first failure of a run, and a retry is armed with a longer delay each
    // time.
    void after_failed_save(std::string const& error)
    {
        std::uint64_t saves = 0;
        {
            std::lock_guard lock(m_line->mutex);
            saves = m_line->saves;
        }
        if (saves != m_saves_at_failure)
            m_retry_delay = std::chrono::milliseconds::zero(); // A save succeeded since the last failure.
        m_saves_at_failure = saves;
        bool const first = m_retry_delay == std::chrono::milliseconds::zero();
        m_retry_delay = first ? kFirstRetryDelay : std::min(m_retry_delay * 2, kRetryDelayLimit);
        // Armed before anything is said, so whoever hears of the failure
        // finds the retry already counting.
        schedule_write(m_retry_delay);
        log::warn(kWorkspaceLogTarget, "workspace state could not be saved; trying again later",
            { { "root", m_root }, { "error", error }, { "retry_ms", static_cast<std::int64_t>(m_retry_delay.count()) } });
        if (first)
            tell_windows_not_saved();
    }

    void handle(Subscribe& message)
    {
        m_subscribers.insert(message.label);
        message.reply.send(m_state);
        if (m_read_only)
            emit(message.label, "workspace:read-only", Json(m_root));
    }

    void handle(Unsubscribe& message) { m_subscribers.erase(message.label); }

    // The state to change: the owner's own when nothing else holds it (the
    // usual case once the delayed write is cancelled), else a copy.
    WorkspaceState take_state_for_change()
    {
        if (m_state.use_count() == 1)
            return std::move(const_cast<WorkspaceState&>(*m_state));
        return *m_state;
    }

    void handle(Mutate& message)
    {
        // The delay is counted from the change and the windows hear of it
        // before the caller's answer goes, so whoever sees the answer also
        // finds the write armed and the events sent.
        cancel_pending();
        // Only the list actions can change the lists; for them the lists
        // before are kept to tell whether they did.
        bool const list_action = std::visit(
            [](auto const& action) {
                using A = std::decay_t<decltype(action)>;
                return std::is_same_v<A, CreateList> || std::is_same_v<A, RenameList> || std::is_same_v<A, DeleteList>
                    || std::is_same_v<A, SetListPinned> || std::is_same_v<A, SetListIcon>
                    || std::is_same_v<A, ReorderLists> || std::is_same_v<A, AddToList>
                    || std::is_same_v<A, RemoveFromList> || std::is_same_v<A, ReorderListItems>;
            },
            message.action);
        auto work = take_state_for_change();
        std::optional<std::vector<DocumentListDTO>> lists_before;
        if (list_action)
            lists_before = work.lists;
        auto next = apply_workspace_action(std::move(work), std::move(message.action), clock());
        if (lists_before && *lists_before != next.lists)
            m_line->lists_changed.store(true);
        m_state = std::make_shared<WorkspaceState>(std::move(next));
        ++m_generation;
        if (!m_read_only)
            schedule_write();
        if (!m_subscribers.empty()) {
            Json const payload = Json::array({ Json(m_root), workspace_state_json(*m_state) });
            for (auto const& label : m_subscribers) {
                emit(label, "workspace:state-changed", payload);
                if (m_read_only)
                    emit(label, "workspace:read-only", Json(m_root));
            }
        }
        message.reply.send(m_state);
    }

    void schedule_write(std::chrono::milliseconds delay = kSaveDelay)
    {
        auto slot = std::make_shared<WriterSlot>();
        slot->snapshot = m_state;
        auto* runtime = m_context.runtime;
        auto job = [runtime, line = m_line, root = m_root, generation = m_generation, slot,
                       wake = m_context.wake_readme, queue = m_queue]() mutable {
            // The write itself waits on the disk, so it leaves the timer's thread.
            runtime->spawn_blocking(
                [line, root = std::move(root), generation, slot, wake = std::move(wake), queue = std::move(queue)] {
                    auto snapshot = slot->take();
                    if (!snapshot)
                        return; // Cancelled before it began.
                    std::string error;
                    auto const outcome = save_generation(
                        *line, root, generation, workspace_state_to_json(*snapshot, JsonForm::Pretty), error);
                    if (outcome == SaveOutcome::Failed) {
                        // A closed queue means the owner has ended: its final
                        // save reported for itself.
                        (void)queue->send(ActorMessage { SaveFailed { generation, std::move(error) } });
                        return;
                    }
                    if (line->lists_changed.exchange(false) && wake)
                        wake(root);
                });
        };
        m_pending = PendingWrite { runtime->call_after(delay, std::move(job)), std::move(slot) };
    }

    void handle(SaveFailed& message)
    {
        // A later change armed a write of its own, and a save since may have
        // succeeded: only a failure of the state still unsaved calls for a retry.
        if (message.generation != m_generation || m_read_only)
            return;
        {
            std::lock_guard lock(m_line->mutex);
            if (m_line->written_generation >= m_generation)
                return;
        }
        after_failed_save(message.error);
    }

    void handle(Flush& message)
    {
        cancel_pending();
        bool saved = true;
        std::string error;
        if (!m_read_only && save_now(error) == SaveOutcome::Failed) {
            saved = false;
            after_failed_save(error);
        }
        message.reply.send(saved);
    }

    // The bytes on disk are still those this owner last read or wrote: nobody
    // else (a git merge, a reset) has changed the file since.
    bool file_is_ours()
    {
        auto read = files::read_file(workspace_file_path(m_root));
        if (!read)
            return false;
        std::lock_guard lock(m_line->mutex);
        return *read == m_line->disk_text;
    }

    void handle(Reload& message)
    {
        cancel_pending();
        // Changes made since the last save would be lost to a reload that only
        // meant to pick up someone else's edit: when there was none, they are
        // written first and so survive.
        bool pending = false;
        {
            std::lock_guard lock(m_line->mutex);
            pending = m_line->written_generation < m_generation;
        }
        std::string error;
        if (pending && !m_read_only && file_is_ours() && save_now(error) == SaveOutcome::Failed) {
            log::warn(kWorkspaceLogTarget, "workspace state could not be saved before a reload; the file's state is taken",
                { { "root", m_root }, { "error", error } });
        }
        load();
        wake_readme();
        broadcast_state();
        message.reply.send(m_state);
    }

    void handle(FinalSave&)
    {
        cancel_pending();
        std::string error;
        if (!m_read_only && save_now(error) == SaveOutcome::Failed) {
            log::error(kWorkspaceLogTarget, "workspace state could not be saved at close; its latest changes are lost",
                { { "root", m_root }, { "error", error } });
            tell_windows_not_saved();
        }
        m_queue->close();
        m_ended = true;
    }

    OwnerContext m_context;
    std::string m_root;
    std::shared_ptr<ActorQueue> m_queue;
    std::shared_ptr<SaveLine> m_line;
    StateSnapshot m_state;
    bool m_read_only = false;
    bool m_ended = false;
    std::uint64_t m_generation = 0;
    std::set<std::string> m_subscribers;
    std::optional<PendingWrite> m_pending;
    /// The wait before the next retry of a failed save; zero while saves succeed.
    std::chrono::milliseconds m_retry_delay { 0 };
    std::uint64_t m_saves_at_failure = 0;
};

} // namespace

std::shared_ptr<ActorQueue> workspace_actor_for_root(ActorTable& table, OwnerContext const& context,
    std::string const& root)
{
    bool created = false;
    auto queue = table.find_or_insert(root, created);
    if (created) {
        // Started after the table's lock is released; it runs until its queue
        // closes (a final save, or the table going away).
        context.runtime->spawn_blocking([context, root, queue] {
            Owner owner(context, root, queue);
            owner.run();
        });
    }
    return queue;
}

} // namespace quorval::workspace
