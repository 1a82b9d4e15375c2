#include "commands/menu/dialog_commands.h"

#include "areas/area_setup.h"

#include <optional>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/url.h"
#include "base/utf8.h"
#include "dispatch/dispatcher.h"
#include "services/app_services.h"
#include "shell/shell.h"

namespace quorval {

// The front end's image picker admits these, in this order.
static shell::FileFilter image_filter()
{
    return { .name = "Images", .extensions = { "png", "jpg", "jpeg", "gif", "webp", "heic", "bmp", "tiff" } };
}

static std::string lossy_path_text(std::string_view text)
{
    if (is_valid_utf8(text))
        return std::string(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size())
        append_utf8(out, next_code_point(text, i));
    return out;
}

// Filters and save options come as objects or in their array form, read by
// the shared record reader (which also checks a path field against the row).
static constexpr json::StructOptions kDialogRecord { json::ArrayForm::Allowed, json::UnknownFields::Ignored };

static Result<shell::FileFilter> read_file_filter(Json const& value)
{
    return json::decode_struct<shell::FileFilter>(value, "FileFilter", kDialogRecord,
        json::field("name", &shell::FileFilter::name), json::field("extensions", &shell::FileFilter::extensions));
}

Result<std::vector<shell::FileFilter>> read_file_filters(Json const& value)
{
    if (value.is_null())
        return std::vector<shell::FileFilter> {};
    if (!value.is_array())
        return std::unexpected(std::string("filters must be a list"));
    std::vector<shell::FileFilter> filters;
    for (auto const& element : value)
        filters.push_back(QV_TRY(read_file_filter(element)));
    return filters;
}

Result<std::vector<std::string>> chosen_file_paths(std::vector<std::string> const& entries)
{
    std::vector<std::string> paths;
    std::optional<std::string> set_aside;
    for (auto const& entry : entries) {
        auto const url = entry.starts_with('/') ? std::nullopt : Url::parse(entry);
        if (!url) {
            paths.push_back(lossy_path_text(entry));
            continue;
        }
        if (url->scheme != "file") {
            if (!set_aside)
                set_aside = entry;
            continue;
        }
        bool const local = !url->host || url->host->empty() || *url->host == "localhost";
        auto const path = percent_decode(url->path);
        if (!local || !path.starts_with('/') || path.find('\0') != std::string::npos)
            return std::unexpected("unreadable file URL: " + lossy_path_text(entry));
        paths.push_back(lossy_path_text(path));
    }
    if (set_aside)
        return std::unexpected("can't open " + lossy_path_text(*set_aside));
    return paths;
}

static Result<std::vector<shell::FileFilter>> optional_filters(CommandCall& call)
{
    Json const* value = QV_TRY(call.optional_value("filters"));
    if (value == nullptr)
        return std::vector<shell::FileFilter> {};
    auto filters = read_file_filters(*value);
    if (!filters)
        return std::unexpected(call.wrap_error("filters", filters.error()));
    return filters;
}

static Reply dialog_select_file(CommandCall& call)
{
    shell::DialogOptions options;
    options.filters = QV_TRY(optional_filters(call));
    auto const chosen = call.app().dialogs().pick_files(std::move(options));
    if (!chosen || chosen->empty())
        return Json(nullptr);
    auto const paths = chosen_file_paths(*chosen);
    if (!paths)
        return std::unexpected(Json(paths.error()));
    if (paths->empty())
        return Json(nullptr);
    return Json(paths->front());
}

static Reply pick_several(CommandCall& call, shell::DialogOptions options)
{
    options.multiple = true;
    auto const chosen = call.app().dialogs().pick_files(std::move(options));
    if (!chosen)
        return Json::array();
    auto const paths = chosen_file_paths(*chosen);
    if (!paths)
        return std::unexpected(Json(paths.error()));
    return Json(*paths);
}

static Reply dialog_select_files(CommandCall& call)
{
    shell::DialogOptions options;
    options.filters = QV_TRY(optional_filters(call));
    return pick_several(call, std::move(options));
}

static Reply dialog_select_images(CommandCall& call)
{
    shell::DialogOptions options;
    options.filters = { image_filter() };
    options.images = true;
    return pick_several(call, std::move(options));
}

static Reply dialog_select_folder(CommandCall& call)
{
    auto const chosen = call.app().dialogs().pick_folder(shell::DialogOptions {});
    if (!chosen)
        return Json(nullptr);
    return Json(lossy_path_text(*chosen));
}

namespace {

struct SaveDialogArgs {
    std::optional<std::string> default_path;
    std::vector<shell::FileFilter> filters;
};

} // namespace

static Result<shell::DialogOptions> read_save_options(Json const& value)
{
    shell::DialogOptions options;
    if (value.is_null())
        return options;
    auto args = QV_TRY(json::decode_struct<SaveDialogArgs>(value, "SaveDialogOptions", kDialogRecord,
        json::field("defaultPath", &SaveDialogArgs::default_path, json::WhenAbsent::KeepDefault),
        json::field("filters", &SaveDialogArgs::filters, json::WhenAbsent::KeepDefault, read_file_filters)));
    options.default_path = std::move(args.default_path);
    options.filters = std::move(args.filters);
    return options;
}

static Reply dialog_save_file(CommandCall& call)
{
    shell::DialogOptions options;
    if (QV_TRY(call.optional_value("opts")) != nullptr)
        options = QV_TRY(call.arg_read_by("opts", read_save_options));
    auto const chosen = call.app().dialogs().save_file(std::move(options));
    if (!chosen)
        return Json(nullptr);
    return Json(lossy_path_text(*chosen));
}

void register_dialog_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::dialog_save_file, dialog_save_file);
    dispatcher.set_handler(CommandId::dialog_select_file, dialog_select_file);
    dispatcher.set_handler(CommandId::dialog_select_files, dialog_select_files);
    dispatcher.set_handler(CommandId::dialog_select_folder, dialog_select_folder);
    dispatcher.set_handler(CommandId::dialog_select_images, dialog_select_images);
}

} // namespace quorval
