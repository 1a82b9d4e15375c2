// The chat views' clipboard and paste commands: text, PNG images and a file
// reference through the shell's clipboard, and a paste into a web view that
// first puts the focus into an outside chat site's message box.
#include "commands/ai/ai_area.h"

#include "areas/area_setup.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/png_image.h"
#include "dispatch/dispatcher.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "state/embedded_webviews.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorval {

namespace ai_paste {

namespace {

constexpr std::string_view kLogTarget = "orvantis_lib::commands::ai_paste";

/// Lets the page handle the new focus before the paste arrives.
constexpr std::chrono::milliseconds kFocusSettleDelay { 60 };

// Puts the focus into the chat site's message box (Gemini's rich-textarea,
// ChatGPT's #prompt-textarea, else the first editable element), unless the
// user's caret is in another editor of the page. A composer that already has
// the focus is blurred first, so focusing it again raises the focus event the
// site arms its paste handling on.
constexpr std::string_view kFocusComposerScript =
    "(function(){try{"
    "var c=null,r=document.querySelector('rich-textarea');"
    "if(r){c=r.querySelector('[contenteditable=\"true\"]')||r.querySelector('div[role=\"textbox\"]')||r;}"
    "if(!c){c=document.querySelector('#prompt-textarea');}"
    "if(!c){c=document.querySelector('[contenteditable=\"true\"]');}"
    "if(!c||typeof c.focus!=='function'){return;}"
    "var a=document.activeElement;"
    "var editor=!!a&&(a.isContentEditable||a.tagName==='TEXTAREA'||a.tagName==='INPUT');"
    "if(editor&&a!==c&&!c.contains(a)){return;}"
    "if(a===c&&typeof c.blur==='function'){c.blur();}"
    "c.focus();"
    "}catch(e){}})()";

/// Two writes of these commands never interleave; reads go without it.
struct ClipboardWrites {
    std::mutex lock;
};

Reply failed(std::string text) { return std::unexpected(Json(std::move(text))); }

/// The view of `label` among the windows' own pages and the embedded views.
Result<std::shared_ptr<shell::WebView>> find_paste_target(shell::Shell& app, std::string const& label)
{
    if (auto view = app.webview(label))
        return view;
    return std::unexpected(fmt::format("webview '{}' not found", label));
}

Result<void> native_paste(shell::WebView& view, std::string const& label)
{
    if (auto handed = view.paste(); !handed.has_value())
        return std::unexpected(fmt::format("paste on '{}' failed: {}", label, handed.error()));
    return {};
}

Result<void> paste_into_view(shell::Shell& app, rt::Clock& clock, std::string const& label)
{
    auto const view = QV_TRY(find_paste_target(app, label));
    // Without the focus step the paste still goes to whatever has the focus.
    if (auto queued = view->run_script(std::string(kFocusComposerScript)); !queued.has_value())
        log::warn(kLogTarget, fmt::format("focus-composer eval failed for '{}': {}", label, queued.error()));
    rt::sleep_on(clock, kFocusSettleDelay);
    return native_paste(*view, label);
}

Reply clipboard_read_text(CommandCall& call)
{
    auto const text = call.app().clipboard().read_text();
    if (!text.has_value())
        return failed("read clipboard text: " + text.error());
    return json::encode(*text);
}

Reply clipboard_write_text(ClipboardWrites& writes, CommandCall& call)
{
    auto const text = QV_TRY(call.arg<std::string>("text"));
    std::lock_guard lock(writes.lock);
    if (auto written = call.app().clipboard().write_text(text); !written.has_value())
        return failed("write clipboard: " + written.error());
    return Json(nullptr);
}

Reply clipboard_read_image_png(CommandCall& call)
{
    auto const image = call.app().clipboard().read_image();
    if (!image.has_value())
        return failed("read clipboard image: " + image.error());
    if (!*image)
        return Json(nullptr);
    auto const& [width, height, rgba] = **image;
    // The product of two 32-bit sides cannot overflow 64 bits, nor can it
    // times 4.
    if (std::uint64_t(width) * std::uint64_t(height) * 4 != rgba.size())
        return failed(fmt::format("clipboard image size mismatch: {} bytes for {}x{} RGBA", rgba.size(), width, height));
    auto const png = encode_png_rgba(width, height, rgba);
    if (!png.has_value())
        return failed("encode clipboard png: " + png.error());
    return Json(*png);
}

Reply clipboard_write_image_png(ClipboardWrites& writes, CommandCall& call)
{
    auto const bytes = QV_TRY(call.arg<std::vector<std::uint8_t>>("bytes"));
    if (bytes.empty())
        return failed("png bytes were empty");
    auto decoded = decode_png_rgba(bytes);
    if (!decoded.has_value())
        return failed("decode png: " + decoded.error());
    shell::ClipboardImage const image { decoded->width, decoded->height, std::move(decoded->pixels) };
    std::lock_guard lock(writes.lock);
    if (auto written = call.app().clipboard().write_image(image); !written.has_value())
        return failed("write clipboard: " + written.error());
    return Json(nullptr);
}

Reply clipboard_write_file_url(ClipboardWrites& writes, CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("path"));
    if (path.empty())
        return failed("path was empty");
    // The path goes on as given: a file manager pasting it reports a file
    // that is gone itself.
    std::lock_guard lock(writes.lock);
    if (auto written = call.app().clipboard().write_file_list(path); !written.has_value())
        return failed("write clipboard: " + written.error());
    return Json(nullptr);
}

Reply edit_paste(CommandCall& call)
{
    auto const& label = call.webview_label();
    auto const view = shell::window_page(call.app().window(label));
    if (!view)
        return failed(fmt::format("paste on '{}' failed: The window is closed.", label));
    if (auto pasted = native_paste(*view, label); !pasted.has_value())
        return failed(pasted.error());
    return Json(nullptr);
}

Reply webview_paste_to_active(AiArea const& area, CommandCall& call)
{
    auto const* embedded = call.app().try_state<EmbeddedWebviews>();
    auto const label = embedded != nullptr ? embedded->active() : std::nullopt;
    if (!label)
        return Json(nullptr);
    if (auto pasted = paste_into_view(call.app(), *area.services.clock, *label); !pasted.has_value())
        return failed(pasted.error());
    return Json(*label);
}

Reply webview_paste_to_label(AiArea const& area, CommandCall& call)
{
    auto const label = QV_TRY(call.arg<std::string>("label"));
    if (auto pasted = paste_into_view(call.app(), *area.services.clock, label); !pasted.has_value())
        return failed(pasted.error());
    return Json(nullptr);
}

} // namespace

} // namespace ai_paste

void register_clipboard_commands(AreaSetup& setup, AiArea const& area)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::clipboard_read_text, ai_paste::clipboard_read_text);
    auto writes = setup.state<ai_paste::ClipboardWrites>();
    dispatcher.set_handler(CommandId::clipboard_write_text, with_state(writes, ai_paste::clipboard_write_text));
    dispatcher.set_handler(CommandId::clipboard_read_image_png, ai_paste::clipboard_read_image_png);
    dispatcher.set_handler(CommandId::clipboard_write_image_png, with_state(writes, ai_paste::clipboard_write_image_png));
    dispatcher.set_handler(CommandId::clipboard_write_file_url, with_state(writes, ai_paste::clipboard_write_file_url));
    dispatcher.set_handler(CommandId::edit_paste, ai_paste::edit_paste);
    dispatcher.set_handler(CommandId::webview_paste_to_active,
        [area](CommandCall& call) { return ai_paste::webview_paste_to_active(area, call); });
    dispatcher.set_handler(CommandId::webview_paste_to_label,
        [area](CommandCall& call) { return ai_paste::webview_paste_to_label(area, call); });
}

} // namespace quorval
