/*
 * Shows GTK's native file choosers for callers on other threads. The public pick and save methods
 * go through run(), which posts a job to the event loop and blocks on a future; the job builds and
 * shows the dialog there, and on_dialog_response() fulfils the promise once the user answers.
 * Cancelling, a call on the loop thread and a loop that drops the job come back as an empty
 * answer.
 */
#include "shell/desktop/dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <memory>

#include "base/log.h"

namespace quorval::shell::desktop {

namespace fs = std::filesystem;

static constexpr std::string_view kDialogsLogTarget = "orvantis_lib::dialogs";

// Spells each letter in both cases, because GTK's patterns are case-sensitive: "7z" gives
// "*.7[zZ]" and "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
std::string extension_glob(std::string_view extension)
{
    if (extension.empty() || extension == "*")
        return "*";
    std::string glob = "*.";
    for (char c : extension) {
        bool const lower = c >= 'a' && c <= 'z';
        bool const upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            char const l = lower ? c : static_cast<char>(c - 'A' + 'a');
            char const u = static_cast<char>(l - 'a' + 'A');
            glob += '[';
            glob += l;
            glob += u;
            glob += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // A literal glob character, in a bracket of its own.
            glob += '[';
            glob += c;
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

GtkDialogs::GtkDialogs(LoopAccess loop, ParentWindow parent)
    : m_loop(std::move(loop))
    , m_parent(std::move(parent))
{
}

namespace {

using Answer = std::optional<std::vector<std::string>>;

struct Pending {
    std::promise<Answer> promise;
};

} // namespace

static void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data)
{
    // Takes ownership of the Pending that run() released, so it is freed here; the handler must
    // run once per dialog.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Answer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> paths;
        // The list and its strings belong to the caller: each string is copied, then freed with
        // g_free, and the list goes last.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
        for (GSList* node = files; node != nullptr; node = node->next) {
            paths.emplace_back(static_cast<char const*>(node->data));
            g_free(node->data);
        }
        g_slist_free(files);
        answer = std::move(paths);
    }
    pending->promise.set_value(std::move(answer));
    g_object_unref(native);
}

// A folder is opened as it is, and an existing file is preselected unless saving. Otherwise the
// parent is opened if it exists: saving to /docs/a.bib sets the folder /docs and the name a.bib,
// while a bare a.bib sets the name only.
static void apply_default_path(GtkFileChooser* chooser, std::string const& default_path, bool saving)
{
    fs::path const path(default_path);
    std::error_code error;
    if (fs::is_directory(path, error)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (!saving && fs::exists(path, error)) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
        return;
    }
    if (path.has_parent_path() && fs::is_directory(path.parent_path(), error))
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (saving && path.has_filename())
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
}

std::optional<std::vector<std::string>> GtkDialogs::run(Kind kind, DialogOptions options)
{
    // On the loop's thread, the wait below would block the one thread that can run the job, and
    // neither would ever finish.
    if (!m_loop.post || (m_loop.on_loop_thread && m_loop.on_loop_thread())) {
        log::warn(kDialogsLogTarget, "a file dialog was asked for on the event-loop thread; answered as cancelled");
        return std::nullopt;
    }
    // Held only by the job until the dialog is shown: a job the loop drops
    // breaks the promise, and the wait below ends.
    auto pending = std::make_shared<Pending>();
    // The future has to be taken before pending moves into the job.
    auto answer = pending->promise.get_future();
    auto job = [pending = std::move(pending), kind, options = std::move(options), parent = m_parent]() mutable {
        GtkFileChooserAction const action = kind == Kind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
            : kind == Kind::Save                                 ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkWindow* owner = parent ? parent() : nullptr;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.c_str(), owner, action, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), owner != nullptr);
        // Keeps the choice to files with a local path, which is what the response handler reads.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (kind == Kind::Open)
            gtk_file_chooser_set_select_multiple(chooser, options.multiple);
        if (kind == Kind::Save)
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (kind != Kind::Folder) {
            for (auto const& filter : options.filters) {
                GtkFileFilter* gtk_filter = gtk_file_filter_new();
                gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
                for (auto const& extension : filter.extensions)
                    gtk_file_filter_add_pattern(gtk_filter, extension_glob(extension).c_str());
                // The chooser takes over the new filter's floating reference, so nothing is
                // released here.
                gtk_file_chooser_add_filter(chooser, gtk_filter);
            }
        }
        if (options.default_path && !options.default_path->empty())
            apply_default_path(chooser, *options.default_path, kind == Kind::Save);

        // The response handler owns what the waiting task needs from here on;
        // the dialog is unreferenced there too.
        auto* owned = new Pending { std::move(pending->promise) };
        // Connected before the dialog is shown, so no answer can come without a handler.
        g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), owned);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    };
    m_loop.post(std::move(job));
    try {
        // Blocks without a time limit until the user answers.
        return answer.get();
    } catch (std::future_error const&) {
        // The loop ended before the dialog could be shown.
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> GtkDialogs::pick_files(DialogOptions options)
{
    return run(Kind::Open, std::move(options));
}

std::optional<std::string> GtkDialogs::pick_folder(DialogOptions options)
{
    // run() turns on multiple selection for Kind::Open only, so the first path is the whole
    // answer.
    auto answer = run(Kind::Folder, std::move(options));
    if (!answer || answer->empty())
        return std::nullopt;
    return answer->front();
}

std::optional<std::string> GtkDialogs::save_file(DialogOptions options)
{
    auto answer = run(Kind::Save, std::move(options));
    if (!answer || answer->empty())
        return std::nullopt;
    return answer->front();
}

} // namespace quorval::shell::desktop
