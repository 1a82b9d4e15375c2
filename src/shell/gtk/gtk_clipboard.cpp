// The clipboard facility of the GTK shell: text, an RGBA image as a GdkPixbuf
// and a file list in the two forms file managers read ("text/uri-list" and
// GNOME's "x-special/gnome-copied-files"), all on the CLIPBOARD selection.
#include "shell/gtk/gtk_internal.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>

namespace quorval::shell::gtk {

namespace {

/// How long a call waits for the loop and, for a read, for the selection's
/// owner: another program that holds the clipboard may never answer.
constexpr std::chrono::seconds kGtkClipboardLimit { 5 };

// Where the waiting thread and the loop meet. Both sides share ownership, so an answer arriving
// after the caller has timed out still finds a live slot.
template <class T>
struct GtkClipboardSlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<T>> answer;

    void set(Result<T> value)
    {
        {
            std::lock_guard lock(mutex);
            // The first answer wins. ~GtkClipboardReply() calls set() even after a real answer,
            // and this test discards that late "loop ended" error.
            if (answer)
                return;
            answer = std::move(value);
        }
        cv.notify_all();
    }
};

/// Owned by the posted job and by any GTK request it starts; when the last
/// owner goes without answering (the loop ended and dropped the job), the
/// waiting call learns so at once.
template <class T>
struct GtkClipboardReply {
    std::shared_ptr<GtkClipboardSlot<T>> slot;
    ~GtkClipboardReply()
    {
        // The slot is empty until gtk_clipboard_call() fills it in.
        if (slot)
            slot->set(std::unexpected(std::string(kLoopEnded)));
    }
    void operator()(Result<T> value) const { slot->set(std::move(value)); }
};

// Passed as a shared pointer because each plain copy of a reply would run the destructor and
// report the loop as ended while the request was still open.
template <class T>
using GtkClipboardReplyPtr = std::shared_ptr<GtkClipboardReply<T>>;

/// Posts `start` to the loop with a reply it answers, now or from a GTK
/// callback, and waits for the answer within the limit.
template <class T, class Start>
Result<T> gtk_clipboard_call(ShellCore& core, Start start)
{
    // The loop has to run the posted job, so waiting on its own thread would block the very work
    // being waited for until the limit expired.
    if (core.on_loop_thread())
        return std::unexpected(std::string("The clipboard cannot be waited for on the window system's thread."));
    auto slot = std::make_shared<GtkClipboardSlot<T>>();
    auto reply = std::make_shared<GtkClipboardReply<T>>();
    reply->slot = slot;
    // The reply is moved, not copied, into the job. A reference kept here would hold off the
    // destructor and hide a dropped job until the timeout.
    core.post([reply = std::move(reply), start = std::move(start)]() mutable { start(std::move(reply)); });
    std::unique_lock lock(slot->mutex);
    // The predicate covers spurious wake-ups and an answer set before the wait began. A timeout
    // ends just the wait: the posted job is not withdrawn, and a write may still take effect
    // afterwards.
    if (!slot->cv.wait_for(lock, kGtkClipboardLimit, [&] { return slot->answer.has_value(); }))
        return std::unexpected(fmt::format("The clipboard did not answer within {} seconds.", kGtkClipboardLimit.count()));
    return std::move(*slot->answer);
}

// Called from the posted jobs, since GTK belongs to the loop thread. The clipboard is GTK's own
// object and must not be released.
GtkClipboard* gtk_clipboard_main()
{
    auto* display = gdk_display_get_default();
    if (display == nullptr)
        return nullptr;
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

constexpr std::string_view kGtkClipboardNoDisplay = "No display is open.";

void gtk_clipboard_on_text(GtkClipboard*, gchar const* text, gpointer data)
{
    // Takes back the heap-allocated pointer made in read_text(), so the reply is released when
    // this callback returns. The text belongs to GTK and is copied; null becomes nullopt, while an
    // empty string stays a value.
    std::unique_ptr<GtkClipboardReplyPtr<std::optional<std::string>>> reply(
        static_cast<GtkClipboardReplyPtr<std::optional<std::string>>*>(data));
    (**reply)(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
}

// Produces tightly packed RGBA from an RGB or RGBA pixbuf, top row first; other layouts are
// refused before a pixel is read.
Result<ClipboardImage> gtk_clipboard_rgba_of(GdkPixbuf* pixbuf)
{
    int const width = gdk_pixbuf_get_width(pixbuf);
    int const height = gdk_pixbuf_get_height(pixbuf);
    int const channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8
        || (channels != 3 && channels != 4) || width < 0 || height < 0)
        return std::unexpected(std::string("The clipboard image is not 8-bit RGB."));
    ClipboardImage image { static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {} };
    image.rgba.resize(std::size_t(width) * std::size_t(height) * 4);
    // Rows can be padded, so the source advances by stride and not by width: five RGB pixels take
    // 15 bytes but may occupy 16, and become 20 bytes of RGBA.
    auto const stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    guchar const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < height; ++y) {
        guchar const* from = pixels + std::size_t(y) * stride;
        std::uint8_t* to = image.rgba.data() + std::size_t(y) * std::size_t(width) * 4;
        if (channels == 4) {
            std::memcpy(to, from, std::size_t(width) * 4);
            continue;
        }
        for (int x = 0; x < width; ++x, from += 3, to += 4) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            // RGB sources carry no alpha, so each pixel is made opaque.
            to[3] = 255;
        }
    }
    return image;
}

void gtk_clipboard_on_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data)
{
    // Same ownership as in the text callback. The pixbuf stays GTK's, so it is converted here and
    // not kept or unreferenced.
    std::unique_ptr<GtkClipboardReplyPtr<std::optional<ClipboardImage>>> reply(
        static_cast<GtkClipboardReplyPtr<std::optional<ClipboardImage>>*>(data));
    if (pixbuf == nullptr) {
        (**reply)(std::optional<ClipboardImage>());
        return;
    }
    auto image = gtk_clipboard_rgba_of(pixbuf);
    if (!image.has_value())
        (**reply)(std::unexpected(image.error()));
    else
        (**reply)(std::optional<ClipboardImage>(std::move(*image)));
}

/// What the clipboard offers for one copied file, in each target's form.
struct GtkClipboardFileList {
    std::string uri_list;      // "text/uri-list": one URI a line, CRLF-ended
    std::string gnome_copied;  // "copy", then the URI
};

// These numbers link the target table in write_file_list() to gtk_clipboard_get_files(), which
// gets the matching one back as `info`.
enum : guint { kGtkClipboardUriList = 0, kGtkClipboardGnomeCopied = 1 };

// Runs each time a program asks for the contents, so it must leave `data` intact for the next
// request. The 8 is the bits per unit, marking the data as plain bytes.
void gtk_clipboard_get_files(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data)
{
    auto const* files = static_cast<GtkClipboardFileList const*>(data);
    std::string const& text = info == kGtkClipboardGnomeCopied ? files->gnome_copied : files->uri_list;
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
        reinterpret_cast<guchar const*>(text.data()), static_cast<gint>(text.size()));
}

// GTK calls this when the clipboard gives up the data, which ends the ownership handed over in
// write_file_list().
void gtk_clipboard_clear_files(GtkClipboard*, gpointer data) { delete static_cast<GtkClipboardFileList*>(data); }

} // namespace

Result<std::optional<std::string>> GtkClipboardAccess::read_text()
{
    using T = std::optional<std::string>;
    return gtk_clipboard_call<T>(m_core, [](GtkClipboardReplyPtr<T> reply) {
        auto* clipboard = gtk_clipboard_main();
        if (clipboard == nullptr)
            return (*reply)(std::unexpected(std::string(kGtkClipboardNoDisplay)));
        // The request outlives this job, so the reply travels through GTK's untyped pointer as a
        // heap object that gtk_clipboard_on_text() deletes. Without it the reply would die with
        // the job and report the loop as ended.
        gtk_clipboard_request_text(clipboard, gtk_clipboard_on_text, new GtkClipboardReplyPtr<T>(std::move(reply)));
    });
}

Result<void> GtkClipboardAccess::write_text(std::string const& text)
{
    // The text is captured by value because the caller may time out and return before the job
    // runs.
    return gtk_clipboard_call<void>(m_core, [text](GtkClipboardReplyPtr<void> reply) {
        auto* clipboard = gtk_clipboard_main();
        if (clipboard == nullptr)
            return (*reply)(std::unexpected(std::string(kGtkClipboardNoDisplay)));
        gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
        (*reply)({});
    });
}

Result<std::optional<ClipboardImage>> GtkClipboardAccess::read_image()
{
    using T = std::optional<ClipboardImage>;
    return gtk_clipboard_call<T>(m_core, [](GtkClipboardReplyPtr<T> reply) {
        auto* clipboard = gtk_clipboard_main();
        if (clipboard == nullptr)
            return (*reply)(std::unexpected(std::string(kGtkClipboardNoDisplay)));
        // gtk_clipboard_on_image() takes over this allocation, even when the clipboard holds no
        // image.
        gtk_clipboard_request_image(clipboard, gtk_clipboard_on_image, new GtkClipboardReplyPtr<T>(std::move(reply)));
    });
}

Result<void> GtkClipboardAccess::write_image(ClipboardImage const& image)
{
    // The width limit keeps a row of width * 4 bytes within an int, and the height must fit
    // GdkPixbuf's int parameter.
    if (image.width == 0 || image.height == 0 || image.width > G_MAXINT / 4 || image.height > G_MAXINT)
        return std::unexpected(fmt::format("A {}x{} image cannot be put on the clipboard.", image.width, image.height));
    // Computed in 64 bits so the product cannot wrap; 100x50 needs exactly 20000 bytes. The row
    // copies below rely on this match to stay inside the buffer.
    if (std::uint64_t(image.width) * image.height * 4 != image.rgba.size())
        return std::unexpected(std::string("The image's pixels do not fill its size."));
    // The pixels are copied into the pixbuf here, on the calling thread;
    // only the hand-over to GTK runs on the loop.
    auto* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height));
    if (pixbuf == nullptr)
        return std::unexpected(std::string("Out of memory for the clipboard image."));
    auto const stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    std::size_t const row = std::size_t(image.width) * 4;
    // Copied row by row because the pixbuf's stride may be larger than the packed source row.
    for (std::uint32_t y = 0; y < image.height; ++y)
        std::memcpy(pixels + std::size_t(y) * stride, image.rgba.data() + std::size_t(y) * row, row);
    // Shared ownership frees the pixbuf whether the job runs, fails or is dropped; GTK takes its
    // own reference when the image is set.
    std::shared_ptr<GdkPixbuf> owned(pixbuf, g_object_unref);
    return gtk_clipboard_call<void>(m_core, [owned](GtkClipboardReplyPtr<void> reply) {
        auto* clipboard = gtk_clipboard_main();
        if (clipboard == nullptr)
            return (*reply)(std::unexpected(std::string(kGtkClipboardNoDisplay)));
        gtk_clipboard_set_image(clipboard, owned.get());
        (*reply)({});
    });
}

Result<void> GtkClipboardAccess::write_file_list(std::string const& path)
{
    GError* error = nullptr;
    // Fails for a relative path, and escapes characters that a URI cannot hold, such as a space as
    // "%20".
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        // The message is copied before g_clear_error() frees it.
        std::string text = error != nullptr ? error->message : "The path cannot be written as a file address.";
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    // Both forms are built before the job is posted. The URI list ends its line with CRLF, while
    // the GNOME form puts "copy" on the first line and no line break after the URI.
    GtkClipboardFileList files { std::string(uri) + "\r\n", "copy\n" + std::string(uri) };
    g_free(uri);
    return gtk_clipboard_call<void>(m_core, [files = std::move(files)](GtkClipboardReplyPtr<void> reply) {
        auto* clipboard = gtk_clipboard_main();
        if (clipboard == nullptr)
            return (*reply)(std::unexpected(std::string(kGtkClipboardNoDisplay)));
        static GtkTargetEntry const targets[] = {
            { const_cast<gchar*>("text/uri-list"), 0, kGtkClipboardUriList },
            { const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGtkClipboardGnomeCopied },
        };
        // The clipboard owns its copy from here and frees it when another
        // owner takes the selection.
        auto* owned = new GtkClipboardFileList(files);
        // On FALSE, GTK has not taken the data and will not call the clear function, so it is
        // deleted here; on success, deleting it here would free it twice.
        if (gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), gtk_clipboard_get_files,
                gtk_clipboard_clear_files, owned)
            == FALSE) {
            delete owned;
            return (*reply)(std::unexpected(std::string("The window system refused the clipboard.")));
        }
        (*reply)({});
    });
}

} // namespace quorval::shell::gtk
