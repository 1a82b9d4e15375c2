/*
 * Gathers the references of a LaTeX project folder. A folder walk sorts files into bibliographies
 * and TeX sources, the TeX sources are scanned for cited keys, and each bibliography is parsed,
 * filtered by those keys and merged in the order of the walk. A bibliography that cannot be read
 * or parsed is noted in its own report and the others still count. collect_project_references runs
 * all this as a blocking job on the runtime and answers through a callback.
 */
#include "latex/bib_collect.h"

#include "base/error.h"
#include "base/log.h"
#include "base/read_file.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/utf8.h"
#include "latex/bbl.h"
#include "latex/latex_markup.h"
#include "platform/app_dirs.h"
#include "platform/path_guard.h"
#include "records/identifiers.h"

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quorval::latex {

namespace fs = std::filesystem;

namespace {

// The part of a file name after its last ".", as a path's extension is
// commonly defined: a name without ".", a name whose only "." is its first
// character, and ".." have none.
std::optional<std::string_view> bib_collect_extension(std::string_view name)
{
    // Needed because the search below would find the second dot and give ".." an empty extension.
    if (name == "..")
        return std::nullopt;
    std::size_t const dot = name.rfind('.');
    // "refs.old.bib" has the extension "bib", while ".bib" is a hidden file's whole name and has
    // none.
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return name.substr(dot + 1);
}

// `Bib` covers both ".bib" and ".bbl"; which parser reads the file is decided later from its
// content.
enum class BibCollectKind { Bib, Tex, Other };

BibCollectKind bib_collect_kind(std::string_view name)
{
    auto const extension = bib_collect_extension(name);
    if (!extension || !is_valid_utf8(*extension))
        return BibCollectKind::Other;
    std::string const lower = text::ascii_lower(*extension);
    if (lower == "bib" || lower == "bbl")
        return BibCollectKind::Bib;
    if (lower == "tex")
        return BibCollectKind::Tex;
    return BibCollectKind::Other;
}

// The whole file as UTF-8 text, or the reason it cannot be had. Only regular
// files are read: a FIFO would hold the reader forever and a device such as
// /dev/zero would never end.
Result<std::string> bib_collect_read_text(fs::path const& path)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
    // below can turn it away. The check uses the open descriptor, so it describes the same file
    // that is then read.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(os_errno_text(errno));
    struct stat info = {};
    // Each branch below only sets `text`, so the one close at the end serves them all.
    Result<std::string> text;
    if (::fstat(fd, &info) != 0) {
        text = std::unexpected(os_errno_text(errno));
    } else if (S_ISDIR(info.st_mode)) {
        // Opening a directory read-only succeeds, so its error has to be made here.
        text = std::unexpected(os_errno_text(EISDIR));
    } else if (!S_ISREG(info.st_mode)) {
        text = std::unexpected(std::string("not a regular file"));
    } else if (auto read = files::read_all(fd); !read) {
        text = std::unexpected(os_errno_text(read.error()));
    } else if (!is_valid_utf8(*read)) {
        text = std::unexpected(std::string("stream did not contain valid UTF-8"));
    } else {
        text = std::move(*read);
    }
    ::close(fd);
    return text;
}

constexpr std::string_view kBibCollectLogTarget = "orvantis_core::latex::bib_collect";

// Whether `path` (absolute and normal) is `root` or lies below it.
bool bib_collect_is_within(fs::path const& path, fs::path const& root)
{
    // A comparison of path text only, without touching the disk. Against "/p", "/p/refs/a.bib"
    // gives "refs/a.bib" and is inside, "/q/a.bib" gives "../q/a.bib" and is outside, and "/p"
    // itself gives "." and is inside. An empty result means that no relative path exists.
    auto const relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// Whether the walk may list or read `path`. A project comes from outside (an
// archive, a clone, a folder the user picked): a link in it, or the project
// itself, may lead to the user's keys, whose text would then travel on as
// references. Such paths are left out with a warning that names the project's
// own path, never where it leads.
bool bib_collect_may_use(fs::path const& path, fs::path const& real_root, EnvLookup const& env, bool is_link)
{
    if (!platform::guard_protected_path(path, platform::FollowFinalLink::Yes, platform::GuardedUse::Open, env)) {
        log::warn(kBibCollectLogTarget, "skipping a project path in a credential location",
            { { "path", path.string() } });
        return false;
    }
    // Only links need this test: the walk does not enter linked directories, so an ordinary file
    // it reaches already lies below the root.
    if (is_link && !bib_collect_is_within(platform::resolve_path(path, platform::FollowFinalLink::Yes), real_root)) {
        log::warn(kBibCollectLogTarget, "skipping a link that leads out of the project folder",
            { { "path", path.string() } });
        return false;
    }
    return true;
}

bool bib_collect_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool bib_collect_is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every line cut at its first "%" that no backslash escapes; line feeds stay.
std::string bib_collect_without_comments(std::string_view tex)
{
    std::string out;
    // Cutting comments never lengthens the text, so one allocation is enough.
    out.reserve(tex.size());
    std::size_t start = 0;
    while (start < tex.size()) {
        std::size_t const feed = tex.find('\n', start);
        std::size_t const end = feed == std::string_view::npos ? tex.size() : feed + 1;
        std::string_view const line = tex.substr(start, end - start);
        std::size_t cut = std::string_view::npos;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A backslash takes the next character with it. "50\% more" is therefore kept whole,
            // while in "a \\% note" the two backslashes pair up and the "%" starts a comment.
            if (line[i] == '\\') {
                ++i;
            } else if (line[i] == '%') {
                cut = i;
                break;
            }
        }
        if (cut == std::string_view::npos) {
            out += line;
        } else {
            out += line.substr(0, cut);
            // The line feed lies behind the cut and has to be put back, or the words on both sides
            // would join. A last line without one gains none.
            if (feed != std::string_view::npos)
                out += '\n';
        }
        start = end;
    }
    return out;
}

bool bib_collect_names_citation(std::string_view name)
{
    // Matches by substring and without regard to case, which takes in `\citep`, `\Citet`,
    // `\parencite` and `\nocite` without a list of commands. The length test only spares short
    // names the conversion.
    return name.size() >= 4 && text::ascii_lower(name).find("cite") != std::string::npos;
}

void bib_collect_add_keys(std::string_view inner, CitedKeys& cited)
{
    std::size_t start = 0;
    // `start` may equal the size after a trailing comma; the empty key this gives is dropped, so
    // "a, b," adds "a" and "b".
    while (start <= inner.size()) {
        std::size_t const comma = inner.find(',', start);
        std::size_t const end = comma == std::string_view::npos ? inner.size() : comma;
        std::string_view const key = trim_unicode_white_space(inner.substr(start, end - start));
        // `\nocite{*}` asks for the whole bibliography, so the star sets a flag and is not stored
        // as a key.
        if (key == "*")
            cited.cite_all = true;
        else if (!key.empty())
            cited.keys.emplace(key);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
}

// The year as a signed 32-bit decimal number: an optional sign, digits, nothing else.
std::optional<std::int32_t> bib_collect_parse_year(std::string_view text)
{
    // `from_chars` accepts a minus sign but no plus, so a plus is taken off first.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.starts_with('+'))
        return std::nullopt;
    std::int32_t year = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), year);
    // The number must use up the whole text: "2017a" gives nothing, and so does a value too large
    // for 32 bits.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return year;
}

// An absent field gives nullopt, while a field that is present but blank gives an empty string;
// callers that care tell the two apart.
std::optional<std::string> bib_collect_braced(BibtexEntry const& entry, std::string_view name)
{
    auto const value = entry.field(name);
    if (!value)
        return std::nullopt;
    return strip_outer_braces(*value);
}

// A default-constructed collection handed to `done` unless the worker hands
// over its own first: a job that throws or is dropped unrun still answers.
class BibCollectAnswer {
public:
    explicit BibCollectAnswer(std::move_only_function<void(records::BibCollection)> done)
        : m_done(std::move(done))
    {
    }
    // A moved-from optional still holds a moved-from value. The exchange empties it, as otherwise
    // the source's destructor would try to answer as well.
    BibCollectAnswer(BibCollectAnswer&& other) noexcept
        : m_done(std::exchange(other.m_done, std::nullopt))
    {
    }
    BibCollectAnswer(BibCollectAnswer const&) = delete;
    BibCollectAnswer& operator=(BibCollectAnswer const&) = delete;
    // Assignment would replace a callback that may still be waiting for its answer, so ownership
    // moves only by construction.
    BibCollectAnswer& operator=(BibCollectAnswer&&) = delete;
    ~BibCollectAnswer()
    {
        if (!m_done)
            return;
        try {
            send(records::BibCollection {});
        } catch (...) {
            // A destructor must not throw; the caller's callback failed on the empty answer too.
        }
    }

    void send(records::BibCollection collection)
    {
        // The first answer wins; later calls, the destructor's included, do nothing.
        if (!m_done)
            return;
        auto done = std::move(*m_done);
        // Cleared before the call, so that a callback that throws is not called a second time from
        // the destructor.
        m_done.reset();
        done(std::move(collection));
    }

private:
    std::optional<std::move_only_function<void(records::BibCollection)>> m_done;
};

} // namespace

void collect_bib_sources(fs::path const& folder, std::vector<fs::path>& bib_files, std::vector<fs::path>& tex_files)
{
    collect_bib_sources(folder, bib_files, tex_files, platform::user_environment());
}

void collect_bib_sources(fs::path const& folder, std::vector<fs::path>& bib_files, std::vector<fs::path>& tex_files,
    EnvLookup const& env)
{
    // Resolved once, so a project opened through a link is compared by its real location when
    // links inside it are checked.
    auto const real_root = platform::resolve_path(folder, platform::FollowFinalLink::Yes);
    // `is_link` is false even if the folder is itself a link: the user chose it, and it cannot lie
    // outside itself. The credential check still applies.
    if (!bib_collect_may_use(folder, real_root, env, false))
        return;
    // An explicit stack of open listings keeps the depth-first order without
    // recursion, however deep the tree.
    std::vector<fs::directory_iterator> open;
    std::error_code ec;
    fs::directory_iterator first(folder, ec);
    if (ec)
        return;
    open.push_back(std::move(first));
    while (!open.empty()) {
        auto& listing = open.back();
        // A default-constructed iterator is the end of any listing, so this directory is done and
        // the walk returns to its parent.
        if (listing == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        // The entry is copied and the listing advanced before anything is pushed: a push may move
        // the vector's elements and leave `listing` dangling.
        fs::directory_entry const entry = *listing;
        listing.increment(ec);
        if (ec) {
            // A listing that breaks off contributes what it gave so far.
            listing = fs::directory_iterator();
            ec.clear();
        }
        std::string const name = entry.path().filename().string();
        fs::file_status const own = entry.symlink_status(ec);
        bool const is_link = !ec && fs::is_symlink(own);
        if (is_link) {
            // A link to a directory is not entered, so a link back to a parent cannot send the
            // walk round in circles. A link to a file goes on to the checks below.
            fs::file_status const target = fs::status(entry.path(), ec);
            if (!ec && fs::is_directory(target))
                continue;
        } else if (!ec && fs::is_directory(own)) {
            // Applies to directories only: ".git" is passed over, but a file such as ".refs.bib"
            // is still considered.
            if (name.starts_with('.') || name == "node_modules")
                continue;
            if (!bib_collect_may_use(entry.path(), real_root, env, false))
                continue;
            // A directory that cannot be listed is left out and the walk goes on.
            fs::directory_iterator inner(entry.path(), ec);
            if (!ec)
                open.push_back(std::move(inner));
            ec.clear();
            continue;
        }
        ec.clear();
        auto const kind = bib_collect_kind(name);
        // The guard runs only for files that would be read, so other files in the project cause no
        // warnings.
        if (kind != BibCollectKind::Other && !bib_collect_may_use(entry.path(), real_root, env, is_link))
            continue;
        switch (kind) {
        case BibCollectKind::Bib:
            bib_files.push_back(entry.path());
            break;
        case BibCollectKind::Tex:
            tex_files.push_back(entry.path());
            break;
        case BibCollectKind::Other:
            break;
        }
    }
}

void scan_cited_keys(std::string_view tex, CitedKeys& cited)
{
    // Comments go first, so a citation that is commented out does not count. The view below points
    // into this string, which has to live as long as the scan.
    std::string const text = bib_collect_without_comments(tex);
    std::string_view const s(text);
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\\') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < s.size() && bib_collect_is_letter(s[j]))
            ++j;
        if (j == i + 1) {
            i += 2; // An escaped character such as "\%" or "\\".
            continue;
        }
        std::string_view const name = s.substr(i + 1, j - i - 1);
        // From here the scan is past the command name, so each `continue` below makes progress.
        i = j;
        if (!bib_collect_names_citation(name))
            continue;
        if (i < s.size() && s[i] == '*')
            ++i;
        // Tells an option that never closes, which spoils the command, from the ordinary end of
        // the options.
        bool options_closed = true;
        while (true) {
            while (i < s.size() && bib_collect_is_space(s[i]))
                ++i;
            if (i >= s.size() || s[i] != '[')
                break;
            // Citations may carry several options before the keys: in "\citep[see][p. 3]{doe17}"
            // both brackets are skipped and "doe17" is read.
            auto const close = balanced_group_end(s, i, '[', ']');
            if (!close) {
                options_closed = false;
                break;
            }
            i = *close + 1;
        }
        if (!options_closed || i >= s.size() || s[i] != '{')
            continue;
        auto const close = balanced_group_end(s, i, '{', '}');
        if (!close) {
            // Only the brace that never closes is stepped over, so citations after it are still
            // found.
            ++i;
            continue;
        }
        bib_collect_add_keys(s.substr(i + 1, *close - i - 1), cited);
        i = *close + 1;
    }
}

records::BibEntry bib_entry_from_bibtex(BibtexEntry const& entry)
{
    records::BibEntry out;
    out.cite_key = entry.key;
    // The type is lower-cased so that "@Article" and "@article" compare equal; the key keeps its
    // case, as citations are matched against it exactly.
    out.entry_type = text::ascii_lower(entry.entry_type);
    out.title = bib_collect_braced(entry, "title");
    // Names are parsed from the raw value, unlike the other fields. A list that cannot be parsed
    // leaves the authors empty and the entry stands.
    if (auto const raw = entry.raw_field("author")) {
        if (auto persons = parse_bibtex_names(*raw)) {
            for (auto const& person : *persons)
                out.authors.push_back(format_person_name(person));
        }
    }
    if (auto const year = entry.field("year"))
        out.year = bib_collect_parse_year(*year);
    if (!out.year) {
        // The biblatex `date` field may hold a full date: "2017-06-12" is cut at its first hyphen
        // to "2017", and a value without a hyphen is used whole.
        if (auto const date = entry.field("date"))
            out.year = bib_collect_parse_year(std::string_view(*date).substr(0, date->find('-')));
    }
    out.journal = bib_collect_braced(entry, "journal");
    // `journaltitle` is biblatex's name for the field. It is tried only when `journal` is absent,
    // not when it is present but blank.
    if (!out.journal)
        out.journal = bib_collect_braced(entry, "journaltitle");
    out.booktitle = bib_collect_braced(entry, "booktitle");
    out.publisher = bib_collect_braced(entry, "publisher");
    out.pages = bib_collect_braced(entry, "pages");
    out.volume = bib_collect_braced(entry, "volume");
    out.number = bib_collect_braced(entry, "number");
    out.url = bib_collect_braced(entry, "url");
    out.doi = bib_collect_braced(entry, "doi");
    // A blank DOI is treated as absent.
    if (out.doi && out.doi->empty())
        out.doi.reset();
    if (auto eprint = bib_collect_braced(entry, "eprint"); eprint && !eprint->empty()) {
        auto found = records::extract_arxiv_id(*eprint);
        out.arxiv_id = found ? std::move(found) : std::move(eprint);
    } else {
        // Without an `eprint` value, these fields are tried in turn and the first that holds an
        // arXiv id ends the search. The assignment inside the condition is intended.
        for (std::string_view const name : { "note", "howpublished", "url" }) {
            if (auto const value = entry.field(name)) {
                if ((out.arxiv_id = records::extract_arxiv_id(*value)))
                    break;
            }
        }
    }
    return out;
}

records::BibCollection read_bib_files(fs::path const& folder)
{
    return read_bib_files(folder, platform::user_environment());
}

records::BibCollection read_bib_files(fs::path const& folder, EnvLookup const& env)
{
    std::vector<fs::path> bib_files;
    std::vector<fs::path> tex_files;
    collect_bib_sources(folder, bib_files, tex_files, env);
    records::BibCollection collection;
    // With no bibliography there is nothing to filter, so the TeX files are not opened and
    // `cite_filter` stays unset.
    if (bib_files.empty())
        return collection;

    CitedKeys cited;
    std::size_t tex_read = 0;
    for (auto const& tex : tex_files) {
        auto text = bib_collect_read_text(tex);
        // A TeX file that cannot be read is passed over and does not count towards `tex_read`.
        if (!text)
            continue;
        ++tex_read;
        scan_cited_keys(*text, cited);
    }
    // Set as soon as one TeX file was read, even if it cites nothing. Under `cite_all` the key
    // count is reported as 0, since the keys then decide nothing.
    if (tex_read > 0)
        collection.cite_filter = records::CiteFilter { tex_read, cited.cite_all, cited.cite_all ? 0 : cited.keys.size() };
    // Filtering needs at least one key: a project whose TeX files cite nothing keeps all its
    // entries instead of losing them.
    bool const filtering = collection.cite_filter && !cited.cite_all && !cited.keys.empty();

    // Shared by all files, so a key kept from one bibliography hides the same key in later ones.
    std::set<std::string, std::less<>> kept_keys;
    for (auto const& path : bib_files) {
        records::BibFileReport report;
        report.file = path.string();
        std::vector<records::BibEntry> entries;
        auto text = bib_collect_read_text(path);
        if (!text) {
            report.format = records::BibFormat::Empty;
            report.error = fmt::format("read failed: {}", text.error());
        } else if (trim_unicode_white_space(*text).empty()) {
            report.format = records::BibFormat::Empty;
        } else if (text->find("\\bibitem") != std::string::npos
                   || text->find("\\begin{thebibliography}") != std::string::npos) {
            // The content decides, not the extension: a ".bib" file that holds `\bibitem` entries
            // is read as a list, and a ".bbl" file without these marks as BibTeX.
            report.format = records::BibFormat::Thebibliography;
            auto list = parse_bbl(*text);
            report.seen = list.seen;
            report.parsed = list.references.size();
            report.skipped = std::move(list.skipped);
            entries = std::move(list.references);
        } else {
            report.format = records::BibFormat::Bibtex;
            auto db = parse_bibtex(*text);
            if (!db) {
                // `entries` stays empty here, and the file still gets its report below.
                report.error = fmt::format("biblatex parse failed: {}", db.error());
            } else {
                entries.reserve(db->entries.size());
                for (auto const& entry : db->entries)
                    entries.push_back(bib_entry_from_bibtex(entry));
                report.seen = entries.size();
                report.parsed = entries.size();
            }
        }
        std::size_t kept = 0;
        for (auto& entry : entries) {
            // Uncited entries are dropped before their key is recorded, so `kept_keys` holds only
            // the keys of references that were taken.
            if (filtering && !cited.keys.contains(entry.cite_key))
                continue;
            if (!kept_keys.insert(entry.cite_key).second)
                continue;
            collection.references.push_back(std::move(entry));
            ++kept;
        }
        // Filled only under a filter. It counts what is left after duplicates are dropped too, so
        // it may be lower than the number of cited entries in the file.
        if (filtering)
            report.kept = kept;
        collection.files.push_back(std::move(report));
    }
    return collection;
}

void collect_project_references(rt::Runtime& runtime, fs::path folder,
                                std::move_only_function<void(records::BibCollection)> done)
{
    // The callback is wrapped before the job is handed over, so a job dropped unrun still answers
    // from the wrapper's destructor. The lambda is mutable because sending empties the wrapper. In
    // a normal run `done` is called inside the job, not on the caller's thread.
    runtime.spawn_blocking([folder = std::move(folder), answer = BibCollectAnswer(std::move(done))]() mutable {
        answer.send(read_bib_files(folder));
    });
}

std::string strip_outer_braces(std::string_view text)
{
    std::string_view const trimmed = trim_unicode_white_space(text);
    // One outer pair is removed, so "{{BERT}}" becomes "{BERT}". The size test keeps the length
    // below from wrapping round.
    if (trimmed.size() > 1 && trimmed.front() == '{' && trimmed.back() == '}')
        return std::string(trim_unicode_white_space(trimmed.substr(1, trimmed.size() - 2)));
    return std::string(trimmed);
}

std::string format_person_name(BibtexPerson const& person)
{
    std::string rest;
    // Prefix, family and suffix are joined in this order without gaps for empty parts. With the
    // given name in front, "Ada", "van", "Berg" and "Jr" become "Ada van Berg Jr".
    for (std::string const* part : { &person.prefix, &person.family, &person.suffix }) {
        if (part->empty())
            continue;
        if (!rest.empty())
            rest += ' ';
        rest += *part;
    }
    if (person.given.empty())
        return rest;
    // Trimming matters when the person has only a given name, as the join then leaves a space at
    // the end.
    return std::string(trim_unicode_white_space(person.given + " " + rest));
}

} // namespace quorval::latex
