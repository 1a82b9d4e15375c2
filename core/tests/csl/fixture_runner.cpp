// csl-fixture-runner: runs the CSL test suite's fixtures with our processor.
//
//   csl-fixture-runner FIXTURE.txt
//       prints the fixture rendered as its RESULT section writes it; exits 1
//       when the render fails.
//   csl-fixture-runner --suite DIR --known-failures FILE [--write-known-failures]
//       renders every fixture of DIR in this one process (a sanitized process
//       takes about a second to start, too long to start one per fixture),
//       prints the pass count and every result the list does not expect, and
//       exits 1 only when a fixture that is not on the list fails. Listed
//       fixtures that now pass are named so the list can shrink.
//       --write-known-failures rewrites FILE with the fixtures failing now,
//       keeping the reason of those already listed.
//   A missing DIR exits 77, which CTest counts as skipped, or 1 when the
//   environment variable CI is set: a CI machine has the shared folder.
//
// The list has one fixture name per line followed by a one-line reason;
// blank lines and lines starting with "#" are comments.
#include "csl/fixture.h"
#include "support/shared_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace quorval::csl::fixture;
namespace fs = std::filesystem;

constexpr int kSkipped = 77;
constexpr char kDefaultReason[] = "not yet supported";

struct KnownFailures {
    std::vector<std::string> header; // the comment lines at the top, kept on rewrite
    std::map<std::string, std::string> reasons;
};

KnownFailures read_known_failures(fs::path const& file)
{
    KnownFailures list;
    std::ifstream in(file);
    std::string line;
    bool in_header = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.starts_with('#')) {
            if (in_header)
                list.header.push_back(line);
            continue;
        }
        in_header = false;
        auto const space = line.find(' ');
        auto name = line.substr(0, space);
        auto reason = space == std::string::npos ? std::string() : line.substr(space + 1);
        reason.erase(0, reason.find_first_not_of(' '));
        list.reasons[name] = reason.empty() ? kDefaultReason : reason;
    }
    return list;
}

bool write_known_failures(fs::path const& file, KnownFailures const& old, std::vector<std::string> const& failing)
{
    std::ofstream out(file, std::ios::trunc);
    for (auto const& line : old.header)
        out << line << '\n';
    for (auto const& name : failing) {
        auto const it = old.reasons.find(name);
        out << name << ' ' << (it == old.reasons.end() ? kDefaultReason : it->second) << '\n';
    }
    return static_cast<bool>(out);
}

// The first line where the two texts differ, for a short report.
std::string first_difference(std::string_view want, std::string_view got)
{
    std::istringstream w { std::string(want) }, g { std::string(got) };
    std::string wl, gl;
    for (int line = 1;; ++line) {
        bool const has_w = static_cast<bool>(std::getline(w, wl));
        bool const has_g = static_cast<bool>(std::getline(g, gl));
        if (!has_w && !has_g)
            return {};
        if (!has_w || !has_g || wl != gl)
            return "    line " + std::to_string(line) + "\n    want: " + (has_w ? wl : "(nothing)") +
                   "\n    got:  " + (has_g ? gl : "(nothing)");
    }
}

struct Outcome {
    bool passed = false;
    std::string detail;
};

Outcome run_fixture(fs::path const& file)
{
    auto const fixture = read_fixture_file(file);
    if (!fixture)
        return { false, "    " + fixture.error() };
    auto const output = render_fixture(*fixture);
    if (!output)
        return { false, "    the render failed: " + output.error() };
    auto const want = trim_trailing_breaks(fixture->result);
    auto const got = trim_trailing_breaks(*output);
    if (want == got)
        return { true, {} };
    return { false, first_difference(want, got) };
}

int run_one(fs::path const& file)
{
    auto const fixture = read_fixture_file(file);
    if (!fixture) {
        std::fprintf(stderr, "%s\n", fixture.error().c_str());
        return 1;
    }
    auto const output = render_fixture(*fixture);
    if (!output) {
        std::fprintf(stderr, "%s\n", output.error().c_str());
        return 1;
    }
    std::printf("%s\n", std::string(trim_trailing_breaks(*output)).c_str());
    return 0;
}

int run_suite(fs::path const& dir, fs::path const& list_file, bool rewrite)
{
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
        std::printf("The test suite folder \"%s\" is absent; nothing was run.\n", dir.c_str());
        if (!quorval::test::shared_fixtures_required())
            return kSkipped;
        std::printf("CI is set, where the shared folder must be there: this fails.\n");
        return 1;
    }
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(dir, error))
        if (entry.is_regular_file() && entry.path().extension() == ".txt")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    auto const list = read_known_failures(list_file);
    std::vector<std::string> failing, unexpected, now_passing;
    std::size_t passed = 0;
    for (auto const& file : files) {
        auto const name = file.stem().string();
        auto const outcome = run_fixture(file);
        bool const listed = list.reasons.contains(name);
        if (outcome.passed) {
            ++passed;
            if (listed)
                now_passing.push_back(name);
            continue;
        }
        failing.push_back(name);
        if (!listed) {
            unexpected.push_back(name);
            std::printf("FAIL %s (not on the known-failures list)\n%s\n", name.c_str(), outcome.detail.c_str());
        }
    }
    for (auto const& name : now_passing)
        std::printf("NOW PASSES %s (listed as a known failure: %s)\n", name.c_str(), list.reasons.at(name).c_str());
    std::printf("%zu of %zu fixtures pass; %zu listed failures still fail, %zu listed now pass, %zu unexpected failures\n",
                passed, files.size(), failing.size() - unexpected.size(), now_passing.size(), unexpected.size());
    if (rewrite) {
        if (!write_known_failures(list_file, list, failing)) {
            std::fprintf(stderr, "Couldn't write \"%s\".\n", list_file.c_str());
            return 1;
        }
        std::printf("Wrote %zu known failures to %s\n", failing.size(), list_file.c_str());
        return 0;
    }
    return unexpected.empty() ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: csl-fixture-runner FIXTURE.txt\n"
                         "       csl-fixture-runner --suite DIR --known-failures FILE [--write-known-failures]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> const args(argv + 1, argv + argc);
    if (args.size() == 1 && !args[0].starts_with("--"))
        return run_one(args[0]);
    std::optional<fs::path> suite, list;
    bool rewrite = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--suite" && i + 1 < args.size())
            suite = args[++i];
        else if (args[i] == "--known-failures" && i + 1 < args.size())
            list = args[++i];
        else if (args[i] == "--write-known-failures")
            rewrite = true;
        else
            return usage();
    }
    if (!suite || !list)
        return usage();
    return run_suite(*suite, *list, rewrite);
}
