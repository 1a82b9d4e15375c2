// The references of a LaTeX project folder: every `.bib` database and every
// `.bbl` or `\bibitem` list in it read into bibliography entries, kept to the
// keys the project's `.tex` files cite when that can be told, each cite key
// once, with an account of every file. Nothing here fails as a whole: a file
// that cannot be read or parsed is reported in its own account.
#pragma once

#include "base/env.h"
#include "latex/bibtex_parser.h"
#include "records/bibtex.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::rt {
class Runtime;
}

namespace quorval::latex {

/// Walks `folder` depth first in the order the file system lists it,
/// appending bibliography files (extension "bib" or "bbl" in any ASCII case)
/// to `bib_files` and LaTeX files ("tex") to `tex_files`. Folders whose name
/// starts with "." and folders named "node_modules" are not entered; a link
/// to a folder is never followed (a link to anything else counts as a file);
/// a folder that cannot be listed adds nothing. A project is outside input:
/// a folder or a bibliography or LaTeX file that lies, links followed, in a
/// credential location of the home folder `env` names
/// (platform::guard_protected_path), and a link to such a file that leads
/// out of `folder`, are left out with a warning in the log; a `folder` that
/// is itself in a credential location adds nothing.
void collect_bib_sources(std::filesystem::path const& folder, std::vector<std::filesystem::path>& bib_files,
                         std::vector<std::filesystem::path>& tex_files, EnvLookup const& env);
/// The same with the user's environment (platform::user_environment).
void collect_bib_sources(std::filesystem::path const& folder, std::vector<std::filesystem::path>& bib_files,
                         std::vector<std::filesystem::path>& tex_files);

/// The keys cited by the LaTeX text of one or more files.
struct CitedKeys {
    std::set<std::string, std::less<>> keys;
    bool cite_all = false; ///< Some citation cites "*" (`\nocite{*}`).
};

/// Adds the keys of every citation command in `tex` (`\cite`, `\citep`,
/// `\parencite*`, `\nocite`, ...: a command of four letters or more holding
/// "cite" in any case) to `cited`, comments left out.
void scan_cited_keys(std::string_view tex, CitedKeys& cited);

/// Reads every bibliography file collect_bib_sources finds below `folder`
/// (blocking; never fails); what it leaves out is never opened.
[[nodiscard]] records::BibCollection read_bib_files(std::filesystem::path const& folder, EnvLookup const& env);
/// The same with the user's environment (platform::user_environment).
[[nodiscard]] records::BibCollection read_bib_files(std::filesystem::path const& folder);

/// Runs read_bib_files on `runtime`'s blocking pool and hands its result to
/// `done` there. When the work cannot run or ends abnormally, `done` receives
/// the empty collection instead; it is called exactly once either way.
void collect_project_references(rt::Runtime& runtime, std::filesystem::path folder,
                                std::move_only_function<void(records::BibCollection)> done);

/// One BibTeX entry as a bibliography record.
[[nodiscard]] records::BibEntry bib_entry_from_bibtex(BibtexEntry const& entry);

/// `text` trimmed; when that is longer than one character and both starts
/// with "{" and ends with "}", the inside of that one pair, trimmed again.
/// "{A} and {B}" gives "A} and {B".
[[nodiscard]] std::string strip_outer_braces(std::string_view text);

/// "Given prefix family suffix" with the empty parts left out; without a
/// given name, the rest alone ("van Beethoven").
[[nodiscard]] std::string format_person_name(BibtexPerson const& person);

} // namespace quorval::latex
