/*
 * Carries a paper's files to and from a share over HTTP. The sending side lists digests and sizes
 * with `hash_share_files`, then passes each file to `upload_share_file`, which sends it whole or
 * in chunks. The receiving side runs in a fixed order: `prepare_share_staging` empties a staging
 * folder, `download_share_blob` fills it one checked file at a time, and `install_shared_paper`
 * moves it into place under a new id, or `discard_share_staging` removes it. The handlers at the
 * end read the arguments, call these functions and turn their plain-text errors into JSON.
 */
#include "commands/web/org_share.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "areas/area_setup.h"
#include "base/atomic_file.h"
#include "base/json_record.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "dispatch/dispatcher.h"
#include "records/metadata_yaml.h"
#include "universe/share_paths.h"

namespace quorval {

namespace fs = std::filesystem;

namespace {

// Files are hashed through one buffer this size: memory stays flat whatever
// the file's size.
constexpr std::size_t kOrgShareHashBuffer = 262'144;

std::string org_share_os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Gives texts such as "/tmp/a.pdf: No such file or directory" for ENOENT. The errno arrives by
// value, so building the path's text cannot change it first.
std::string org_share_failure(fs::path const& path, int error)
{
    return path.string() + ": " + org_share_os_text(error);
}

std::string org_share_failure(fs::path const& path, std::error_code const& error)
{
    return path.string() + ": " + error.message();
}

// A token pasted with a line feed at its end, "abc\n", becomes "abc", so that line feed does not
// reach the Authorization header.
std::string org_share_token(std::string const& token) { return std::string(trim_unicode_white_space(token)); }


// Ends the hash, so it is called once per hasher, after the last update. The 32 bytes of SHA-256
// become 64 lower-case hex digits; nullopt means that the library failed, not that the input was
// empty.
std::optional<std::string> org_share_digest_hex(Sha256Hasher& hasher)
{
    auto const digest = hasher.finish();
    if (!digest)
        return std::nullopt;
    std::string hex;
    hex_encode_lower(*digest, hex);
    return hex;
}

// Reads `fd` until `buffer` is full or the file ends: the count read, or the errno.
std::expected<std::size_t, int> org_share_fill(int fd, char* buffer, std::size_t size)
{
    std::size_t filled = 0;
    // One `read` may give less than was asked before the file ends: of 100 bytes, 60 and then 40.
    // `upload_share_file` takes a short count as the end of the file, so returning after the first
    // partial read would cut the upload off.
    while (filled < size) {
        auto const got = ::read(fd, buffer + filled, size - filled);
        // A signal that interrupts the call before any byte is read is no failure; the same read
        // is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(errno);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// Whether `file`, once its links are followed, lies below `real_root`. A file
// that cannot be resolved (missing) passes: opening it says what is wrong.
enum class LinkFollowing : bool { ToDo, Done };

// Compares whole path components, not text. With root /u/s, the file /u/s/a.pdf gives "a.pdf" and
// passes; /u/s2/a.pdf gives "../s2/a.pdf" and is refused, though its text begins like the root's;
// the root itself gives "." and is refused too.
bool org_share_lies_below(fs::path const& file, fs::path const& real_root, LinkFollowing links = LinkFollowing::ToDo)
{
    std::error_code error;
    // `Done` is for a path the caller has already resolved and that may not exist yet; `canonical`
    // would fail on it, and the failure would count as passing.
    auto const real = links == LinkFollowing::Done ? file : fs::canonical(file, error);
    if (error || real_root.empty())
        return true;
    auto const inside = real.lexically_relative(real_root);
    return !inside.empty() && *inside.begin() != ".." && inside != ".";
}

} // namespace

// Gives one row per path, in the order of `paths`, a repeated path giving a repeated row. The
// first failure drops the rows made so far, so a caller gets the full list or none. An empty list
// returns no rows without touching the disk.
Result<std::vector<SharedFileHash>> hash_share_files(fs::path const& root, std::vector<std::string> const& paths)
{
    std::vector<SharedFileHash> rows;
    rows.reserve(paths.size());
    std::unique_ptr<char[]> buffer;
    std::optional<fs::path> real_root;
    for (auto const& relative : paths) {
        auto const file = QV_TRY(resolve_share_path(root, relative));
        // A link in the sent folder that leads out of it is not followed: the
        // share would carry a file the user never put in the folder.
        if (!real_root) {
            std::error_code ignored;
            real_root = fs::canonical(root, ignored);
        }
        if (!org_share_lies_below(file, *real_root))
            return std::unexpected("unsafe path in share: " + relative);
        // Not blocking on a pipe planted under a share's name: its read fails instead.
        files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd.valid())
            return std::unexpected(org_share_failure(file, errno));
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        auto hasher = Sha256Hasher::create();
        if (!hasher)
            return std::unexpected(org_share_failure(file, ENOMEM));
        // Allocated at the first file and used again for the rest. Its bytes start out undefined,
        // which does no harm because only the `got` bytes just read are passed to the hasher.
        if (!buffer)
            buffer = std::make_unique_for_overwrite<char[]>(kOrgShareHashBuffer);
        // Counted from the bytes hashed and not taken from the file's metadata, so size and digest
        // describe the same content even when the file grows meanwhile. With full reads, 600,000
        // bytes arrive as 262,144, 262,144 and 75,712, then a read of 0 ends the loop.
        std::uint64_t size = 0;
        for (;;) {
            auto const got = ::read(fd.get(), buffer.get(), kOrgShareHashBuffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(org_share_failure(file, errno));
            if (got == 0)
                break;
            if (!hasher->update(std::string_view(buffer.get(), static_cast<std::size_t>(got))))
                return std::unexpected(org_share_failure(file, ENOMEM));
            size += static_cast<std::uint64_t>(got);
        }
        auto hex = org_share_digest_hex(*hasher);
        if (!hex)
            return std::unexpected(org_share_failure(file, ENOMEM));
        rows.push_back({ relative, std::move(*hex), size });
    }
    return rows;
}

Result<fs::path> prepare_share_staging(fs::path const& root, std::string_view share_id)
{
    // The id becomes a folder name in a path that is later removed with all its content, so it is
    // checked before any path is built from it.
    if (!is_share_id(share_id))
        return std::unexpected(std::string("invalid share id"));
    auto const staging = root / universe::kPrivateFolderName / universe::kIncomingFolderName / std::string(share_id);
    std::error_code error;
    // A link planted as `.orvantis` or `incoming` would have the share
    // received, and an old folder removed, outside the universe.
    auto const real_root = fs::canonical(root, error);
    // `weakly_canonical` resolves the part of the path that exists and keeps the rest as written,
    // so the check also works at a first reception, when the staging folder is not there yet.
    auto const real_staging = fs::weakly_canonical(staging, error);
    if (!real_root.empty() && !error && !org_share_lies_below(real_staging, real_root, LinkFollowing::Done))
        return std::unexpected(std::string("not a share staging folder"));
    error.clear();
    // Every reception starts from an empty folder, whatever an earlier try left.
    if (fs::exists(fs::symlink_status(staging, error))) {
        // `remove_all` removes a link itself and not what it points to. As `symlink_status` also
        // sees a link whose target is gone, such a link is cleared as well and the name is free
        // for `create_directories`.
        fs::remove_all(staging, error);
        if (error)
            return std::unexpected(org_share_failure(staging, error));
    }
    // Makes the folders above the staging folder too, where they are missing.
    fs::create_directories(staging, error);
    if (error)
        return std::unexpected(org_share_failure(staging, error));
    return staging;
}

namespace {

// The folder that will hold `relative`'s file below the staging folder
// `base`, made where missing, one component at a time without following a
// link: a link planted inside the staging folder cannot send the file out of
// it, nor onto a paper's own files.
Result<files::UniqueFd> open_share_parent(fs::path const& base, std::string_view relative)
{
    files::UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return std::unexpected(org_share_failure(base, errno));
    auto shown = base;
    std::size_t start = 0;
    // Only components followed by a slash are entered. For "figures/a/p.png" this opens "figures",
    // then "a", and leaves "p.png" to the caller; for "p.png" the loop does not run and the
    // staging folder itself is returned.
    for (auto slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', start)) {
        std::string const part(relative.substr(start, slash - start));
        start = slash + 1;
        shown /= part;
        // EEXIST is the usual case from the second file of a folder on. It also comes when the
        // name is a plain file or a link; the `openat` that follows refuses both through
        // O_DIRECTORY and O_NOFOLLOW.
        if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(org_share_failure(shown, errno));
        files::UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            // Kept before `fstatat`, which may overwrite errno.
            int const failure = errno;
            struct stat status {};
            // The failed open can give the same errno for a link as for a plain file, so the entry
            // is looked at without following it: a link is reported as an unsafe path, anything
            // else with the system's own text.
            if (::fstatat(current.get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
                return std::unexpected("unsafe path in share: " + std::string(relative));
            return std::unexpected(org_share_failure(shown, failure));
        }
        current = std::move(next);
    }
    return current;
}

// What one download has got to, shared by the client's callbacks. Its files
// are named relative to the open folder that holds them.
struct OrgShareDownload {
    fs::path destination;
    files::UniqueFd folder;
    // The full path, used in messages only; the file itself is reached through `folder` and
    // `temp_name`.
    std::string temp;
    // Empty whenever there is no temporary file to remove; `drop_temp` relies on this.
    std::string temp_name;
    files::UniqueFd file;
    std::optional<Sha256Hasher> hasher;
    int status = 0;
    // Kept apart from `failure` so that the caller can name the HTTP status instead of the error
    // that comes from stopping the transfer.
    bool refused_status = false;
    // The reason a callback stopped the transfer. It takes precedence over the client's own error,
    // which would tell only that the transfer ended.
    std::optional<std::string> failure;

    // Returning false stops the transfer. The temporary file is made only after a success status,
    // so a refused answer, such as a 404 page, writes nothing to the folder.
    bool on_head(net::HttpResponseHead const& head)
    {
        status = head.status;
        if (!head.is_success()) {
            refused_status = true;
            return false;
        }
        // Made exclusively under a random name: never another file of the share,
        // nor a second download's temporary, nor through a link (O_EXCL). Named
        // through the open folder itself, so no link on the way is followed.
        temp_name = fs::path(partial_download_template(destination)).filename().string();
        auto in_folder = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + temp_name;
        // Replaces the template's placeholder characters inside `in_folder` itself, which is why
        // the final name is read back from it below. The suffix length tells the call how many
        // characters at the end to leave alone.
        int const fd = ::mkostemps(in_folder.data(), static_cast<int>(kPartialDownloadSuffix.size()), O_CLOEXEC);
        // Taken at once, because the string work that follows may change errno before the message
        // is built.
        int const error = fd < 0 ? errno : 0;
        temp_name = fs::path(in_folder).filename().string();
        temp = (destination.parent_path() / temp_name).string();
        if (fd < 0) {
            failure = org_share_failure(fs::path(temp), error);
            // No file was made, so both names are emptied and `drop_temp` has nothing to unlink.
            // When the hasher fails further down, the names stay, because by then the file exists.
            temp.clear();
            temp_name.clear();
            return false;
        }
        file = files::UniqueFd(fd);
        ::fchmod(fd, 0644);
        hasher = Sha256Hasher::create();
        if (!hasher) {
            failure = org_share_failure(fs::path(temp), ENOMEM);
            return false;
        }
        return true;
    }

    // Needs a successful `on_head`, which sets both the hasher and the file. Each block is hashed
    // and written in the order it arrives, so the digest covers the same bytes as the file.
    bool on_body(std::string_view block)
    {
        if (!hasher->update(block)) {
            failure = org_share_failure(fs::path(temp), ENOMEM);
            return false;
        }
        if (auto const error = files::write_fully(file.get(), block); error != 0) {
            failure = org_share_failure(fs::path(temp), error);
            return false;
        }
        return true;
    }

    // Can be called at any stage: with no temporary file it only closes. The name is removed
    // through the open folder, so it goes from the folder it was made in even if the path to it
    // has changed.
    void drop_temp()
    {
        file.reset();
        if (!temp_name.empty())
            ::unlinkat(folder.get(), temp_name.c_str(), 0);
    }
};

} // namespace

// On success the file stands under its final name with the expected hash. On a failed transfer or
// a wrong hash only the temporary file is removed, and a file already under the final name stays
// as it was.
Result<void> download_share_blob(WebClients& clients, OrgShareDownloadArgs const& args)
{
    auto const destination = QV_TRY(resolve_share_path(fs::path(args.destRoot), args.path));
    auto folder = QV_TRY(open_share_parent(fs::path(args.destRoot), args.path));
    auto const client = QV_TRY(clients.share_http_client());
    if (!share_token_may_go_to(args.url))
        return std::unexpected("download failed: " + std::string(kShareTokenOnlyOverHttps));

    // The request's callbacks and this function hold the same object, so what the callbacks
    // recorded can be read here once `send` has returned.
    auto state = std::make_shared<OrgShareDownload>();
    state->destination = destination;
    state->folder = std::move(folder);
    net::HttpRequest request;
    request.method = "GET";
    request.url = args.url;
    request.headers.push_back({ "Authorization", "Bearer " + org_share_token(args.token) });
    request.on_head = [state](net::HttpResponseHead const& head) { return state->on_head(head); };
    request.on_body = [state](std::string_view block) { return state->on_body(block); };
    auto const answer = client.send(request);

    // The order of these checks picks the message: first a refused status, then a callback's own
    // failure, and last the client's error, which may be no more than the result of a callback
    // returning false.
    if (state->refused_status)
        return std::unexpected("download of " + args.path + " failed: HTTP " + std::to_string(state->status));
    // A successful answer for which `on_head` never ran leaves no file and no hasher; without this
    // check the code below would use an empty `hasher`.
    if (!state->failure && answer && !state->file.valid())
        state->failure = "download failed: the answer came without its head";
    if (!state->failure && !answer)
        state->failure = "download failed: " + answer.error().message;
    if (!state->failure) {
        // Closed here and not left to the destructor, because a write error may show only at
        // close, and a file with such an error must not get its final name.
        if (auto const closed = state->file.close(); closed != 0)
            state->failure = org_share_failure(fs::path(state->temp), closed);
    }
    if (state->failure) {
        state->drop_temp();
        return std::unexpected(std::move(*state->failure));
    }
    auto const digest = org_share_digest_hex(*state->hasher);
    // Compared before the rename, so content with the wrong hash never appears under the file's
    // own name.
    if (!digest || !digest_matches(*digest, args.sha256)) {
        state->drop_temp();
        return std::unexpected(args.path + " arrived corrupted (hash mismatch)");
    }
    // The file's own name is replaced, never followed: a link there goes.
    auto const leaf = destination.filename().string();
    // Old and new name lie in the same open folder, so the rename is one step: a reader finds the
    // earlier file or the complete new one, never a part.
    if (::renameat(state->folder.get(), state->temp_name.c_str(), state->folder.get(), leaf.c_str()) != 0) {
        int const failure = errno;
        state->drop_temp();
        return std::unexpected(org_share_failure(destination, failure));
    }
    return {};
}

// A file that cannot be examined, or read whole when small, comes back as an error. A refused
// address and the failures of opening, reading or sending in chunks come back as a result with
// `ok` false and status 0, so a caller must look at both.
Result<HttpStatusResult> upload_share_file(WebClients& clients, OrgShareUploadArgs const& args)
{
    auto const client = QV_TRY(clients.share_http_client());
    auto const& wait = clients.chunk_wait;
    auto const token = org_share_token(args.token);
    struct stat info {};
    if (::stat(args.filePath.c_str(), &info) != 0)
        return std::unexpected(args.filePath + ": " + org_share_os_text(errno));
    if (!share_token_may_go_to(args.url))
        return HttpStatusResult { false, 0, std::string(kShareTokenOnlyOverHttps) };
    auto const size = static_cast<std::uint64_t>(info.st_size);
    // A file of exactly one chunk, like an empty one, goes in a single request; one byte more
    // starts a chunked upload.
    if (size <= git::kUploadChunkSize) {
        auto const bytes = files::read_file(fs::path(args.filePath));
        if (!bytes)
            return std::unexpected(args.filePath + ": " + bytes.error().text());
        // The file was there for `stat` but is gone now; it is reported as missing rather than
        // sent as empty.
        if (!*bytes)
            return std::unexpected(args.filePath + ": " + org_share_os_text(ENOENT));
        return upload_share_blob(client, args.url, token, **bytes, wait);
    }

    auto upload = git::new_chunked_upload(args.url + "/chunks", client, token, wait);
    if (!upload)
        return HttpStatusResult { false, 0, upload.error() };
    files::UniqueFd fd(::open(args.filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return HttpStatusResult { false, 0, args.filePath + ": " + org_share_os_text(errno) };
    // The position in the file of the next chunk's first byte. With chunk size C, a file of 2C + 5
    // bytes is sent at offsets 0, C and 2C, and the short last chunk ends the loop. A file of
    // exactly 2C ends when the third fill gives 0, so no empty chunk is sent.
    std::uint64_t offset = 0;
    for (;;) {
        // A fresh buffer per chunk: one chunk in memory at a time.
        std::string chunk(git::kUploadChunkSize, '\0');
        auto const filled = org_share_fill(fd.get(), chunk.data(), chunk.size());
        if (!filled)
            return HttpStatusResult { false, 0, args.filePath + ": " + org_share_os_text(filled.error()) };
        if (*filled == 0)
            break;
        chunk.resize(*filled);
        if (auto sent = upload->send_chunk(chunk, offset); !sent)
            return HttpStatusResult { false, 0, sent.error() };
        offset += *filled;
        if (*filled < git::kUploadChunkSize)
            break;
    }
    // Reached only after each chunk was sent without an error. This request names the upload by
    // its id, and its reply is the result of the whole upload.
    net::HttpRequest closing;
    closing.method = "POST";
    closing.url = args.url + "?upload=" + upload->upload_id();
    return authorized_json_request(client, std::move(closing), token);
}

// The new id is written into the metadata while the folder is still in staging, so the paper never
// shows under `root` with the id it was sent with. If the move fails, the staging folder stays,
// its metadata already rewritten.
Result<InstalledSharedPaper> install_shared_paper(fs::path const& root, fs::path const& staging_dir,
    std::string const& paper_id)
{
    auto const metadata_file = staging_dir / "metadata.yaml";
    auto const text = files::read_file(metadata_file);
    // A failed read, a missing file and text that is not UTF-8 all give the same message.
    if (!text || !*text || !is_valid_utf8(**text))
        return std::unexpected(std::string("the shared paper has no metadata.yaml"));
    auto record = QV_TRY(records::parse_metadata_yaml(**text));
    record.id = paper_id;
    if (auto written = files::atomic_write_blocking(metadata_file, records::render_metadata_yaml(record)); !written)
        return std::unexpected(metadata_file.string() + ": " + written.error().text());
    // The folder's name and the id in its metadata are the same text. The whole folder moves in
    // one rename, so `root` shows either no such paper or all of it.
    auto const folder = root / paper_id;
    // Onto a free name only: a folder already there, even an empty one, stays.
    if (::renameat2(AT_FDCWD, staging_dir.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(org_share_failure(folder, errno));
    return InstalledSharedPaper { paper_id, folder.string() };
}

Result<void> discard_share_staging(std::string const& root, std::string const& staging_dir)
{
    // Checked before anything is removed: `staging_dir` comes from the caller, and the removal
    // takes everything below it.
    if (!universe::is_staging_child(staging_dir, root))
        return std::unexpected(std::string("not a share staging folder"));
    std::error_code error;
    fs::remove_all(fs::path(staging_dir), error);
    // A folder that is already gone is what the caller wanted, so its absence is not an error.
    if (error && error != std::errc::no_such_file_or_directory)
        return std::unexpected(staging_dir + ": " + error.message());
    return {};
}

namespace {

Reply org_share_hash_files(CommandCall& call)
{
    auto const root = QV_TRY(call.arg<std::string>("root"));
    auto const paths = QV_TRY(call.arg<std::vector<std::string>>("paths"));
    auto const rows = hash_share_files(fs::path(root), paths);
    if (!rows)
        return std::unexpected(Json(rows.error()));
    Json reply = Json::array();
    for (auto const& row : *rows)
        reply.push_back(shared_file_hash_json(row));
    return reply;
}

Reply org_share_prepare_staging(CommandCall& call)
{
    auto const root = QV_TRY(call.arg<std::string>("root"));
    auto const share_id = QV_TRY(call.arg<std::string>("shareUuid"));
    auto const staging = prepare_share_staging(fs::path(root), share_id);
    if (!staging)
        return std::unexpected(Json(staging.error()));
    // A Linux path may hold any bytes but JSON text must be UTF-8, so bytes that do not fit are
    // replaced in the reply. For such a path the reply differs from the name on disk.
    return Json(utf8_lossy(staging->string()));
}

// Draws a fresh id at each call, so installing two copies of one share gives two papers. If no id
// can be drawn, it stops before the staging folder is touched.
Reply org_share_install_paper(CommandCall& call)
{
    auto const args = QV_TRY(call.arg_read_by("args", read_org_share_install_args));
    auto const paper_id = random_uuid_v4();
    if (!paper_id)
        return std::unexpected(Json(std::string("the system's random source could not be read")));
    auto const installed = install_shared_paper(fs::path(args.root), fs::path(args.stagingDir), *paper_id);
    if (!installed)
        return std::unexpected(Json(installed.error()));
    return installed_shared_paper_json({ installed->paperId, utf8_lossy(installed->folderPath) });
}

Reply org_share_discard_staging(CommandCall& call)
{
    auto const root = QV_TRY(call.arg<std::string>("root"));
    auto const staging_dir = QV_TRY(call.arg<std::string>("stagingDir"));
    if (auto discarded = discard_share_staging(root, staging_dir); !discarded)
        return std::unexpected(Json(discarded.error()));
    return Json(nullptr);
}

} // namespace

// The two handlers that use the network capture the shared clients; the other four are plain
// functions that work from their arguments alone.
void register_org_share_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const clients = setup.state<WebClients>();
    dispatcher.set_handler(CommandId::org_share_hash_files, org_share_hash_files);
    dispatcher.set_handler(CommandId::org_share_prepare_staging, org_share_prepare_staging);
    dispatcher.set_handler(CommandId::org_share_download_blob, [clients](CommandCall& call) -> Reply {
        auto const args = QV_TRY(call.arg_read_by("args", read_org_share_download_args));
        if (auto downloaded = download_share_blob(*clients, args); !downloaded)
            return std::unexpected(Json(downloaded.error()));
        return Json(nullptr);
    });
    dispatcher.set_handler(CommandId::org_share_upload_blob, [clients](CommandCall& call) -> Reply {
        auto const args = QV_TRY(call.arg_read_by("args", read_org_share_upload_args));
        // A failed upload that has a result, even with status 0, goes to the front end as an
        // ordinary reply; only the error side of `reply` makes the command fail.
        auto const reply = upload_share_file(*clients, args);
        if (!reply)
            return std::unexpected(Json(reply.error()));
        return json::encode(*reply);
    });
    dispatcher.set_handler(CommandId::org_share_install_paper, org_share_install_paper);
    dispatcher.set_handler(CommandId::org_share_discard_staging, org_share_discard_staging);
}

} // namespace quorval
