/*
 * Prepares, starts, reads and ends one run of a command-line agent. The run folder's path and its
 * lock travel together in one owner, and that lock is what keeps another process's sweep away from
 * a live run. Images turn into entries, then into reference texts, then into pieces of the
 * transcript; they are matched by position alone, so no step may drop or reorder one. The started
 * process is borrowed by the line reader for each line and handed over for good to the finishing
 * step, which stops its group and picks the message.
 */
#include "ai/agent_runner.h"

#include "base/base64.h"
#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/private_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

namespace quorval::ai {

namespace fs = std::filesystem;

namespace {

// Shared by the creation and the sweep of run folders: both must use the same name, or the sweep
// would look in a root where no run folder is made.
constexpr std::string_view kAgentRunFolderName = "quorval-agent";
constexpr std::string_view kAgentLogTarget = "orvantis_lib::ai::agent";
constexpr std::string_view kAgentFileFailure = "Couldn't write a temporary file for the CLI: ";
// Standard-error lines in a failure message are cut to this many characters.
constexpr std::size_t kAgentStderrLineChars = 400;
// How often a waiting next_agent_line looks for the program's tool calls,
// whose queue cannot wake it.
constexpr std::chrono::milliseconds kAgentToolPoll { 20 };
// How long standard error may still take to end once the program's group
// is gone (a helper outside the group can hold it open).
constexpr std::chrono::milliseconds kAgentStderrEndWait { 2000 };

bool agent_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// stat follows links, so a link to an executable regular file counts. A folder can pass the X_OK
// test too, which is why the file type is checked first.
bool agent_is_executable_file(std::string const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and an empty text gives one empty piece, so
// callers skip the empty ones themselves. The pieces are views into `text`, which must outlive
// them.
std::vector<std::string_view> agent_split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto const end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return pieces;
        start = end + 1;
    }
}

// The random id keeps files with the same prefix apart, as in "quorval-img-<id>.jpg". When no id
// can be had, nothing is created.
Result<fs::path> agent_new_file(fs::path const& folder, std::string_view prefix, std::string_view extension,
    std::string_view bytes)
{
    auto const id = random_uuid_v4();
    if (!id)
        return std::unexpected(std::string("the system's random source could not be read"));
    auto path = folder / (std::string(prefix) + "-" + *id + "." + std::string(extension));
    QV_TRY(platform::create_private_file(path, bytes));
    return path;
}

// One generator per thread, seeded at its first use there, so flips need no lock between threads.
bool agent_coin_flip()
{
    thread_local std::minstd_rand generator { std::random_device {}() };
    return (generator() & 1) != 0;
}

} // namespace

// ---- Finding programs -------------------------------------------------

std::string agent_cli_search_path(EnvLookup const& env)
{
    std::vector<std::string> entries;
    if (auto home = env("HOME"); home && fs::path(*home).is_absolute()) {
        fs::path const profile(*home);
        for (auto const* sub : { ".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin" })
            entries.push_back(path_text(profile / sub));
    }
    for (auto const* fixed : { "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin" })
        entries.emplace_back(fixed);
    // A PATH that is not valid UTF-8 is left out as a whole, not entry by entry; the home and
    // fixed folders still stand. Relative entries are kept here and passed over only by
    // find_agent_cli.
    if (auto path = env("PATH"); path && is_valid_utf8(*path)) {
        for (auto entry : agent_split(*path, ':'))
            entries.emplace_back(entry);
    }
    std::string joined;
    for (auto const& entry : entries) {
        if (entry.empty())
            continue;
        if (!joined.empty())
            joined += ':';
        joined += entry;
    }
    return joined;
}

std::optional<std::string> find_agent_cli(std::string_view name, EnvLookup const& env)
{
    auto const trimmed = std::string(trim_unicode_white_space(name));
    if (trimmed.empty())
        return std::nullopt;
    // A path such as "./tool" is tested against this process's current folder and returned as
    // given, still relative; spawn_agent_cli makes it absolute before the start.
    if (trimmed.find('/') != std::string::npos) {
        if (agent_is_executable_file(trimmed))
            return trimmed;
        return std::nullopt;
    }
    auto const search_path = agent_cli_search_path(env);
    for (auto entry : agent_split(search_path, ':')) {
        // A relative entry would mean the run's folder, which holds only the
        // files written for the run.
        if (entry.empty() || !entry.starts_with('/'))
            continue;
        // With the name "claude", the entry "/usr/local/bin" gives "/usr/local/bin/claude".
        // Earlier entries win, so the home folders come before the system ones and before PATH.
        auto candidate = std::string(entry) + "/" + trimmed;
        if (agent_is_executable_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

// ---- The run's folder and files ---------------------------------------

AgentRunFolder::AgentRunFolder(fs::path root, fs::path path, files::UniqueFd lock)
    : m_root(std::move(root))
    , m_path(std::move(path))
    , m_lock(std::move(lock))
{
}

// exchange leaves the other path truly empty, which a plain move does not promise. The empty path
// is what tells the other's destructor that there is no folder left to delete.
AgentRunFolder::AgentRunFolder(AgentRunFolder&& other) noexcept
    : m_root(std::exchange(other.m_root, {}))
    , m_path(std::exchange(other.m_path, {}))
    , m_lock(std::move(other.m_lock))
{
}

AgentRunFolder& AgentRunFolder::operator=(AgentRunFolder&& other) noexcept
{
    // The folder held so far is deleted before the new one is taken over. Without the self check,
    // an assignment to itself would delete the live folder.
    if (this != &other) {
        remove();
        m_root = std::exchange(other.m_root, {});
        m_path = std::exchange(other.m_path, {});
        m_lock = std::move(other.m_lock);
    }
    return *this;
}

AgentRunFolder::~AgentRunFolder() { remove(); }

// Can run more than once: the path is cleared after the first removal, so later calls delete
// nothing.
void AgentRunFolder::remove()
{
    // The folder goes while the lock is still held. Were the lock dropped first, a sweep in
    // another process could take the folder in the middle of the removal.
    if (!m_path.empty())
        platform::remove_private_subfolder(m_root, m_path);
    m_path.clear();
    m_lock.reset();
}

namespace {

// The run folder `dir`, open and locked; an invalid descriptor when another
// process holds it (or it cannot be opened). Never through a link.
files::UniqueFd lock_run_folder(fs::path const& dir, bool wait)
{
    // O_CLOEXEC keeps the descriptor out of started programs. A flock lasts as long as any copy of
    // the descriptor, so a helper that inherited it would keep the folder locked after this
    // process is gone.
    files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return {};
    int result = 0;
    // A signal can interrupt a waiting flock, which is no refusal, so it is tried again. With
    // LOCK_NB a lock held elsewhere fails with another error and ends the loop at once.
    while ((result = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) { }
    if (result != 0)
        return {};
    // The lock lives in this descriptor: whoever owns it holds the folder, and closing it lets go.
    return fd;
}

} // namespace

ChatOutcome<AgentRunFolder> AgentRunFolder::create(EnvLookup const& env)
{
    auto root = platform::private_folder_root(kAgentRunFolderName, env);
    if (!root)
        return std::unexpected(chat_failure(root.error()));
    auto dir = platform::make_private_subfolder(*root);
    if (!dir)
        return std::unexpected(chat_failure(dir.error()));
    // A new folder nobody else knows of yet: the lock is had at once.
    auto lock = lock_run_folder(*dir, true);
    // No AgentRunFolder owns the folder yet, so no destructor would delete it; it has to be
    // removed by hand. errno is copied first because the removal's system calls can overwrite it.
    if (!lock.valid()) {
        int const failure = errno;
        platform::remove_private_subfolder(*root, *dir);
        return std::unexpected(chat_failure(
            "Couldn't create a temporary folder: " + std::error_code(failure, std::generic_category()).message()));
    }
    return AgentRunFolder(std::move(*root), std::move(*dir), std::move(lock));
}

void sweep_abandoned_agent_run_folders(EnvLookup const& env)
{
    auto root = platform::private_folder_root(kAgentRunFolderName, env);
    if (!root)
        return;
    // With an error code, a root that cannot be opened gives an iterator already at its end, so
    // nothing is visited and nothing thrown.
    std::error_code error;
    std::vector<fs::path> abandoned;
    for (auto const& entry : fs::directory_iterator(*root, error)) {
        std::error_code kind_error;
        if (!entry.is_directory(kind_error) || entry.is_symlink(kind_error))
            continue;
        // Held while it is removed: a copy of the program starting at the
        // same moment sees it held, and a live run's folder is never taken.
        if (auto lock = lock_run_folder(entry.path(), false); lock.valid()) {
            platform::remove_private_subfolder(*root, entry.path());
            abandoned.push_back(entry.path());
        }
    }
    if (!abandoned.empty())
        log::info(kAgentLogTarget, fmt::format("removed {} run folders left by an earlier run", abandoned.size()));
}

// The text is written as it stands, with no line end added. The file has no owner of its own; it
// lasts until the run's folder goes.
ChatOutcome<fs::path> write_temp_cli_file(
    AgentRunFolder const& folder, std::string_view prefix, std::string_view extension, std::string_view text)
{
    auto written = agent_new_file(folder.path(), prefix, extension, text);
    if (!written)
        return std::unexpected(chat_failure(std::string(kAgentFileFailure) + written.error()));
    return std::move(*written);
}

// ---- Images -----------------------------------------------------------

std::string_view image_extension(std::string_view media_type)
{
    // Parameters must be cut off before the call: "image/webp;base64" or "IMAGE/WEBP" would match
    // nothing and end as "png".
    if (media_type == "image/jpeg" || media_type == "image/jpg")
        return "jpg";
    if (media_type == "image/webp")
        return "webp";
    if (media_type == "image/svg+xml")
        return "svg";
    if (media_type == "image/gif")
        return "gif";
    if (media_type == "image/bmp")
        return "bmp";
    return "png";
}

// For "data:image/webp;base64,SGk=" the header is "image/webp;base64", the part before ";" gives
// "webp", and the payload decodes to the two bytes "Hi". The header's "base64" word is not looked
// at: a payload is read as base64 either way, so "data:image/svg+xml,<svg/>" is unavailable.
ImageSource read_image_url(std::string_view url)
{
    if (!url.starts_with("data:"))
        return ImageUrl { std::string(url) };
    auto const rest = url.substr(5);
    auto const comma = rest.find(',');
    if (comma == std::string_view::npos)
        return ImageUnavailable {};
    auto const header = rest.substr(0, comma);
    auto bytes = decode_base64_strict(trim_unicode_white_space(rest.substr(comma + 1)));
    if (!bytes)
        return ImageUnavailable {};
    // Without a ";" the find gives npos and substr keeps the whole header. The extension is a view
    // of a string literal, so it does not depend on `url` staying alive.
    return ImageData { image_extension(header.substr(0, header.find(';'))), std::move(*bytes) };
}

// The pointers lead into `messages`, so the vector must outlive the result and must not be changed
// while it is in use.
std::vector<ChatMessage const*> non_system_messages(std::vector<ChatMessage> const& messages)
{
    std::vector<ChatMessage const*> kept;
    for (auto const& message : messages) {
        if (message.role != "system")
            kept.push_back(&message);
    }
    return kept;
}

// Each image part adds exactly one entry, failed ones too. build_agent_transcript pairs entries
// with image parts by counting, so a skipped failure would shift every later image onto the wrong
// place.
std::vector<ImageArg> write_temp_image(AgentRunFolder const& folder, std::vector<ChatMessage> const& messages)
{
    std::vector<ImageArg> images;
    for (auto const* message : non_system_messages(messages)) {
        for (auto const& part : message->parts) {
            auto const* image = std::get_if<ImagePart>(&part);
            if (image == nullptr)
                continue;
            auto source = read_image_url(image->url);
            if (auto* url = std::get_if<ImageUrl>(&source)) {
                images.emplace_back(std::move(*url));
                continue;
            }
            auto* data = std::get_if<ImageData>(&source);
            if (data == nullptr) {
                images.emplace_back(ImageUnavailable {});
                continue;
            }
            // A file that cannot be written costs only this image: the entry becomes unavailable
            // and the run goes on.
            auto written = agent_new_file(folder.path(), "quorval-img", data->extension, data->bytes);
            if (!written) {
                images.emplace_back(ImageUnavailable {});
                continue;
            }
            images.emplace_back(ImageFile { std::move(*written) });
        }
    }
    return images;
}

// With Placeholder, a file entry fails the first test and is no URL either, so it ends as
// "[image]", the same text as an unavailable one. URL entries read the same in both modes.
std::vector<std::string> image_reference_texts(std::vector<ImageArg> const& images, ImageFileReference reference)
{
    std::vector<std::string> texts;
    for (auto const& image : images) {
        if (auto const* file = std::get_if<ImageFile>(&image); file && reference == ImageFileReference::Path)
            texts.push_back("[image attachment - read this file to view it: " + path_text(file->path) + "]");
        else if (auto const* url = std::get_if<ImageUrl>(&image))
            texts.push_back("[image: " + url->url + "]");
        else
            texts.emplace_back("[image]");
    }
    return texts;
}

std::vector<fs::path> image_file_paths(std::vector<ImageArg> const& images)
{
    std::vector<fs::path> paths;
    for (auto const& image : images) {
        if (auto const* file = std::get_if<ImageFile>(&image))
            paths.push_back(file->path);
    }
    return paths;
}

// Only files this run wrote are touched, since URL and unavailable entries have no path. The
// entries themselves stay, and their paths then name files that are gone.
void remove_temp_images(std::vector<ImageArg> const& images)
{
    for (auto const& path : image_file_paths(images)) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

// Where a byte was replaced, the text no longer names the same file, so keep the path itself for
// opening it.
std::string path_text(fs::path const& path) { return utf8_lossy(path.native()); }

// ---- The transcript ---------------------------------------------------

std::string build_agent_transcript(std::vector<ChatMessage> const& messages, std::vector<std::string> const& image_references)
{
    auto const kept = non_system_messages(messages);
    // Counts across all messages, not per message. The second image of the chat takes
    // image_references[1] even when it stands in a later message.
    std::size_t next_image = 0;
    std::vector<std::string> texts;
    for (auto const* message : kept) {
        std::string text;
        for (auto const& part : message->parts) {
            if (auto const* piece = std::get_if<TextPart>(&part)) {
                text += piece->text;
            } else if (std::holds_alternative<ImagePart>(part)) {
                text += next_image < image_references.size() ? image_references[next_image] : "[image]";
                ++next_image;
            }
        }
        // Blank texts are stored too, so that texts[i] belongs to kept[i] in the loop below.
        texts.push_back(std::move(text));
    }
    // A lone user message goes out without a label, even when it is blank. A lone assistant
    // message takes the path below and gets its label.
    if (kept.size() == 1 && kept.front()->role == "user")
        return texts.front();
    std::string transcript;
    // User "Hi", assistant " " and user "Go" give "User: Hi", a blank line and "User: Go". Any
    // role other than "assistant" is labelled as the user. No messages give an empty transcript.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (agent_blank(texts[i]))
            continue;
        if (!transcript.empty())
            transcript += "\n\n";
        transcript += kept[i]->role == "assistant" ? "Assistant: " : "User: ";
        transcript += texts[i];
    }
    return transcript;
}

// ---- Running the program ----------------------------------------------

std::expected<AgentCliProcess, std::string> spawn_agent_cli(AgentCliLaunch launch)
{
    auto found = find_agent_cli(launch.program, launch.env);
    if (!found)
        return std::unexpected(launch.not_found_message);
    // The child changes folder before it starts the program: a relative path
    // must not be read from the run's folder.
    std::string program = *found;
    if (!program.starts_with('/')) {
        std::error_code error;
        auto absolute = fs::absolute(program, error);
        if (!error)
            program = absolute.string();
    }

    AgentProcessRequest request;
    request.program = program;
    // The program sees the trimmed name it was asked for as its argv[0], not the path that was
    // found. launch.program is copied, not moved, because the failure message and the result still
    // need it.
    request.argv.push_back(std::string(trim_unicode_white_space(launch.program)));
    for (auto& argument : launch.args)
        request.argv.push_back(std::move(argument));
    // Built from the same lookup as the search above, so the program finds its own helpers in the
    // folders it was found in.
    request.env.emplace_back("PATH", agent_cli_search_path(launch.env));
    for (auto& [name, value] : launch.env_pairs) {
        if (!agent_blank(value))
            request.env.emplace_back(std::move(name), std::move(value));
    }
    request.working_dir = std::move(launch.working_dir);
    request.input = std::move(launch.stdin_text);
    request.keep_input_open = launch.keep_stdin_open;
    request.clock = std::move(launch.clock);

    auto started = AgentProcess::start(std::move(request));
    if (!started) {
        // The program was there a moment ago, but it can vanish before the start, and a script
        // whose interpreter is missing also gives ENOENT. Both read as not found.
        if (started.error() == ENOENT)
            return std::unexpected(launch.not_found_message);
        return std::unexpected("Failed to launch the CLI (`" + launch.program + "`): " + os_errno_text(started.error()));
    }
    return AgentCliProcess { std::move(*started), std::move(launch.program) };
}

// Scans forward and overwrites, so the last fitting line wins. "error: bad key", then "warn:
// slow", with the needle "warn" gives "error: bad key". Needles match anywhere in the line and are
// case-sensitive.
std::optional<std::string> last_stderr_line(std::string_view text, std::span<std::string_view const> needles)
{
    std::optional<std::string> last;
    for (auto line : agent_split(text, '\n')) {
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto const trimmed = trim_unicode_white_space(line);
        if (trimmed.empty())
            continue;
        bool const noise = std::ranges::any_of(needles, [&](std::string_view needle) {
            return trimmed.find(needle) != std::string_view::npos;
        });
        if (!noise)
            last = std::string(trimmed);
    }
    return last;
}

// Takes the process by value, so it is gone when this returns and no line can be read afterwards.
std::optional<std::string> finish_agent_cli(AgentCliProcess cli, IgnoreFailure ignore, std::string_view default_message,
    std::span<std::string_view const> needles, rt::CancellationToken const& cancel)
{
    auto& process = *cli.process;
    bool exited = false;
    {
        // Lets a cancel wake the wait instead of being noticed only at the deadline. The
        // registration ends with this block, before the process is stopped.
        auto const registration = cancel.on_cancel(process.waker());
        exited = process.wait_exit(rt::deadline_after(process.clock().now(), kAgentExitWait),
            [&] { return cancel.is_cancelled(); });
    }
    // After the exit this ends the helpers the program left running; before
    // it, the program itself.
    process.stop();
    // A cancel that comes after the program has exited does not count: the exit is then judged
    // like any other.
    if (!exited && cancel.is_cancelled())
        return cancelled_failure().message;
    if (ignore == IgnoreFailure::Yes)
        return std::nullopt;

    // Comes after the stop on purpose: a helper in the group that still held standard error open
    // would otherwise use up the whole wait.
    process.wait_error_end(kAgentStderrEndWait);
    auto const error_text = process.error_text();
    auto const status = process.exit_status();
    // A program that had to be stopped at the deadline is not a quiet end, even with nothing on
    // standard error; it falls through to a line or the default message.
    if (exited && status && status->exit_code == 0 && agent_blank(error_text))
        return std::nullopt;
    if (auto line = last_stderr_line(error_text, needles)) {
        // Counted in code points, not bytes, so the cut cannot split a UTF-8 character.
        auto cut = std::string(first_code_points(*line, kAgentStderrLineChars));
        if (!cut.empty())
            return cut;
    }
    return std::string(default_message);
}

ChatOutcome<std::optional<std::string>> next_agent_line(
    AgentCliProcess& cli, rt::CancellationToken const& cancel, ChatEventSink const& sink, CliToolsHandle* tools)
{
    auto& process = *cli.process;
    // Made at the first wait: a line that is already there costs no
    // registration with the cancel flag.
    std::function<void()> waker;
    std::optional<rt::CancelRegistration> registration;
    std::shared_ptr<rt::Clock> real;

    // A call the program made goes to the window; true when there was one.
    auto const forward_call = [&] {
        if (tools == nullptr)
            return false;
        // Takes a call only if one is queued and does not wait, so the reading loop is not held up
        // here.
        auto call = tools->calls().try_recv();
        if (!call)
            return false;
        emit_chat_event(sink, InlineToolCallEvent { std::move(call->id), std::move(call->name), std::move(call->arguments) });
        return true;
    };

    // Each pass is one tick, ended early by a forwarded call or a cancel. Coming back to the top
    // checks the cancel flag and starts a new tick.
    for (;;) {
        if (cancel.is_cancelled()) {
            process.stop();
            return std::unexpected(cancelled_failure());
        }
        // The tick starts at the first wait: a line that is already there
        // costs no look at the clock.
        std::optional<rt::SteadyTime> tick_end;
        bool forwarded = false;
        while (!forwarded) {
            // The first source looked at is drawn each time, so a busy one
            // cannot starve the other.
            bool const calls_first = tools != nullptr && agent_coin_flip();
            if (calls_first && (forwarded = forward_call()))
                break;
            if (auto item = process.take_output()) {
                switch (item->kind) {
                case AgentOutput::Kind::Line:
                    return std::optional<std::string>(std::move(item->text));
                case AgentOutput::Kind::End:
                    // The end is a success that holds an empty optional, which callers must tell
                    // apart from the error side.
                    return std::optional<std::string>();
                case AgentOutput::Kind::Failed:
                    process.stop();
                    return std::unexpected(chat_failure("Read error: " + item->text));
                }
                // Each kind above returns. A new kind must return as well, since reaching this is
                // undefined behavior.
                std::unreachable();
            }
            if (!calls_first && (forwarded = forward_call()))
                break;
            if (cancel.is_cancelled())
                break;
            // Set once per tick and kept across the short polls. With a 250 ms tick and 20 ms
            // polls, a dozen or so wake-ups fit in one tick without pushing its end back.
            if (!tick_end)
                tick_end = rt::deadline_after(process.clock().now(), kAgentLineTick);
            else if (process.clock().now() >= *tick_end)
                break;
            // Made once per call and kept over later ticks. The polls run on the real clock even
            // when the process was given another one, so tool calls are still looked for while
            // that clock stands still.
            if (!registration) {
                waker = process.waker();
                registration.emplace(cancel.on_cancel(waker));
                real = rt::system_clock();
            }
            // A fresh flag for each wait, shared with the alarm: one that fires late still has a
            // live flag to set, and cannot end a later wait by mistake.
            auto polled = std::make_shared<std::atomic<bool>>(false);
            rt::WakeHandle poll;
            if (tools != nullptr) {
                poll = real->wake_at(rt::deadline_after(real->now(), kAgentToolPoll), [polled, waker] {
                    polled->store(true);
                    waker();
                });
            }
            // The test only looks at the size of the call queue. The call itself stays there for
            // forward_call on the next round.
            process.wait_output(*tick_end, [&] {
                return cancel.is_cancelled() || polled->load() || (tools != nullptr && tools->calls().size() > 0);
            });
            // When the wait ends before the 20 ms are up, the alarm is still pending and would
            // wake the process for nothing.
            poll.cancel();
        }
    }
}

// The name is put into the message as given, so pass the one the user should read. The second
// field stays the same for every program.
ChatFailure cli_mcp_unavailable(std::string_view name)
{
    return ChatFailure { std::string(name) + " didn't connect to Quorval's tools.", "cli-mcp-unavailable", std::nullopt };
}

} // namespace quorval::ai
