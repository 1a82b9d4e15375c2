#include "commands/menu/dialog_commands.h"

#include <optional>

#include <fmt/format.h>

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

static Result<std::string> read_text_field(Json const& value, std::string_view what)
{
    if (!value.is_string())
        return std::unexpected(fmt::format("`{}` must be text", what));
    return value.get<std::string>();
}

static Result<shell::FileFilter> read_file_filter(Json const& value)
{
    Json const* name = nullptr;
    Json const* extensions = nullptr;
    if (value.is_object()) {
        auto const n = value.find("name");
        auto const e = value.find("extensions");
        if (n == value.end())
            return std::unexpected(std::string("a filter needs `name`"));
        if (e == value.end())
            return std::unexpected(std::string("a filter needs `extensions`"));
        name = &*n;
        extensions = &*e;
    } else if (value.is_array() && value.size() == 2) {
        name = &value[0];
        extensions = &value[1];
    } else {
        return std::unexpected(std::string("a filter must be an object with `name` and `extensions`"));
    }
    shell::FileFilter filter;
    filter.name = QV_TRY(read_text_field(*name, "name"));
    if (!extensions->is_array())
        return std::unexpected(std::string("`extensions` must be a list of texts"));
    for (auto const& extension : *extensions)
        filter.extensions.push_back(QV_TRY(read_text_field(extension, "extensions")));
    return filter;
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

static Result<shell::DialogOptions> read_save_options(Json const& value)
{
    shell::DialogOptions options;
    if (value.is_null())
        return options;
    Json const* default_path = nullptr;
    Json const* filters = nullptr;
    if (value.is_object()) {
        if (auto const it = value.find("defaultPath"); it != value.end())
            default_path = &*it;
        if (auto const it = value.find("filters"); it != value.end())
            filters = &*it;
    } else if (value.is_array() && value.size() == 2) {
        default_path = &value[0];
        filters = &value[1];
    } else {
        return std::unexpected(std::string("options must be an object"));
    }
    if (default_path != nullptr && !default_path->is_null())
        options.default_path = QV_TRY(read_text_field(*default_path, "defaultPath"));
    if (filters != nullptr)
        options.filters = QV_TRY(read_file_filters(*filters));
    return options;
}

static Reply dialog_save_file(CommandCall& call)
{
    Json const* value = QV_TRY(call.optional_value("opts"));
    shell::DialogOptions options;
    if (value != nullptr) {
        auto read = read_save_options(*value);
        if (!read)
            return std::unexpected(Json(call.wrap_error("opts", read.error())));
        options = std::move(*read);
    }
    auto const chosen = call.app().dialogs().save_file(std::move(options));
    if (!chosen)
        return Json(nullptr);
    return Json(lossy_path_text(*chosen));
}

void register_dialog_commands(Dispatcher& dispatcher, AppServices const&)
{
    dispatcher.set_handler(CommandId::dialog_save_file, dialog_save_file);
    dispatcher.set_handler(CommandId::dialog_select_file, dialog_select_file);
    dispatcher.set_handler(CommandId::dialog_select_files, dialog_select_files);
    dispatcher.set_handler(CommandId::dialog_select_folder, dialog_select_folder);
    dispatcher.set_handler(CommandId::dialog_select_images, dialog_select_images);
}

} // namespace quorval
