#include "terminal/pty_pump.h"

#include <algorithm>
#include <utility>

namespace quorval {

namespace {

bool pty_is_continuation(char byte)
{
    auto const b = static_cast<unsigned char>(byte);
    return b >= 0x80 && b <= 0xBF;
}

} // namespace

std::size_t pty_complete_cut(std::string_view pending)
{
    std::size_t const total = pending.size();
    std::size_t const look = std::min<std::size_t>(total, 3);
    for (std::size_t back = 1; back <= look; ++back) {
        auto const lead = static_cast<unsigned char>(pending[total - back]);
        if (pty_is_continuation(static_cast<char>(lead)))
            continue;
        std::size_t length = 0;
        if (lead <= 0x7F)
            length = 1;
        else if (lead <= 0xDF)
            length = 2;
        else if (lead <= 0xEF)
            length = 3;
        else if (lead <= 0xF7)
            length = 4;
        else
            return total;
        return back >= length ? total : total - back;
    }
    return total;
}

PtyCoalescer::PtyCoalescer(Flush flush)
    : m_flush(std::move(flush))
{
    m_pending.reserve(kPtyReadBytes);
}

void PtyCoalescer::flush_first(std::size_t count, rt::SteadyTime now)
{
    m_flush(std::string_view(m_pending).substr(0, count));
    m_pending.erase(0, count);
    if (m_pending.empty()) {
        m_deadline.reset();
        m_last_left = 0;
    } else {
        m_deadline = now + kPtyCoalesceWindow;
        m_last_left = m_pending.size();
    }
}

void PtyCoalescer::on_chunk(std::string_view chunk, rt::SteadyTime now)
{
    // Only the first byte of a burst sets the deadline.
    if (m_pending.empty())
        m_deadline = now + kPtyCoalesceWindow;
    m_pending.append(chunk);
    if (m_pending.size() >= kPtyFlushBytes) {
        if (std::size_t const cut = pty_complete_cut(m_pending); cut > 0)
            flush_first(cut, now);
    }
}

void PtyCoalescer::on_deadline(rt::SteadyTime now)
{
    if (m_pending.empty()) {
        m_deadline.reset();
        return;
    }
    // Bytes held back once and joined by nothing since cannot wait longer.
    std::size_t const cut = m_pending.size() == m_last_left ? m_pending.size() : pty_complete_cut(m_pending);
    if (cut > 0) {
        flush_first(cut, now);
    } else {
        m_deadline = now + kPtyCoalesceWindow;
        m_last_left = m_pending.size();
    }
}

void PtyCoalescer::on_end()
{
    if (!m_pending.empty())
        m_flush(m_pending);
    m_pending.clear();
    m_deadline.reset();
    m_last_left = 0;
}

void PtyReplay::append(std::string_view bytes)
{
    m_bytes.append(bytes);
    std::size_t const kept = m_bytes.size() - m_start;
    if (kept > kPtyReplayBytes) {
        m_start += kept - kPtyReplayBytes;
        while (m_start < m_bytes.size() && pty_is_continuation(m_bytes[m_start]))
            ++m_start;
    }
    if (m_start >= kPtyReplayBytes) {
        m_bytes.erase(0, m_start);
        m_start = 0;
    }
}

PtyLifetime::PtyLifetime(rt::SteadyTime output_ended, PtyEndTimes times)
    : m_times(times)
    , m_ended(output_ended)
{
}

void PtyLifetime::hung_up(rt::SteadyTime at)
{
    if (!m_hangup)
        m_hangup = at;
}

PtyEndStep PtyLifetime::step(rt::SteadyTime now, bool stopping)
{
    if (!m_hangup) {
        if (!stopping && now < m_ended + m_times.linger)
            return PtyEndStep::Wait;
        m_hangup = now;
        return PtyEndStep::Hangup;
    }
    if (!m_kill) {
        if (now < *m_hangup + m_times.hangup_grace)
            return PtyEndStep::Wait;
        m_kill = now;
        return PtyEndStep::Kill;
    }
    return now < *m_kill + m_times.reap_limit ? PtyEndStep::Wait : PtyEndStep::GiveUp;
}

rt::SteadyTime PtyLifetime::next_check() const
{
    if (!m_hangup)
        return m_ended + m_times.linger;
    if (!m_kill)
        return *m_hangup + m_times.hangup_grace;
    return *m_kill + m_times.reap_limit;
}

} // namespace quorval
