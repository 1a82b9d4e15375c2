/*
 * Wraps std::stop_source; a registration holds its std::stop_callback on the heap because that
 * type cannot be moved, while the registration has to be returned and moved around by its holder.
 */
#include "base/cancel.h"

#include <utility>

namespace quorval::rt {

CancelRegistration::CancelRegistration(std::unique_ptr<Callback> callback)
    : m_callback(std::move(callback))
{
}

CancelRegistration::~CancelRegistration() = default;

void CancellationToken::cancel()
{
    m_source.request_stop();
}

bool CancellationToken::is_cancelled() const
{
    return m_source.stop_requested();
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const
{
    return CancelRegistration(std::make_unique<CancelRegistration::Callback>(m_source.get_token(), std::move(callback)));
}

} // namespace quorval::rt
