// Lets a test of what file permissions keep out run under root too. The
// superuser reads and enters any folder whatever its mode, so while a
// RunAsNobody lives a process that runs as root acts as the unprivileged user
// "nobody"; under any other user it does nothing and the test runs as that user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quorval::test {

class RunAsNobody {
public:
    /// Under root: gives `tree` and everything in it to nobody (links
    /// themselves, never what they point to), then sets the effective group
    /// and user ids to nobody's, with no supplementary groups. glibc applies
    /// the change to every thread of the process, so work a test hands to a
    /// pool runs as nobody too; the effective capabilities go with the
    /// effective uid. The real and saved ids stay 0, which lets restore() switch back.
    explicit RunAsNobody(std::filesystem::path const& tree)
    {
        if (::geteuid() != 0)
            return;
        auto const [uid, gid] = nobody_ids();
        std::error_code error;
        auto const top = std::filesystem::absolute(tree, error);
        if (error || !hand_over(top, uid, gid) || !reachable(top, uid, gid))
            return;

        m_own_egid = ::getegid();
        int const count = ::getgroups(0, nullptr);
        m_groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count > 0 && ::getgroups(count, m_groups.data()) < 0) {
            fail("getgroups");
            return;
        }
        if (::setgroups(0, nullptr) != 0) {
            fail("setgroups");
            return;
        }
        if (::setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) {
            fail("setresgid");
            (void)::setgroups(m_groups.size(), m_groups.data());
            return;
        }
        if (::setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
            fail("setresuid");
            (void)::setresgid(static_cast<gid_t>(-1), m_own_egid, static_cast<gid_t>(-1));
            (void)::setgroups(m_groups.size(), m_groups.data());
            return;
        }
        m_active = true;
    }

    ~RunAsNobody() { restore(); }
    RunAsNobody(RunAsNobody const&) = delete;
    RunAsNobody& operator=(RunAsNobody const&) = delete;

    /// Empty when the switch worked or was not needed; otherwise why it could
    /// not be made, so the test can fail instead of passing as root.
    std::string const& error() const { return m_error; }

    /// Root again, groups and all; does nothing when not switched. A process
    /// that cannot switch back would run every later test as nobody, so it stops.
    void restore()
    {
        if (!m_active)
            return;
        m_active = false;
        if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0
            || ::setresgid(static_cast<gid_t>(-1), m_own_egid, static_cast<gid_t>(-1)) != 0
            || ::setgroups(m_groups.size(), m_groups.data()) != 0) {
            std::fprintf(stderr, "RunAsNobody: cannot switch back to root: %s\n", std::strerror(errno));
            std::abort();
        }
    }

private:
    struct Ids {
        uid_t uid;
        gid_t gid;
    };

    static Ids nobody_ids()
    {
        passwd entry {};
        passwd* found = nullptr;
        std::array<char, 4096> buffer {};
        if (::getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
            return { found->pw_uid, found->pw_gid };
        return { 65534, 65534 }; // nobody's ids on Debian and most other systems.
    }

    void fail(char const* call)
    {
        m_error = std::string(call) + " failed: " + std::strerror(errno);
    }

    bool hand_over(std::filesystem::path const& top, uid_t uid, gid_t gid)
    {
        if (::lchown(top.c_str(), uid, gid) != 0) {
            fail("lchown");
            return false;
        }
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
            if (::lchown(it->path().c_str(), uid, gid) != 0) {
                fail("lchown");
                return false;
            }
        }
        if (error)
            m_error = "cannot list " + top.string() + ": " + error.message();
        return !error;
    }

    // nobody must be able to enter every folder above the tree; one that only
    // root may enter (a private TMPDIR) would make the test fail for that
    // reason instead of the one it checks.
    bool reachable(std::filesystem::path const& top, uid_t uid, gid_t gid)
    {
        for (auto folder = top.parent_path();; folder = folder.parent_path()) {
            struct stat info {};
            if (::stat(folder.c_str(), &info) != 0) {
                fail("stat");
                return false;
            }
            mode_t const search = info.st_uid == uid ? S_IXUSR : info.st_gid == gid ? S_IXGRP : S_IXOTH;
            if ((info.st_mode & search) == 0) {
                m_error = "nobody cannot enter " + folder.string() + "; give the tests a temporary folder it can reach";
                return false;
            }
            if (folder == folder.parent_path())
                return true;
        }
    }

    bool m_active = false;
    std::string m_error;
    gid_t m_own_egid = 0;
    std::vector<gid_t> m_groups;
};

} // namespace quorval::test
