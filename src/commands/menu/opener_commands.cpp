/*
 * Decides what the desktop's opener may receive, then hands it over. Addresses pass through
 * openable_address to open_url; paths are resolved to their real target and judged by
 * path_opening, which picks between opening and showing in a folder. Print views go through
 * private_print_folder and write_print_file before they are opened, and a timer removes them
 * later. Each handler does its checks before it calls the opener and stops at the first error,
 * replying null on success. Nothing is shared between calls except the print folder on disk and
 * the pending removals.
 */
#include "commands/menu/opener_commands.h"

#include "areas/area_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "base/runtime.h"
#include "commands/menu/mailto_fields.h"
#include "dispatch/dispatcher.h"
#include "platform/app_dirs.h"
#include "services/app_services.h"
#include "shell/facilities.h"
#include "shell/shell.h"

namespace quorval {

namespace fs = std::filesystem;

static constexpr std::string_view kOpenerLogTarget = "quorval::commands::opener";
// In bytes, and for the title alone. With "-", up to 19 digits of milliseconds and ".html", a file
// name reaches at most 80 + 1 + 19 + 5 = 105 bytes.
static constexpr std::size_t kPrintTitleLimit = 80;
// Long enough for a browser to read the page, short enough that print views
// do not pile up.
static constexpr auto kPrintFileLifetime = std::chrono::minutes(10);

// Parsing serves only the decision: an accepted address is returned exactly as it came in, not
// rebuilt from its parts.
Result<std::string> openable_address(std::string_view text)
{
    // The bytes are read as unsigned so that non-ASCII text passes. As a signed char, the first
    // byte of "é" (0xC3) would be -61, below 0x20, and would be refused.
    for (unsigned char const c : text) {
        if (c < 0x20 || c == 0x7f || c == ' ')
            return std::unexpected(std::string("This address holds spaces or control characters, so it is not opened."));
    }
    auto const url = Url::parse(text);
    if (!url)
        return std::unexpected(std::string("This is not a web or mail address, so it is not opened."));
    if (url->scheme == "http" || url->scheme == "https") {
        // The host may be absent or present but empty; both are refused.
        if (!url->host || url->host->empty())
            return std::unexpected(std::string("This web address names no host, so it is not opened."));
        return std::string(text);
    }
    if (url->scheme == "mailto") {
        if (mailto_asks_for_attachment(text))
            return std::unexpected(std::string("This mail address asks to attach a file, so it is not opened."));
        return std::string(text);
    }
    return std::unexpected(fmt::format(
        "Only web (http, https) and mail (mailto) addresses are opened; \"{}\" addresses are not.", url->scheme));
}

static bool is_launcher_name(fs::path const& path)
{
    // Names that the file manager or the desktop would run rather than show.
    // An installer package counts: its handler installs the package, and the
    // package's scripts then run.
    static constexpr std::array<std::string_view, 31> kRunnable {
        ".desktop", ".kdelnk", ".sh", ".bash", ".zsh", ".csh", ".ksh", ".fish", ".command", ".run", ".bin",
        ".appimage", ".exe", ".msi", ".bat", ".cmd", ".com", ".scr", ".jar", ".py", ".pl", ".rb",
        ".ps1", ".vbs", ".jse", ".deb", ".rpm", ".flatpak", ".flatpakref", ".flatpakrepo", ".snap",
    };
    // Only the last extension counts, in any ASCII case: "Setup.EXE" matches ".exe", while
    // "notes.sh.txt" gives ".txt" and does not match.
    auto const extension = text::ascii_lower(path.extension().string());
    // The array's size must equal the number of names in it. A larger size would leave empty
    // entries, and these would match each file without an extension, such as "README".
    for (auto const runnable : kRunnable) {
        if (extension == runnable)
            return true;
    }
    return false;
}

static bool starts_with_interpreter_line(fs::path const& path)
{
    // The name may lead elsewhere by the time it is opened, so O_NONBLOCK keeps a FIFO from
    // blocking the call until a writer comes, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    // Five bytes are just enough for a three-byte mark followed by "#!".
    std::array<char, 5> head {};
    auto const got = ::read(fd, head.data(), head.size());
    ::close(fd);
    // A failed read (-1) and an empty file (0) both give an empty view, which holds no interpreter
    // line.
    std::string_view start(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    // Launchers that read the file themselves skip a UTF-8 byte-order mark.
    if (start.starts_with("\xEF\xBB\xBF"))
        start.remove_prefix(3);
    return start.starts_with("#!");
}

// Open has to be earned: a path that cannot be resolved or examined is only revealed.
PathOpening path_opening(fs::path const& path)
{
    // The target decides, by its name as well as its mode and content: a link
    // named like a paper that leads to a program runs the program.
    std::error_code error;
    auto const target = fs::canonical(path, error);
    if (error)
        return PathOpening::Reveal;
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0)
        return PathOpening::Reveal;
    // Directories are settled before the mode check, because their execute bits mean permission to
    // enter. A usual 0755 folder would otherwise be revealed instead of opened.
    if (S_ISDIR(info.st_mode))
        return PathOpening::Open;
    if (!S_ISREG(info.st_mode))
        return PathOpening::Reveal;
    // One execute bit for anyone is enough: 0644 goes on to the next check, 0744 is revealed.
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
        return PathOpening::Reveal;
    // The name is tried first, so the file is read only when its extension is not on the list.
    if (is_launcher_name(target) || starts_with_interpreter_line(target))
        return PathOpening::Reveal;
    return PathOpening::Open;
}

static bool title_character_stays(char32_t c)
{
    if (c == ' ' || c == '-' || c == '_')
        return true;
    // ASCII is settled here without ICU; "/" and "." are refused, so a title cannot add a path
    // component: "../a" becomes "---a".
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    auto const category = u_charType(static_cast<UChar32>(c));
    // Number categories are listed because digits are not alphabetic; "²" stays as an other
    // number. A combining accent is neither, so "e" followed by U+0301 becomes "e-", while the
    // single character "é" stays.
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER
        || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string print_file_title(std::string_view title)
{
    std::string sanitised;
    std::size_t i = 0;
    while (i < title.size()) {
        std::size_t bad = 0;
        auto const length = utf8_sequence_length(title, i, bad);
        if (length == 0) {
            sanitised.push_back('-');
            // Each malformed sequence yields one "-". The step is at least one byte, or the loop
            // would never end.
            i += bad == 0 ? 1 : bad;
            continue;
        }
        auto const c = decode_utf8_sequence(title, i, length);
        if (title_character_stays(c))
            sanitised.append(title.substr(i, length));
        else
            sanitised.push_back('-');
        i += length;
    }
    // Trimming follows the replacement, so only plain spaces can still be trimmed: a title of
    // spaces becomes "export", but a lone tab has already become "-" and stays.
    std::string result(trim_unicode_white_space(sanitised));
    if (result.empty())
        return "export";
    if (result.size() > kPrintTitleLimit) {
        // With 27 three-byte characters (81 bytes), byte 80 is the last byte of the 27th, so the
        // cut moves back to 78 and 26 characters remain.
        std::size_t cut = kPrintTitleLimit;
        // Back up over continuation bytes so no character is split.
        while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80)
            --cut;
        result.resize(cut);
    }
    return result;
}

static Result<void> check_private_folder(fs::path const& folder)
{
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link fails the directory test even when it
    // leads to a private folder.
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(fmt::format("Could not read the folder \"{}\": {}.", folder.string(), std::strerror(errno)));
    // The mask 077 covers all group and other bits: 0700 passes, 0750 does not.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return std::unexpected(fmt::format("The folder \"{}\" is not private to this user.", folder.string()));
    return {};
}

// An empty lookup function, an unset or empty variable and a relative path all count as no folder.
static std::optional<fs::path> absolute_folder_from(EnvLookup const& env, std::string_view name)
{
    auto const value = env ? env(name) : std::nullopt;
    if (!value || value->empty() || value->front() != '/')
        return std::nullopt;
    return fs::path(*value);
}

Result<fs::path> private_print_folder(EnvLookup const& env)
{
    if (auto const runtime = absolute_folder_from(env, "XDG_RUNTIME_DIR")) {
        auto const folder = *runtime / "quorval-print";
        // EEXIST is the normal case from the second print on. Since the folder may then be someone
        // else's, the check below runs whether it was made now or found; a failure leads to the
        // temporary folder rather than to an error.
        if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
            if (check_private_folder(folder))
                return folder;
        }
    }
    auto const temp = absolute_folder_from(env, "TMPDIR").value_or(fs::path("/tmp"));
    // mkdtemp writes the chosen name over the X's in place, so the string must be modifiable. The
    // "quorval-print-" prefix is what shell_open_html_for_print later recognises a one-off folder
    // by, so the two must change together.
    std::string pattern = (temp / "quorval-print-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(fmt::format("Could not make a private folder in \"{}\": {}.", temp.string(), std::strerror(errno)));
    return fs::path(pattern);
}

Result<fs::path> write_print_file(fs::path const& folder, std::string_view title, std::int64_t millis, std::string_view html)
{
    auto const file = folder / fmt::format("{}-{}.html", print_file_title(title), millis);
    // O_EXCL makes an existing name an error, so two prints with the same title in the same
    // millisecond and folder do not overwrite each other: the second fails.
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(fmt::format("{}", std::strerror(errno)));
    std::size_t written = 0;
    // One write may take only part of the data, so the loop goes on from what was written; empty
    // html leaves an empty file.
    while (written < html.size()) {
        auto const n = ::write(fd, html.data() + written, html.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close and unlink may change errno.
            auto const error = errno;
            ::close(fd);
            ::unlink(file.c_str());
            return std::unexpected(fmt::format("{}", std::strerror(error)));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return std::unexpected(fmt::format("{}", std::strerror(errno)));
    return file;
}

static Reply open_address(CommandCall& call)
{
    auto const url = QV_TRY(call.arg<std::string>("url"));
    auto const address = openable_address(url);
    if (!address)
        return std::unexpected(Json(address.error()));
    if (auto opened = call.app().opener().open_url(*address); !opened)
        return std::unexpected(Json(opened.error()));
    return Json(nullptr);
}

static Reply shell_open_in_app_window(CommandCall& call)
{
    // There is no in-app window for outside pages yet; say so in the log so
    // the front end's request is not silently changed.
    log::warn(kOpenerLogTarget, "shell_open_in_app_window currently delegates to OS browser");
    return open_address(call);
}

static Reply shell_open_path(CommandCall& call)
{
    auto const text = QV_TRY(call.arg<std::string>("path"));
    fs::path const path(text);
    // A relative path would depend on the program's working directory.
    if (!path.is_absolute())
        return std::unexpected(Json(std::string("Only a full path can be opened.")));
    std::error_code error;
    // exists follows links, so a link whose target is gone is reported as missing here.
    if (!fs::exists(path, error))
        return std::unexpected(Json(fmt::format("\"{}\" does not exist.", text)));
    // The desktop is handed the file that was judged, not a link that could
    // be pointed elsewhere in between.
    auto const target = fs::canonical(path, error);
    if (error)
        return std::unexpected(Json(fmt::format("Could not follow \"{}\": {}.", text, error.message())));
    auto& opener = call.app().opener();
    // Revealing is not an error: the caller gets the same null reply as for opening.
    auto opened = path_opening(target) == PathOpening::Open ? opener.open_path(target.string())
                                                            : opener.reveal_path(target.string());
    if (!opened)
        return std::unexpected(Json(opened.error()));
    return Json(nullptr);
}

static void remove_print_file_later(AppServices const& services, fs::path file, bool own_folder)
{
    if (services.runtime == nullptr)
        return;
    // The task owns its copy of the path, so it does not depend on the command that queued it,
    // which has long returned by then.
    services.runtime->call_after(kPrintFileLifetime, [file = std::move(file), own_folder] {
        std::error_code ignored;
        fs::remove(file, ignored);
        // The shared "quorval-print" folder is kept, since later prints use it again.
        if (own_folder)
            fs::remove(file.parent_path(), ignored);   // only when empty
    });
}

static Reply shell_open_html_for_print(AppServices const& services, CommandCall& call)
{
    auto const html = QV_TRY(call.arg<std::string>("html"));
    auto const title = QV_TRY(call.arg<std::string>("title"));
    auto const env = platform::user_environment();
    auto const folder = private_print_folder(env);
    if (!folder)
        return std::unexpected(Json("write temp html: " + folder.error()));
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative count; it becomes 0.
    auto const millis = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    auto const file = write_print_file(*folder, title, millis, html);
    // True for a mkdtemp folder such as "quorval-print-a1B2c3", false for the shared
    // "quorval-print", which lacks the final "-".
    auto const own_folder = folder->filename().string().starts_with("quorval-print-");
    if (!file) {
        if (own_folder) {
            std::error_code ignored;
            fs::remove(*folder, ignored);
        }
        return std::unexpected(Json("write temp html: " + file.error()));
    }
    // Scheduled before opening, so the file is also removed when the opener fails.
    remove_print_file_later(services, *file, own_folder);
    if (auto opened = call.app().opener().open_path(file->string()); !opened)
        return std::unexpected(Json("open temp html: " + opened.error()));
    return Json(nullptr);
}

void register_opener_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::shell_open_external, open_address);
    dispatcher.set_handler(CommandId::shell_open_in_app_browser, open_address);
    dispatcher.set_handler(CommandId::shell_open_in_app_window, shell_open_in_app_window);
    dispatcher.set_handler(CommandId::shell_open_path, shell_open_path);
    // Of these handlers only this one takes the services, whose runtime holds the removal timer.
    dispatcher.set_handler(CommandId::shell_open_html_for_print, with_services(services, shell_open_html_for_print));
}

} // namespace quorval
