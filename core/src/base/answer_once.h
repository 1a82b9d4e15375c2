// A completion that is called exactly once. Whoever hands work a callback (a
// pool job, an asynchronous command body, a page's request) waits for it, so
// the callback must run even when the work is dropped unrun, lets go of it, or
// answers twice from racing paths. AnswerOnce holds the callback and a
// fallback: the first answer wins, later ones are ignored, and when it goes
// away unanswered it answers with the fallback.
//
//     AnswerOnce<Result<int>> reply(std::move(done), [] { return Result<int>(std::unexpected("dropped")); });
//     runtime.spawn_blocking([reply = std::move(reply)]() mutable { reply.answer(compute()); });
#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace quorval {

template <class T>
class AnswerOnce {
public:
    using Done = std::move_only_function<void(T)>;
    using Fallback = std::move_only_function<T()>;

    /// An empty `fallback` lets the object go away unanswered in silence.
    AnswerOnce(Done done, Fallback fallback)
        : m_done(std::move(done))
        , m_fallback(std::move(fallback))
    {
    }

    /// Takes over the duty to answer; `other` answers nothing any more.
    AnswerOnce(AnswerOnce&& other) noexcept
        : m_done(std::move(other.m_done))
        , m_fallback(std::move(other.m_fallback))
        , m_answered(other.m_answered.exchange(true))
    {
    }
    AnswerOnce(AnswerOnce const&) = delete;
    AnswerOnce& operator=(AnswerOnce const&) = delete;
    AnswerOnce& operator=(AnswerOnce&&) = delete;

    ~AnswerOnce()
    {
        if (!claim() || !m_fallback)
            return;
        try {
            m_done(m_fallback());
        } catch (...) {
            // A completion that throws while the work is torn down has nowhere to report to.
        }
    }

    /// Answers with `value`; false, and nothing called, when an answer was
    /// already given. Safe to call from several threads at once.
    bool answer(T value)
    {
        if (!claim())
            return false;
        m_done(std::move(value));
        return true;
    }

    [[nodiscard]] bool answered() const { return m_answered.load(std::memory_order_acquire); }

private:
    // True for the one caller that may answer.
    bool claim()
    {
        if (m_answered.exchange(true, std::memory_order_acq_rel))
            return false;
        return static_cast<bool>(m_done);
    }

    Done m_done;
    Fallback m_fallback;
    std::atomic<bool> m_answered { false };
};

} // namespace quorval
