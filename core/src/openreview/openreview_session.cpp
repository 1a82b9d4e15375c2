/*
 * Turns the session and stored-password records into compact JSON and back, using the record
 * descriptions in the header, and guards the one current session with a reader-writer lock.
 */
#include "openreview/openreview_session.h"

#include "base/json_record.h"
#include "base/json_write.h"

#include <mutex>
#include <utility>

namespace quorval::openreview {

std::string openreview_session_json_text(OpenReviewSession const& session)
{
    return json::to_compact(json::encode(session));
}

Result<OpenReviewSession> parse_openreview_session(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    return json::decode<OpenReviewSession>(value);
}

std::string openreview_stored_password_json_text(OpenReviewStoredPassword const& stored)
{
    return json::to_compact(json::encode(stored));
}

Result<OpenReviewStoredPassword> parse_openreview_stored_password(std::string_view text)
{
    auto const value = QV_TRY(json::parse(text));
    return json::decode<OpenReviewStoredPassword>(value);
}

std::optional<OpenReviewSession> OpenReviewSessionHolder::current() const
{
    std::shared_lock lock(m_mutex);
    return m_session;
}

void OpenReviewSessionHolder::set(std::optional<OpenReviewSession> session)
{
    std::unique_lock lock(m_mutex);
    m_session = std::move(session);
    // Cleared under the same lock as the swap, so a renewal time that belongs to the earlier
    // session is not left beside the new one.
    m_last_renewal_ms = 0;
}

void OpenReviewSessionHolder::expire_token(std::string_view token)
{
    // Comparing and marking happen under one exclusive lock, so a late report about a replaced
    // token leaves its successor alone. The token and profile stay readable through current().
    std::unique_lock lock(m_mutex);
    if (m_session && m_session->token == token)
        m_session->expires_at_ms = 0;
}

std::int64_t OpenReviewSessionHolder::last_renewal_ms() const
{
    std::shared_lock lock(m_mutex);
    return m_last_renewal_ms;
}

void OpenReviewSessionHolder::set_last_renewal_ms(std::int64_t when)
{
    std::unique_lock lock(m_mutex);
    m_last_renewal_ms = when;
}

} // namespace quorval::openreview
