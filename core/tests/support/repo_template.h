// Repositories that every test of a fixture starts from, made once per test
// program and copied for each test, so each still gets repositories of its
// own without running the same dozen git commands (and the processes git
// starts for each clone and push) again.
//
//     static test::RepoTemplate<Heads> start;
//     heads = start.copy_to(folder.path(), context, [this](fs::path const& root, Heads& facts) {
//         ... git init, clone, commit under root; facts.head = ...
//     });
//
// A copy is as though it had been built where it lands: every mention of
// the template's folder in git's own files (a clone's remote address, its
// reflog, FETCH_HEAD) names the copy's folder, and each work tree's index is
// refreshed, since a copied file is a new file to git's stat check.
#pragma once

#include "git/git_runner.h"
#include "support/temp_folder.h"
#include "support/text_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace quorval::test {

/// Copies every file and folder below `from` into `to` (which may exist),
/// then writes `to` wherever a file outside git's object store named `from`.
/// Returns the work trees copied (the folders holding a ".git" folder with an
/// index), so their indexes can be refreshed.
inline std::vector<std::filesystem::path> copy_repositories(
    std::filesystem::path const& from, std::filesystem::path const& to)
{
    namespace fs = std::filesystem;
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string const old_root = from.string();
    std::string const new_root = to.string();
    std::vector<fs::path> work_trees;
    for (auto it = fs::recursive_directory_iterator(to); it != fs::recursive_directory_iterator(); ++it) {
        auto const& path = it->path();
        if (it->is_directory() && !it->is_symlink()) {
            // Objects are compressed and never hold a path of this machine.
            if (path.filename() == "objects" && fs::exists(path.parent_path() / "HEAD"))
                it.disable_recursion_pending();
            else if (path.filename() == ".git" && fs::exists(path / "index"))
                work_trees.push_back(path.parent_path());
            continue;
        }
        if (!it->is_regular_file() || path.filename() == "index")
            continue;
        auto text = read_text(path);
        bool changed = false;
        for (auto at = text.find(old_root); at != std::string::npos; at = text.find(old_root, at + new_root.size())) {
            text.replace(at, old_root.size(), new_root);
            changed = true;
        }
        if (changed)
            write_text(path, text);
    }
    return work_trees;
}

/// How many checks of the running test have failed so far.
inline int failed_check_count()
{
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr)
        return 0;
    int failed = 0;
    for (int i = 0; i < test->result()->total_part_count(); ++i)
        failed += test->result()->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

/// Repositories built once per test program by the first test that asks,
/// in a folder of their own, and copied for it and every later test. `Facts`
/// is what the build learnt that the tests need (commit ids, say), so no test
/// asks git for it again.
template<typename Facts = std::monostate>
class RepoTemplate {
public:
    using Build = std::function<void(std::filesystem::path const& root, Facts& facts)>;

    /// Copies the repositories into `target` (made if missing), building them
    /// first with `build` when no build has succeeded yet; `context` runs git
    /// for the copy's index refresh. A build that failed a check is copied
    /// for the test that ran it, as far as it got, and then thrown away, so
    /// the next test builds again and reports its own failures.
    Facts copy_to(std::filesystem::path const& target, git::GitContext& context, Build const& build)
    {
        bool keep = m_built;
        if (!m_built) {
            int const failed_before = failed_check_count();
            build(m_folder.path(), m_facts);
            keep = failed_check_count() == failed_before;
        }
        for (auto const& work_tree : copy_repositories(m_folder.path(), target)) {
            auto const refreshed = git::run_git(
                context, work_tree, { "update-index", "-q", "--refresh" }, std::nullopt, std::chrono::seconds(30));
            EXPECT_TRUE(refreshed.has_value()) << refreshed.error();
        }
        Facts facts = m_facts;
        if (!keep) {
            std::error_code ignored;
            for (auto const& entry : std::filesystem::directory_iterator(m_folder.path(), ignored))
                std::filesystem::remove_all(entry.path(), ignored);
            m_facts = {};
        }
        m_built = keep;
        return facts;
    }

private:
    TempFolder m_folder { "quorval-repo-template" };
    Facts m_facts {};
    bool m_built = false;
};

} // namespace quorval::test
