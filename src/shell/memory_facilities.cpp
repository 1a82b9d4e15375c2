/*
 * Answers the shell's menu, tray, dialog, opener, deep-link, store and window-state calls from
 * plain members, so tests can script an outcome and read back what happened. A typical call is
 * logged first, then checked against a planned failure, and changes state after that, so a failed
 * call shows in the log but leaves the state as it was. The helpers planned_failure() and
 * next_dialog_answer() lock the mutex themselves, so callers use them before locking or between
 * two short locked scopes. The clipboard and the share sheet follow the same pattern, with
 * failures that stay until lifted.
 */
#include "shell/memory_facilities.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/env.h"
#include "base/process_runner.h"
#include "shell/shell_config.h"
#include "shell/memory_shell.h"

namespace quorval::shell {

MemoryFacilities::MemoryFacilities(MemoryShell& shell)
    : m_shell(shell)
{
}

void MemoryFacilities::fail_next(std::string operation, std::string error)
{
    std::lock_guard lock(m_mutex);
    m_failures[std::move(operation)] = std::move(error);
}

// Takes the planned error out of the map as it returns it, so one plan fails one call and the next
// call goes through. It locks m_mutex, which is not recursive: calling it with that lock held
// would deadlock.
std::optional<std::string> MemoryFacilities::planned_failure(std::string const& operation)
{
    std::lock_guard lock(m_mutex);
    auto it = m_failures.find(operation);
    if (it == m_failures.end())
        return std::nullopt;
    auto error = std::move(it->second);
    m_failures.erase(it);
    return error;
}

// Keeps the first argument whose text before the first colon equals a configured scheme; the
// comparison is case-sensitive. With the scheme "demo", "--verbose" has no colon and is skipped,
// "other:1" does not match, and "demo:open" becomes the current link. schemes() reads the shell's
// context, so the context has to be stored before this runs.
void MemoryFacilities::take_launch_link(std::vector<std::string> const& args)
{
    auto const known = schemes();
    for (auto const& arg : args) {
        auto const colon = arg.find(':');
        if (colon == std::string::npos)
            continue;
        if (std::find(known.begin(), known.end(), arg.substr(0, colon)) != known.end()) {
            std::lock_guard lock(m_mutex);
            m_current_link = std::vector<std::string> { arg };
            return;
        }
    }
}

Result<void> MemoryFacilities::set_app_menu(std::vector<MenuItem> menu)
{
    m_shell.record("menu set_app_menu");
    if (auto failure = planned_failure("set_app_menu"))
        return std::unexpected(*failure);
    std::lock_guard lock(m_mutex);
    m_app_menu = std::move(menu);
    m_menu_installed = true;
    return {};
}

// Logs the call before looking at anything else, so menu_calls() shows attempts that failed too.
// An id marked by fail_menu_item() is refused before the lookup, whether or not the menu holds it.
Result<void> MemoryFacilities::set_enabled(std::string const& id, bool enabled)
{
    std::lock_guard lock(m_mutex);
    m_menu_calls.push_back(fmt::format("set_enabled {} {}", id, enabled));
    if (auto it = m_failing_items.find(id); it != m_failing_items.end())
        return std::unexpected(it->second);
    // The pointer refers into m_app_menu, so it is used under the same lock; set_app_menu() on
    // another thread could otherwise replace the items beneath it.
    auto* item = find_menu_item(m_app_menu, id);
    if (item == nullptr)
        return std::unexpected(fmt::format("no menu item `{}`", id));
    item->enabled = enabled;
    return {};
}

Result<void> MemoryFacilities::set_checked(std::string const& id, bool checked)
{
    std::lock_guard lock(m_mutex);
    m_menu_calls.push_back(fmt::format("set_checked {} {}", id, checked));
    if (auto it = m_failing_items.find(id); it != m_failing_items.end())
        return std::unexpected(it->second);
    auto* item = find_menu_item(m_app_menu, id);
    if (item == nullptr)
        return std::unexpected(fmt::format("no menu item `{}`", id));
    item->checked = checked;
    return {};
}

// Starts the handshake that runs through m_submenu_hold: Armed here, Waiting once set_submenu()
// arrives, Released by release_held_submenu(), and None again when set_submenu() goes on.
void MemoryFacilities::hold_next_submenu()
{
    std::lock_guard lock(m_mutex);
    m_submenu_hold = SubmenuHold::Armed;
}

bool MemoryFacilities::wait_until_submenu_held(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The predicate looks at the state and not at the signal, so a set_submenu() that began
    // waiting before this call is still noticed. The result is false when the limit passes first.
    return m_submenu_hold_changed.wait_for(lock, limit, [this] { return m_submenu_hold == SubmenuHold::Waiting; });
}

// A release that comes while the hold is merely armed cancels it, since set_submenu() stops only
// when it finds Armed.
void MemoryFacilities::release_held_submenu()
{
    std::lock_guard lock(m_mutex);
    m_submenu_hold = SubmenuHold::Released;
    m_submenu_hold_changed.notify_all();
}

Result<void> MemoryFacilities::set_submenu(std::string const& id, std::vector<MenuItem> items)
{
    {
        // A unique_lock, because wait_for() has to give the mutex up while it waits;
        // release_held_submenu() could not get in otherwise.
        std::unique_lock lock(m_mutex);
        if (m_submenu_hold == SubmenuHold::Armed) {
            m_submenu_hold = SubmenuHold::Waiting;
            m_submenu_hold_changed.notify_all();
            // Bounded, so a test that never releases fails rather than hangs.
            m_submenu_hold_changed.wait_for(lock, std::chrono::seconds(30),
                [this] { return m_submenu_hold == SubmenuHold::Released; });
            // Reached after a release and after the 30 s limit alike, so the hold applies to one
            // call and the next set_submenu() runs straight through.
            m_submenu_hold = SubmenuHold::None;
        }
        m_menu_calls.push_back(fmt::format("set_submenu {} {}", id, items.size()));
    }
    // The scope above has to end first, because planned_failure() locks the mutex itself. The item
    // is then looked up under a new lock, in whatever menu is installed by that time.
    if (auto failure = planned_failure("set_submenu"))
        return std::unexpected(*failure);
    std::lock_guard lock(m_mutex);
    if (auto it = m_failing_items.find(id); it != m_failing_items.end())
        return std::unexpected(it->second);
    auto* item = find_menu_item(m_app_menu, id);
    if (item == nullptr)
        return std::unexpected(fmt::format("no menu item `{}`", id));
    item->children = std::move(items);
    return {};
}

// The flag tells an installed but empty menu, returned as an empty list, from no menu at all,
// returned as nullopt; app_menu() gives an empty list for both.
std::optional<std::vector<MenuItem>> MemoryFacilities::installed_menu() const
{
    std::lock_guard lock(m_mutex);
    if (!m_menu_installed)
        return std::nullopt;
    return m_app_menu;
}

Result<void> MemoryFacilities::create(TrayIcon icon)
{
    m_shell.record("tray create");
    if (auto failure = planned_failure("tray create"))
        return std::unexpected(*failure);
    std::lock_guard lock(m_mutex);
    m_tray = std::move(icon);
    return {};
}

Result<void> MemoryFacilities::set_menu(std::vector<MenuItem> menu)
{
    // The plan is used up even when no tray icon exists, because it is taken before that check.
    if (auto failure = planned_failure("tray set_menu"))
        return std::unexpected(*failure);
    std::lock_guard lock(m_mutex);
    if (!m_tray)
        return std::unexpected(std::string("the tray icon does not exist"));
    m_tray->menu = std::move(menu);
    return {};
}

Result<void> MemoryFacilities::set_item_enabled(std::string const& id, bool enabled)
{
    std::lock_guard lock(m_mutex);
    if (!m_tray)
        return std::unexpected(std::string("the tray icon does not exist"));
    auto* item = find_menu_item(m_tray->menu, id);
    if (item == nullptr)
        return std::unexpected(fmt::format("no tray item `{}`", id));
    item->enabled = enabled;
    return {};
}

bool MemoryFacilities::host_available() const
{
    std::lock_guard lock(m_mutex);
    return m_tray_host;
}

void MemoryFacilities::set_tray_host_available(bool available)
{
    std::lock_guard lock(m_mutex);
    m_tray_host = available;
}

std::vector<std::string> MemoryFacilities::menu_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_menu_calls;
}

void MemoryFacilities::clear_menu_calls()
{
    std::lock_guard lock(m_mutex);
    m_menu_calls.clear();
}

void MemoryFacilities::fail_menu_item(std::string const& id, std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    if (error)
        m_failing_items[id] = std::move(*error);
    else
        m_failing_items.erase(id);
}

void MemoryFacilities::push_dialog_answer(std::optional<std::vector<std::string>> paths)
{
    std::lock_guard lock(m_mutex);
    m_dialog_answers.push_back(std::move(paths));
}

// Answers leave in the order they were pushed. An empty queue gives nullopt just like a pushed
// nullopt, so a dialog nobody scripted behaves as cancelled instead of blocking.
std::optional<std::vector<std::string>> MemoryFacilities::next_dialog_answer()
{
    std::lock_guard lock(m_mutex);
    if (m_dialog_answers.empty())
        return std::nullopt;
    auto answer = std::move(m_dialog_answers.front());
    m_dialog_answers.pop_front();
    return answer;
}

std::optional<DialogOptions> MemoryFacilities::last_dialog_options() const
{
    std::lock_guard lock(m_mutex);
    return m_last_dialog_options;
}

std::optional<std::vector<std::string>> MemoryFacilities::pick_files(DialogOptions options)
{
    m_shell.record("dialog pick_files");
    {
        std::lock_guard lock(m_mutex);
        m_last_dialog_options = std::move(options);
    }
    return next_dialog_answer();
}

// Uses the same queue as pick_files() but returns the first path: a pushed { "/a", "/b" } gives
// "/a" and the rest is dropped with the answer. An empty list counts as cancelled, which also
// keeps front() off an empty vector.
std::optional<std::string> MemoryFacilities::pick_folder(DialogOptions options)
{
    m_shell.record("dialog pick_folder");
    {
        std::lock_guard lock(m_mutex);
        m_last_dialog_options = std::move(options);
    }
    auto answer = next_dialog_answer();
    if (!answer || answer->empty())
        return std::nullopt;
    return answer->front();
}

std::optional<std::string> MemoryFacilities::save_file(DialogOptions options)
{
    m_shell.record("dialog save_file");
    {
        std::lock_guard lock(m_mutex);
        m_last_dialog_options = std::move(options);
    }
    auto answer = next_dialog_answer();
    if (!answer || answer->empty())
        return std::nullopt;
    return answer->front();
}

// The opener program a test names in QUORVAL_OPENER stands in for the
// desktop: it is run by argument list ("open-url <url>", "open-path <path>",
// "reveal <path>"), never through a shell, and its exit status is the
// outcome. The wait is bounded; a program still running then is killed and
// reaped. Without the variable the request is only recorded.
static constexpr auto kTestOpenerLimit = std::chrono::seconds(10);

// Reports success at once when the variable is unset or empty. Otherwise it tells three failures
// apart: the time limit passed, the program could not be run, or it ended with a status other than
// 0.
static Result<void> run_test_opener(std::string_view action, std::string const& target)
{
    auto const program = process_environment()("QUORVAL_OPENER");
    if (!program || program->empty())
        return {};
    ProcessRequest request;
    request.argv = { *program, std::string(action), target };
    request.limit = kTestOpenerLimit;
    request.drain_after_exit = std::chrono::seconds(1);
    auto const ran = run_process(request);
    if (!ran) {
        if (ran.error().kind == ProcessFailureKind::TimedOut)
            return std::unexpected(fmt::format("The opener did not finish within {} s.", kTestOpenerLimit.count()));
        return std::unexpected(fmt::format("Could not run the opener {}: {}.", *program, ran.error().message));
    }
    if (ran->exit_code != 0)
        return std::unexpected(fmt::format("The opener could not {} \"{}\" (it ended with status {}).",
            action == "reveal" ? "reveal" : "open", target, ran->exit_code));
    return {};
}

Result<void> MemoryFacilities::open_url(std::string const& url)
{
    m_shell.record(fmt::format("opener open_url {}", url));
    // The three opener methods share the "opener" plan, so one fail_next() hits whichever is
    // called first, and the program is not started for that call.
    if (auto failure = planned_failure("opener"))
        return std::unexpected(*failure);
    return run_test_opener("open-url", url);
}

Result<void> MemoryFacilities::open_path(std::string const& path)
{
    m_shell.record(fmt::format("opener open_path {}", path));
    if (auto failure = planned_failure("opener"))
        return std::unexpected(*failure);
    return run_test_opener("open-path", path);
}

Result<void> MemoryFacilities::reveal_path(std::string const& path)
{
    m_shell.record(fmt::format("opener reveal_path {}", path));
    if (auto failure = planned_failure("opener"))
        return std::unexpected(*failure);
    return run_test_opener("reveal", path);
}

std::vector<std::string> MemoryFacilities::schemes() const
{
    auto const& settings = m_shell.context().facility_settings;
    auto it = settings.find("deep-link");
    if (it == settings.end())
        return {};
    return it->second.at("desktop").at("schemes").get<std::vector<std::string>>();
}

Result<void> MemoryFacilities::register_schemes()
{
    m_shell.record("deep-link register_schemes");
    return {};
}

// The links are stored before listeners run, so a listener that calls current() sees the new ones.
// The locked scope ends first, since that call takes the same mutex.
void MemoryFacilities::announce(std::vector<std::string> urls)
{
    {
        std::lock_guard lock(m_mutex);
        m_current_link = urls;
    }
    m_shell.announce("deep-link://new-url", Json(urls));
}

std::optional<std::vector<std::string>> MemoryFacilities::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current_link;
}

std::optional<Json> MemoryFacilities::get(std::string const& file, std::string const& key) const
{
    std::lock_guard lock(m_mutex);
    auto f = m_store.find(file);
    if (f == m_store.end())
        return std::nullopt;
    auto k = f->second.find(key);
    if (k == f->second.end())
        return std::nullopt;
    return k->second;
}

void MemoryFacilities::set(std::string const& file, std::string const& key, Json value)
{
    std::lock_guard lock(m_mutex);
    m_store[file][key] = std::move(value);
}

Result<void> MemoryFacilities::save(std::string const& file)
{
    m_shell.record(fmt::format("store save {}", file));
    return {};
}

void MemoryFacilities::set_saved_visibility(std::string const& label, bool visible)
{
    std::lock_guard lock(m_mutex);
    m_saved_visibility[label] = visible;
}

// Acts on the visibility bit alone; other flags just appear in the trace. An unknown label is an
// error whatever the flags are.
Result<void> MemoryFacilities::restore(std::string const& label, std::uint32_t flags)
{
    m_shell.record(fmt::format("window-state restore {} {}", label, flags));
    auto window = m_shell.window(label);
    if (!window)
        return std::unexpected(fmt::format("no window `{}`", label));
    if ((flags & kStateVisible) == 0)
        return {};
    // A label without a saved entry counts as visible. A window saved as hidden is left as it is,
    // not hidden here.
    bool visible = true;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_saved_visibility.find(label); it != m_saved_visibility.end())
            visible = it->second;
    }
    if (visible) {
        QV_TRY(window->show());
        QV_TRY(window->set_focus());
    }
    return {};
}

Result<void> MemoryFacilities::save_all(std::uint32_t flags)
{
    m_shell.record(fmt::format("window-state save_all {}", flags));
    return {};
}

// Fills in the first occurrence of each placeholder: "v1/{{target}}-{{arch}}" becomes
// "v1/linux-x86_64". Text without placeholders comes back unchanged.
std::string MemoryFacilities::endpoint() const
{
    auto text = m_shell.context().update_endpoint();
    for (auto [placeholder, value] : { std::pair { "{{target}}", "linux" }, std::pair { "{{arch}}", "x86_64" } }) {
        if (auto at = text.find(placeholder); at != std::string::npos)
            text.replace(at, std::string_view(placeholder).size(), value);
    }
    return text;
}

std::string MemoryFacilities::pubkey() const
{
    return m_shell.context().update_pubkey();
}

Result<void> MemoryFacilities::add_capability(Capability capability)
{
    m_shell.record(fmt::format("capability {}", capability.identifier));
    // The permissions get the capability first, and it is listed once they have accepted it, so
    // capabilities_added() holds no refused one. It is passed without a move because it is still
    // needed below.
    QV_TRY(m_shell.permissions().add_capability(capability));
    std::lock_guard lock(m_mutex);
    m_capabilities.push_back(std::move(capability));
    return {};
}

std::vector<MenuItem> MemoryFacilities::app_menu() const
{
    std::lock_guard lock(m_mutex);
    return m_app_menu;
}

std::optional<TrayIcon> MemoryFacilities::tray_icon() const
{
    std::lock_guard lock(m_mutex);
    return m_tray;
}

std::vector<Capability> MemoryFacilities::capabilities_added() const
{
    std::lock_guard lock(m_mutex);
    return m_capabilities;
}

} // namespace quorval::shell

namespace quorval::shell {

// Expects the caller to hold m_mutex and takes no lock. The entry may carry details while the
// operation is the bare name, so "write_image 2x1" is logged but the failure is looked up as
// "write_image". The failure stays in place for later calls.
std::optional<std::string> MemoryClipboard::call(std::string entry, std::string const& operation)
{
    m_calls.push_back(std::move(entry));
    auto const found = m_failures.find(operation);
    if (found == m_failures.end())
        return std::nullopt;
    return found->second;
}

// Gives an error when reading is set to fail, an empty optional when the content is something
// other than text, and otherwise the text itself, which may be an empty string.
Result<std::optional<std::string>> MemoryClipboard::read_text()
{
    std::lock_guard lock(m_mutex);
    if (auto error = call("read_text", "read_text"))
        return std::unexpected(std::move(*error));
    if (auto const* text = std::get_if<std::string>(&m_content))
        return std::optional<std::string>(*text);
    return std::optional<std::string>();
}

Result<void> MemoryClipboard::write_text(std::string const& text)
{
    std::lock_guard lock(m_mutex);
    if (auto error = call("write_text", "write_text"))
        return std::unexpected(std::move(*error));
    m_content = text;
    return {};
}

Result<std::optional<ClipboardImage>> MemoryClipboard::read_image()
{
    std::lock_guard lock(m_mutex);
    if (auto error = call("read_image", "read_image"))
        return std::unexpected(std::move(*error));
    if (auto const* image = std::get_if<ClipboardImage>(&m_content))
        return std::optional<ClipboardImage>(*image);
    return std::optional<ClipboardImage>();
}

Result<void> MemoryClipboard::write_image(ClipboardImage const& image)
{
    std::lock_guard lock(m_mutex);
    if (auto error = call(fmt::format("write_image {}x{}", image.width, image.height), "write_image"))
        return std::unexpected(std::move(*error));
    m_content = image;
    return {};
}

Result<void> MemoryClipboard::write_file_list(std::string const& path)
{
    std::lock_guard lock(m_mutex);
    if (auto error = call("write_file_list " + path, "write_file_list"))
        return std::unexpected(std::move(*error));
    // Held as its own kind of content, so read_text() and read_image() both give an empty optional
    // afterwards.
    m_content = FileList { { path } };
    return {};
}

MemoryClipboard::Content MemoryClipboard::content() const
{
    std::lock_guard lock(m_mutex);
    return m_content;
}

// Sets the content as another program would, with no entry in calls() and no failure check.
void MemoryClipboard::set_content(Content content)
{
    std::lock_guard lock(m_mutex);
    m_content = std::move(content);
}

std::vector<std::string> MemoryClipboard::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void MemoryClipboard::fail(std::string const& operation, std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    if (error)
        m_failures.insert_or_assign(operation, std::move(*error));
    else
        m_failures.erase(operation);
}

Result<void> MemoryShareSheet::share(ShareSheetRequest const& request)
{
    std::lock_guard lock(m_mutex);
    // Kept before the failure check, so requests() also holds the shares that failed.
    m_requests.push_back(request);
    if (m_failure)
        return std::unexpected(*m_failure);
    return {};
}

std::vector<ShareSheetRequest> MemoryShareSheet::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void MemoryShareSheet::fail(std::optional<std::string> error)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
}

} // namespace quorval::shell
