/*
 * Keeps at most one session behind a shared mutex. Writers lock it alone, while readers share it
 * and leave with copies, so a later sign-out does not touch what they hold.
 */
#include "git/account_session.h"

#include "base/utf8.h"

#include <mutex>

namespace quorval::git {

void AccountSessionStore::sign_in(std::string_view token, std::string_view site_url)
{
    token = trim_unicode_white_space(token);
    site_url = trim_unicode_white_space(site_url);
    // An address of only "/" characters ends up empty and signs out.
    while (site_url.ends_with('/'))
        site_url.remove_suffix(1);
    std::unique_lock lock(m_mutex);
    if (token.empty() || site_url.empty()) {
        m_session.reset();
        return;
    }
    m_session = AccountSession { std::string(token), std::string(site_url) };
}

void AccountSessionStore::sign_out()
{
    std::unique_lock lock(m_mutex);
    m_session.reset();
}

std::optional<AccountSession> AccountSessionStore::current() const
{
    std::shared_lock lock(m_mutex);
    return m_session;
}

} // namespace quorval::git
