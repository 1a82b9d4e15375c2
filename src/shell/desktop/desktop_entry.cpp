/*
 * Writes and reads the freedesktop.org files that tie the program to its URL schemes and to login.
 * Registration goes from DesktopDeepLinks::register_schemes() to register_url_schemes(), which
 * builds the Exec line, writes the handler's .desktop file, edits mimeapps.list and then runs the
 * refresh callback. Links take a separate path: announce() stores them for current() under a mutex
 * and passes them to the listener callback. Autostart shares the Exec quoting, the line parsing
 * and the file helpers.
 */
#include "shell/desktop/desktop_entry.h"
#include "base/text.h"
#include "base/read_file.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <thread>

#include "shell/shell_config.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/app_dirs.h"

extern char** environ;

namespace quorval::shell::desktop {

namespace fs = std::filesystem;

static constexpr std::string_view kDesktopEntryLogTarget = "orvantis_lib::desktop_entry";
static constexpr std::string_view kAppName = "Quorval";

Result<XdgFolders> XdgFolders::current()
{
    auto const dirs = platform::AppDirs::current();
    if (!dirs.local_data || !dirs.roaming_data)
        return std::unexpected(std::string("The XDG data and configuration folders cannot be found; set HOME, or XDG_DATA_HOME and XDG_CONFIG_HOME."));
    return XdgFolders { *dirs.local_data, *dirs.roaming_data };
}

Result<fs::path> program_path()
{
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(fmt::format("Could not find the path of the running program: {}.", error.message()));
    return path;
}

// Works in two passes whose order matters: quoting for the Exec rules, then escaping for the
// string value. 50% needs no quotes and becomes 50%%, /opt/my app only gains quotes, and $x is
// first "\$x" and then "\\$x".
std::string quote_exec_argument(std::string_view argument)
{
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument has to be written as a pair of quotes, or it would vanish from the line.
    bool needs_quotes = argument.empty();
    for (char c : argument) {
        // The cast matters where char is signed: the bytes of a multi-byte UTF-8 letter would be
        // negative there, pass as below 0x20 and force quotes.
        if (kReserved.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            needs_quotes = true;
    }
    // Quoting rule first, then the escapes of a string value, which a reader
    // undoes first: so a backslash inside quotes ends up as four.
    std::string quoted;
    if (needs_quotes)
        quoted += '"';
    for (char c : argument) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\'))
            quoted += '\\';
        quoted += c;
    }
    if (needs_quotes)
        quoted += '"';

    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        // A launcher takes a single % as the start of a field code, so a literal one is doubled.
        case '%': value += "%%"; break;
        default: value += c;
        }
    }
    return value;
}

Result<std::string> exec_line(std::span<std::string const> arguments)
{
    std::string line;
    for (auto const& argument : arguments) {
        if (!is_valid_utf8(argument))
            return std::unexpected(fmt::format("\"{}\" is not valid UTF-8, so a desktop entry cannot start it.", argument));
        if (!line.empty())
            line += ' ';
        line += quote_exec_argument(argument);
    }
    return line;
}

// A final line feed adds no empty line: "a\nb\n" and "a\nb" both give two lines.
// with_default_application() relies on this when it ends each line with a line feed again, so
// repeated runs do not grow the file.
static std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto const end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

static bool is_group_header(std::string_view line)
{
    auto const t = text::trim_ascii_space(line);
    return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// Blank lines, comments and lines without an equals sign give an empty key. The result is a view
// into the line, so it must be used before that line is changed or erased.
static std::string_view entry_key(std::string_view line)
{
    auto const t = text::trim_ascii_space(line);
    if (t.empty() || t.front() == '#')
        return {};
    auto const equals = t.find('=');
    if (equals == std::string_view::npos)
        return {};
    return text::trim_ascii_space(t.substr(0, equals));
}

std::string with_default_application(std::string_view text, std::string_view mime_type, std::string_view desktop_id)
{
    static constexpr std::string_view kGroup = "[Default Applications]";
    auto lines = split_lines(text);
    std::string const entry = fmt::format("{}={}", mime_type, desktop_id);

    std::optional<std::size_t> group;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (text::trim_ascii_space(lines[i]) == kGroup) {
            group = i;
            break;
        }
    }
    if (!group) {
        if (!lines.empty() && !text::trim_ascii_space(lines.back()).empty())
            lines.emplace_back();
        lines.emplace_back(kGroup);
        lines.push_back(entry);
    } else {
        std::size_t end = *group + 1;
        while (end < lines.size() && !is_group_header(lines[end]))
            ++end;
        bool replaced = false;
        // The first entry for the type is overwritten in place and later duplicates are erased.
        // After an erase the next line has moved to index i, so i stays and end drops by one.
        for (std::size_t i = *group + 1; i < end;) {
            if (entry_key(lines[i]) != mime_type) {
                ++i;
                continue;
            }
            if (!replaced) {
                lines[i] = entry;
                replaced = true;
                ++i;
            } else {
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                --end;
            }
        }
        if (!replaced) {
            // After the group's last entry, before the blank lines that
            // separate it from the next group.
            std::size_t at = end;
            // With the header at 0, a=x at 1, a blank line at 2 and [Other] at 3, end is 3 and at
            // drops to 2, so the entry lands right under a=x. The bound keeps the entry below the
            // header when the group holds only blank lines.
            while (at > *group + 1 && text::trim_ascii_space(lines[at - 1]).empty())
                --at;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
        }
    }
    std::string out;
    for (auto const& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// Looks only at the text before the first colon: a letter, then letters, digits, plus, minus or
// dot. "Web+X:1" gives "web+x"; "1a:b", ":x" and "a b:c" give nullopt. The lower case lets callers
// compare schemes with ==.
std::optional<std::string> url_scheme(std::string_view url)
{
    auto const colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    auto const is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto const is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!is_alpha(url.front()))
        return std::nullopt;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme;
}

static std::optional<fs::path> find_on_path(std::string_view program)
{
    char const* path = std::getenv("PATH");
    if (path == nullptr)
        return std::nullopt;
    std::string_view folders(path);
    while (!folders.empty()) {
        auto const colon = folders.find(':');
        auto const folder = folders.substr(0, colon);
        // An empty PATH entry, which a shell reads as the current folder, is skipped.
        if (!folder.empty()) {
            auto candidate = fs::path(folder) / program;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        folders.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

void refresh_desktop_database(fs::path const& applications_folder, ChildReaper& reaper)
{
    auto const tool = find_on_path("update-desktop-database");
    if (!tool)
        return;
    // The cache only speeds up lookups; the registration holds without it, so
    // the start-up does not wait for the tool and does not care how it ends.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The tool gets /dev/null for its three standard streams, so it neither reads our input nor
    // writes into our output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = tool->string();
    std::string quiet = "-q";
    std::string target = applications_folder.string();
    char* argv[] = { program.data(), quiet.data(), target.data(), nullptr };
    pid_t pid = 0;
    // posix_spawn returns an error number, and a failed start leaves no child to reap. After a
    // successful one the reaper has to get the pid, or the ended tool would stay a zombie.
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0)
        reaper.reap_later(pid);
    posix_spawn_file_actions_destroy(&actions);
}

static Result<void> write_file(fs::path const& file, std::string_view contents)
{
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (error)
        return std::unexpected(fmt::format("Could not create the folder \"{}\": {}.", file.parent_path().string(), error.message()));
    auto written = files::atomic_write_blocking(file, contents);
    if (!written)
        return std::unexpected(fmt::format("Could not write \"{}\": {}.", file.string(), written.error().message));
    return {};
}

static Result<std::optional<std::string>> read_text(fs::path const& file)
{
    auto read = files::read_file(file);
    if (!read.has_value())
        return std::unexpected(fmt::format("Could not read \"{}\": {}.", file.string(), read.error().message));
    return std::move(*read);
}

// The program path and the schemes are checked before the first write, so a bad one leaves both
// files untouched. The handler file comes before mimeapps.list, so the list is not pointed at an
// entry that failed to be written.
Result<void> register_url_schemes(XdgFolders const& folders, fs::path const& program,
    std::span<std::string const> schemes, RefreshDesktopDatabase const& refresh)
{
    if (schemes.empty())
        return {};
    std::string const command[] = { program.string() };
    auto const exec = QV_TRY(exec_line(command));
    std::string mime_types;
    for (auto const& scheme : schemes) {
        // The scheme must survive the round trip unchanged, which refuses an empty one, upper case
        // and a colon inside: "a:b" comes back as "a" and differs.
        if (url_scheme(scheme + ":") != scheme)
            return std::unexpected(fmt::format("\"{}\" is not a URL scheme.", scheme));
        mime_types += fmt::format("x-scheme-handler/{};", scheme);
    }
    auto const applications = folders.data_home / "applications";
    // %u is added after the quoting, since exec_line() would have doubled its percent sign; the
    // launcher puts the link in its place.
    auto const entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={} %u\n"
        "MimeType={}\n"
        "NoDisplay=true\n"
        "Terminal=false\n",
        kAppName, exec, mime_types);
    // Registration runs at every start; an unchanged entry is left alone so
    // the menu cache is not rebuilt for nothing.
    auto const entry_path = applications / kSchemeHandlerId;
    bool const entry_changed = QV_TRY(read_text(entry_path)) != entry;
    if (entry_changed)
        QV_TRY(write_file(entry_path, entry));

    // A mimeapps.list kept as a link into a dotfiles repository stays a link:
    // the new contents go to the file it points to.
    auto list = folders.config_home / "mimeapps.list";
    std::error_code error;
    if (fs::is_symlink(list, error)) {
        if (auto target = fs::canonical(list, error); !error)
            list = target;
    }
    auto const old_text = QV_TRY(read_text(list));
    // old_text stays as it was read, for the comparison below; each pass of the loop edits the
    // result of the one before.
    std::string text = old_text.value_or(std::string());
    for (auto const& scheme : schemes)
        text = with_default_application(text, "x-scheme-handler/" + scheme, kSchemeHandlerId);
    if (text != old_text)
        QV_TRY(write_file(list, text));

    if (entry_changed && refresh)
        refresh(applications);
    return {};
}

DesktopDeepLinks::DesktopDeepLinks(std::vector<std::string> schemes, Announce announce, DeepLinkOptions options)
    : m_schemes(std::move(schemes))
    , m_announce(std::move(announce))
    , m_options(std::move(options))
{
}

std::vector<std::string> DesktopDeepLinks::schemes_from(ShellConfig const& context)
{
    auto it = context.facility_settings.find("deep-link");
    if (it == context.facility_settings.end())
        return {};
    std::vector<std::string> schemes;
    auto const& settings = it->second;
    if (!settings.is_object())
        return schemes;
    auto desktop = settings.find("desktop");
    if (desktop == settings.end() || !desktop->is_object())
        return schemes;
    auto list = desktop->find("schemes");
    if (list == desktop->end() || !list->is_array())
        return schemes;
    for (auto const& scheme : *list) {
        if (scheme.is_string())
            schemes.push_back(scheme.get<std::string>());
    }
    return schemes;
}

std::vector<std::string> DesktopDeepLinks::schemes() const
{
    return m_schemes;
}

Result<void> DesktopDeepLinks::register_schemes()
{
    // Returns before the folders are looked up, so a program without schemes does not fail for
    // lack of HOME.
    if (m_schemes.empty())
        return {};
    auto const folders = m_options.folders ? *m_options.folders : QV_TRY(XdgFolders::current());
    auto const program = m_options.program ? *m_options.program : QV_TRY(program_path());
    if (m_options.refresh)
        return register_url_schemes(folders, program, m_schemes, m_options.refresh);
    // The lambda can hold this because register_url_schemes() calls it before returning and does
    // not keep it.
    return register_url_schemes(folders, program, m_schemes,
        [this](fs::path const& applications) { refresh_desktop_database(applications, m_reaper); });
}

void DesktopDeepLinks::announce(std::vector<std::string> urls)
{
    // Built before the move below empties urls.
    Json payload = Json::array();
    for (auto const& url : urls)
        payload.push_back(url);
    {
        // The links are stored before the listeners hear of them, so one that calls current()
        // finds them. The lock ends before the callback, since m_mutex is not recursive and such a
        // call would otherwise deadlock.
        std::lock_guard lock(m_mutex);
        m_current = std::move(urls);
    }
    if (m_announce)
        m_announce(std::string(kNewUrlEvent), payload);
}

std::optional<std::vector<std::string>> DesktopDeepLinks::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

bool DesktopDeepLinks::is_own_link(std::string_view url) const
{
    auto const scheme = url_scheme(url);
    if (!scheme)
        return false;
    for (auto const& own : m_schemes) {
        // Adding a colon runs the configured scheme through the same lower-casing, so case does
        // not matter on either side.
        if (url_scheme(own + ":") == scheme)
            return true;
    }
    return false;
}

// Later arguments are not looked at, even when one of them is a link.
void DesktopDeepLinks::take_start_arguments(std::span<std::string const> args)
{
    if (args.empty() || !is_own_link(args.front()))
        return;
    log::info(kDesktopEntryLogTarget, "started with a link");
    announce({ args.front() });
}

Autostart::Autostart(fs::path config_home, fs::path program, std::vector<std::string> args)
    : m_config_home(std::move(config_home))
    , m_program(std::move(program))
    , m_args(std::move(args))
{
}

Result<Autostart> Autostart::current(std::vector<std::string> args)
{
    auto const folders = QV_TRY(XdgFolders::current());
    auto program = QV_TRY(program_path());
    return Autostart(folders.config_home, std::move(program), std::move(args));
}

fs::path Autostart::entry_path() const
{
    return m_config_home / "autostart" / kAutostartId;
}

// Writes the file anew on each call, so an entry switched off with Hidden=true is on again
// afterwards. Unlike the handler's Exec line, this one has no %u, as a login passes no link.
Result<void> Autostart::enable()
{
    std::vector<std::string> command { m_program.string() };
    command.insert(command.end(), m_args.begin(), m_args.end());
    auto const exec = QV_TRY(exec_line(command));
    auto const entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        kAppName, exec);
    return write_file(entry_path(), entry);
}

Result<void> Autostart::disable()
{
    std::error_code error;
    fs::remove(entry_path(), error);
    if (error)
        return std::unexpected(fmt::format("Could not remove \"{}\": {}.", entry_path().string(), error.message()));
    return {};
}

Result<bool> Autostart::is_enabled() const
{
    auto const text = QV_TRY(read_text(entry_path()));
    if (!text)
        return false;
    bool in_entry = false;
    for (std::string_view line : split_lines(*text)) {
        if (is_group_header(line)) {
            in_entry = text::trim_ascii_space(line) == "[Desktop Entry]";
            continue;
        }
        if (!in_entry)
            continue;
        auto const key = entry_key(line);
        // Without an equals sign, find() gives npos and npos + 1 wraps to 0, so value is the whole
        // line; key is empty then and neither test matches.
        auto const value = text::trim_ascii_space(line.substr(line.find('=') + 1));
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return false;
    }
    return true;
}

} // namespace quorval::shell::desktop
