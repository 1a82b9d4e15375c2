#include "base/thread_name.h"

#include <pthread.h>
#include <unistd.h>

namespace quorval {

static thread_local std::string t_name;
static thread_local bool t_named = false;

// Linux keeps at most 15 bytes plus the terminator; cutting inside a UTF-8
// sequence would leave a broken character in ps and gdb.
static std::string os_thread_name(std::string_view name)
{
    constexpr std::size_t kMaxBytes = 15;
    if (name.size() <= kMaxBytes)
        return std::string(name);
    std::size_t end = kMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name)
{
    t_name = std::string(name);
    t_named = true;
    // The OS name is a debugging aid only; a failure changes nothing we report.
    (void)pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

std::string current_thread_name()
{
    if (t_named)
        return t_name;
    // The first thread's id equals the process id, which also holds in a
    // forked child, where the forking thread becomes the first one.
    if (gettid() == getpid())
        return "main";
    return "<unnamed>";
}

} // namespace quorval
