/*
 * Copies a document from the local disk into a new paper folder and describes it there.
 * import_local_document checks the path on the caller's thread, then a blocking job places the
 * file, a ".pdf" copy goes through compression, and a further job writes the records. One
 * LocalImportState is moved from step to step, so it has a single owner at a time and needs no
 * lock of its own. A failed copy or metadata write removes the new folder and fails the import,
 * while a failure in compression, the attachment list or the text extraction is just logged.
 */
#include "imports/local_import.h"

#include "imports/import_steps.h"

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "doctext/document_text.h"
#include "doctext/properties.h"
#include "pdf/compress_entry.h"
#include "pdf/text.h"
#include "platform/app_dirs.h"
#include "records/attachments.h"
#include "records/metadata_yaml.h"
#include "universe/path_scope.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace quorval::imports {

namespace fs = std::filesystem;

constexpr std::string_view kLocalImportLogTarget = "orvantis_core::fetch::manual";


// Sets the message and the code; the other fields keep their defaults.
ManualImportResult import_failure(std::string error, std::string_view code)
{
    ManualImportResult result;
    result.error = std::move(error);
    result.code = std::string(code);
    return result;
}

// Trims each name and drops blanks and exact repeats, keeping the order of first appearance. The
// comparison is case-sensitive: " Ann ", "", "Ann", "ann" gives "Ann", "ann".
std::vector<std::string> clean_author_names(std::span<std::string const> names)
{
    std::vector<std::string> out;
    for (auto const& name : names) {
        auto const trimmed = trim_unicode_white_space(name);
        if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end())
            continue;
        out.emplace_back(trimmed);
    }
    return out;
}

// Turns blank text into an absent value, so that a title of spaces falls through to the next title
// source instead of being stored.
static std::optional<std::string> local_import_trimmed(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto const trimmed = trim_unicode_white_space(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

static bool local_import_has_visible_text(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        // Works on code points, not bytes, since white space outside ASCII takes several bytes;
        // the call itself advances `i`.
        if (!is_unicode_white_space(next_code_point(text, i)))
            return true;
    }
    return false;
}

// Whether `parent_dir` lies inside a universe this process has open, also once
// links are followed: the paper folder must not be made anywhere else on disk.
// The dispatcher has checked the command's argument already; a caller in the
// core gets the same check here.
static bool parent_dir_in_open_universe(std::string const& parent_dir, OpenUniverseCheck const& is_open)
{
    universe::PathScopeContext const context { .is_open_root = is_open, .env = platform::user_environment() };
    return universe::check_path_scope("parentDir", parent_dir, universe::PathScope::InOpenUniverse, context).has_value();
}

// Reads at most five bytes in one call. Opened without blocking, so a FIFO
// named like a PDF reads short instead of hanging the import.
static Result<bool> local_file_has_pdf_header(fs::path const& path)
{
    files::UniqueFd const fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid())
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    std::array<char, 5> head {};
    auto const got = ::read(fd.get(), head.data(), head.size());
    if (got < 0) {
        // A FIFO with a writer but no data yet ends here and counts as "no header", not as a read
        // error.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    }
    // The marker must stand at the very first byte. A shorter file fails on the count: "%PDF"
    // alone reads 4 bytes.
    return got == 5 && std::string_view(head.data(), 5) == "%PDF-";
}

namespace {

// What the first half of the import hands to the second.
struct LocalImportState {
    LocalPdfImportArgs args;
    std::shared_ptr<rt::KeyedLocks> folder_locks;
    // Kept apart from `args.local_path`, which still holds the untrimmed text.
    std::string source; // Trimmed `local_path`.
    records::AttachmentKind kind = records::AttachmentKind::Other;
    bool is_pdf = false;
    std::string id;
    fs::path folder;
    fs::path copied;
};

} // namespace

// Steps up to the copy: checks, the folder and the file. Blocking.
static std::optional<ManualImportResult> place_local_file(LocalImportState& state, OpenUniverseCheck const& is_open)
{
    // Has to precede new_paper_folder, which would create missing parent folders wherever the path
    // points.
    if (!parent_dir_in_open_universe(state.args.parent_dir, is_open))
        return import_failure("parent_dir is not inside an open universe: " + state.args.parent_dir, "parse-error");

    std::error_code error;
    if (!fs::exists(state.source, error) || error)
        return import_failure("file not found: " + state.source, "not-found");

    // The whole path is lowered, so "/d/Paper.PDF" is judged as "/d/paper.pdf".
    state.kind = records::attachment_kind_from_extension(text::ascii_lower(state.source));
    if (state.kind == records::AttachmentKind::WebUrl || state.kind == records::AttachmentKind::Other)
        return import_failure("unsupported file type (supported: pdf, docx, xlsx/xls, pptx, epub, txt/md)", "parse-error");
    state.is_pdf = state.kind == records::AttachmentKind::Pdf;

    if (state.is_pdf) {
        // Read before the folder is made, so a refused file leaves nothing behind on disk.
        auto const header = local_file_has_pdf_header(state.source);
        if (!header)
            return import_failure("read source file: " + header.error(), "unknown");
        if (!*header)
            return import_failure("selected file is not a PDF (missing %PDF- header)", "parse-error");
    }

    auto made = new_paper_folder(state.args.parent_dir);
    if (!made)
        return import_failure("create folder: " + made.error(), "unknown");
    state.id = std::move(made->id);
    state.folder = std::move(made->folder);

    state.copied = state.folder / (state.id + "." + stored_file_extension(state.source));
    auto const copied = files::atomic_copy_file(state.source, state.copied);
    if (!copied) {
        // The folder exists from here on, so a failed copy must take it away before reporting.
        remove_new_paper_folder(state.folder);
        return import_failure("copy file: " + copied.error().text(), "unknown");
    }
    // Empty means success: the id, the folder and the copy's path are now set for the later steps.
    return std::nullopt;
}

// The "bin" fallback keeps a stored name from ending in a bare dot.
std::string stored_file_extension(std::string_view source)
{
    auto extension = doctext::file_extension_lowercase(fs::path(source));
    return extension.empty() ? std::string("bin") : extension;
}

// "deep_learning-notes" becomes "deep learning notes". Runs are not collapsed, so "a__b" keeps two
// spaces. Replacing these ASCII bytes cannot break a multi-byte character, so valid UTF-8 stays
// valid.
std::optional<std::string> title_from_file_name(std::string_view stem)
{
    if (stem.empty() || !is_valid_utf8(stem))
        return std::nullopt;
    std::string title(stem);
    std::replace(title.begin(), title.end(), '_', ' ');
    std::replace(title.begin(), title.end(), '-', ' ');
    return title;
}

// A failed read and a document without a title look the same to the caller, which then moves on to
// its own fallback.
std::optional<std::string> pdf_title_or_nothing(std::string const& path, std::optional<std::string> const& hint)
{
    try {
        auto title = pdf::pdf_title_from_pdfium(path, hint ? std::optional<std::string_view>(*hint) : std::nullopt);
        if (title)
            return std::move(*title);
    } catch (std::exception const&) {
        // A reader that breaks down counts as finding no title.
    }
    return std::nullopt;
}

void pdf_title_job(rt::Runtime& runtime, std::string path, std::optional<std::string> hint,
    std::move_only_function<void(std::optional<std::string>)> done)
{
    // The answer goes through a shared slot so that a job the pool drops
    // (shutdown) still answers nothing instead of never.
    struct PdfTitleJobAnswer {
        std::move_only_function<void(std::optional<std::string>)> done;
        bool answered = false;
        // Runs when the last holder of the slot lets go. After a finished job `answered` is set
        // and nothing happens; for a dropped job this is the one call of `done`.
        ~PdfTitleJobAnswer()
        {
            if (!answered && done)
                done(std::nullopt);
        }
    };
    auto answer = std::make_shared<PdfTitleJobAnswer>();
    answer->done = std::move(done);
    runtime.spawn_blocking([answer, path = std::move(path), hint = std::move(hint)]() {
        auto title = pdf_title_or_nothing(path, hint);
        // Set before the call, so the destructor does not answer a second time even if `done`
        // throws.
        answer->answered = true;
        answer->done(std::move(title));
    });
}

// Steps from the title on. Blocking.
static ManualImportResult describe_local_file(LocalImportState const& state)
{
    // stem() cuts the last extension only: "/d/deep_learning.v2.pdf" gives "deep learning.v2".
    auto const name_title = title_from_file_name(fs::path(state.source).stem().native());
    auto const given_title = local_import_trimmed(state.args.title);
    auto authors = clean_author_names(state.args.authors);

    std::optional<std::string> document_title;
    std::vector<std::string> document_authors;
    // The document is opened only when the caller left the title or the authors out. A PDF can
    // supply just a title here, the other kinds authors as well.
    if (!given_title || authors.empty()) {
        if (doctext::file_extension_lowercase(state.copied) == "pdf") {
            // Already on the blocking pool: the title job's body, run in place.
            document_title = pdf_title_or_nothing(import_path_text(state.copied), name_title);
        } else {
            try {
                // If this throws, neither value has been assigned, and the document counts as
                // having no properties.
                auto properties = doctext::document_properties(state.copied);
                document_title = std::move(properties.title);
                document_authors = std::move(properties.authors);
            } catch (std::exception const&) {
            }
        }
    }

    auto const url = "file://" + state.source;
    records::PaperMetadata metadata;
    metadata.id = state.id;
    // The order is the caller's title, the document's, the file name's, then "Untitled". With no
    // title given and none in "deep_learning.docx", the paper is called "deep learning".
    metadata.title = given_title.value_or(document_title.value_or(name_title.value_or("Untitled")));
    // Names from the caller replace the document's list as a whole; the two are not merged.
    metadata.authors = authors.empty() ? std::move(document_authors) : std::move(authors);
    metadata.abstract = local_import_trimmed(state.args.abstract);
    metadata.url = url;

    auto const metadata_path = state.folder / "metadata.yaml";
    // The last step that can fail the import, and so the last that removes the folder.
    auto const written = files::atomic_write_blocking(metadata_path, records::render_metadata_yaml(metadata));
    if (!written) {
        remove_new_paper_folder(state.folder);
        return import_failure("write metadata.yaml: " + written.error().text(), "unknown");
    }

    auto attachment = records::new_local_file_attachment(state.copied, state.folder, state.kind, url);
    // The lock table is dereferenced without a test, so callers must pass one.
    if (auto const listed = records::write_attachments_file_blocking(*state.folder_locks, state.folder,
        { std::move(attachment) }); !listed) {
        log::warn(kLocalImportLogTarget,
            "import_local_pdf: failed to write attachments.json (legacy fallback will synthesize one)",
            { { "error", listed.error() } });
    }

    if (!state.is_pdf) {
        // Holds an error until the extraction replaces it, so a returned error and an exception
        // reach the same log line.
        Result<std::string> text = std::unexpected(std::string("text extraction failed"));
        try {
            text = doctext::extract_document_text(state.copied);
        } catch (std::exception const& e) {
            text = std::unexpected(std::string(e.what()));
        }
        if (!text) {
            log::warn(kLocalImportLogTarget, "import_local_pdf: fulltext extraction failed", { { "error", text.error() } });
        } else if (local_import_has_visible_text(*text)) {
            if (auto const saved = files::atomic_write_blocking(state.folder / "fulltext.txt", *text); !saved) {
                log::warn(kLocalImportLogTarget, "import_local_pdf: failed to write fulltext.txt",
                    { { "error", saved.error().text() } });
            }
        }
    }

    ManualImportResult result;
    result.ok = true;
    result.mode = "local";
    result.folder_path = import_path_text(state.folder);
    // For other kinds the path stays absent, although the copy is in the folder.
    if (state.is_pdf)
        result.pdf_path = import_path_text(state.copied);
    result.metadata_path = import_path_text(metadata_path);
    return result;
}

// `done` runs on the caller's thread, before this returns, when the path is empty or relative;
// otherwise it is called from a later job. `runtime` is captured by reference and must outlive
// those jobs.
void import_local_document(rt::Runtime& runtime, std::shared_ptr<rt::KeyedLocks> folder_locks, LocalPdfImportArgs args,
    OpenUniverseCheck is_open_universe, std::move_only_function<void(ManualImportResult)> done)
{
    auto state = std::make_unique<LocalImportState>();
    state->folder_locks = std::move(folder_locks);
    // Must be read before the next line moves `args` away.
    state->source = std::string(trim_unicode_white_space(args.local_path));
    state->args = std::move(args);
    if (state->source.empty()) {
        done(import_failure("local_path is empty", "parse-error"));
        return;
    }
    if (!fs::path(state->source).is_absolute()) {
        done(import_failure("local_path must be an absolute path", "parse-error"));
        return;
    }

    runtime.spawn_blocking([&runtime, state = std::move(state), is_open = std::move(is_open_universe),
                               done = std::move(done)]() mutable {
        if (auto failed = place_local_file(*state, is_open)) {
            done(std::move(*failed));
            return;
        }
        // Starts a new job instead of calling describe_local_file directly, so the blocking work
        // stays on the pool whichever thread the compression answers on.
        auto describe = [&runtime, done = std::move(done)](std::unique_ptr<LocalImportState> placed) mutable {
            runtime.spawn_blocking([state = std::move(placed), done = std::move(done)]() mutable {
                done(describe_local_file(*state));
            });
        };
        if (!state->copied.native().ends_with(".pdf")) {
            describe(std::move(state));
            return;
        }
        // Copied out first because `state` is moved into the callback within the same call, where
        // reading the path through it could come too late.
        auto const copied = state->copied;
        pdf::compress_pdf_file_async(runtime, copied,
            [state = std::move(state), describe = std::move(describe)](auto compressed) mutable {
                // A failed compression does not stop the import, which goes on with the copy.
                if (!compressed) {
                    log::debug(kLocalImportLogTarget, "pdf compress: local import left unchanged",
                        { { "error", compressed.error() } });
                }
                describe(std::move(state));
            });
    });
}

} // namespace quorval::imports
