#include "workspace/workspace_owner.h"

#include "base/clock.h"
#include "base/read_file.h"
#include "base/runtime.h"
#include "shell/shell.h"
#include "workspace/workspace_apply.h"
#include "workspace/workspace_file.h"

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

SaveOutcome save_generation(SaveLine& line, std::string const& root, std::uint64_t generation, std::string text)
{
    std::lock_guard lock(line.mutex);
    // An equal generation writes again: a flush rewrites a file that was
    // deleted or damaged since the last save.
    if (generation < line.written_generation)
        return SaveOutcome::Superseded;
    if (!save_workspace_text(root, text))
        return SaveOutcome::Failed;
    line.written_generation = generation;
    line.disk_text = std::move(text);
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

    void save_now()
    {
        auto const outcome
            = save_generation(*m_line, m_root, m_generation, workspace_state_to_json(*m_state, JsonForm::Pretty));
        if (outcome == SaveOutcome::Written || outcome == SaveOutcome::Superseded)
            after_successful_save();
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

    void schedule_write()
    {
        auto slot = std::make_shared<WriterSlot>();
        slot->snapshot = m_state;
        auto* runtime = m_context.runtime;
        auto job = [runtime, line = m_line, root = m_root, generation = m_generation, slot,
                       wake = m_context.wake_readme]() mutable {
            // The write itself waits on the disk, so it leaves the timer's thread.
            runtime->spawn_blocking([line, root = std::move(root), generation, slot, wake = std::move(wake)] {
                auto snapshot = slot->take();
                if (!snapshot)
                    return; // Cancelled before it began.
                auto const outcome
                    = save_generation(*line, root, generation, workspace_state_to_json(*snapshot, JsonForm::Pretty));
                if ((outcome == SaveOutcome::Written || outcome == SaveOutcome::Superseded)
                    && line->lists_changed.exchange(false) && wake)
                    wake(root);
            });
        };
        m_pending = PendingWrite { runtime->call_after(kSaveDelay, std::move(job)), std::move(slot) };
    }

    void handle(Flush& message)
    {
        cancel_pending();
        if (!m_read_only)
            save_now();
        message.reply.send(true);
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
        if (pending && !m_read_only && file_is_ours())
            save_now();
        load();
        wake_readme();
        broadcast_state();
        message.reply.send(m_state);
    }

    void handle(FinalSave&)
    {
        cancel_pending();
        if (!m_read_only)
            save_now();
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
