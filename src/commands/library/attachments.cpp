#include "commands/library/attachments.h"

#include "areas/area_setup.h"
#include "base/clock.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "library/attachment_edits.h"
#include "records/attachments.h"
#include "services/app_services.h"

#include <array>

namespace quorval {

using records::Attachment;
using records::AttachmentKind;

namespace {

struct AttachmentAddArgs {
    std::string folderPath;
    AttachmentKind kind = AttachmentKind::Other;
    std::optional<std::string> url;
    std::optional<std::string> localPath;
    std::optional<std::string> title;
    bool makeMain = false;
};

struct AttachmentIdArgs {
    std::string folderPath;
    std::string attachmentId;
};

struct AttachmentRenameArgs {
    std::string folderPath;
    std::string attachmentId;
    std::optional<std::string> title;
};

struct AttachmentReorderArgs {
    std::string folderPath;
    std::vector<std::string> orderedIds;
};

struct AttachmentReplaceFileArgs {
    std::string folderPath;
    std::string attachmentId;
    std::string localPath;
};

constexpr std::array<std::string_view, 11> kKindNames = {
    "pdf", "web_url", "image", "docx", "spreadsheet", "epub", "pptx", "text", "markdown", "latex", "other",
};

Result<AttachmentKind> decode_kind(Json const& value)
{
    auto const name = QV_TRY(json::decode<std::string>(value));
    if (auto const kind = records::attachment_kind_from_name(name))
        return *kind;
    return std::unexpected(json::unknown_variant(name, kKindNames));
}

} // namespace

} // namespace quorval

namespace quorval::json {

using quorval::AttachmentAddArgs;
using quorval::AttachmentIdArgs;
using quorval::AttachmentRenameArgs;
using quorval::AttachmentReorderArgs;
using quorval::AttachmentReplaceFileArgs;

template <>
struct Record<AttachmentAddArgs> {
    static constexpr auto description = describe<AttachmentAddArgs>("AttachmentAddArgs", ArrayForm::Allowed,
        field("folderPath", &AttachmentAddArgs::folderPath),
        field("kind", &AttachmentAddArgs::kind, WhenAbsent::Fail, quorval::decode_kind),
        field("url", &AttachmentAddArgs::url, WhenAbsent::KeepDefault),
        field("localPath", &AttachmentAddArgs::localPath, WhenAbsent::KeepDefault),
        field("title", &AttachmentAddArgs::title, WhenAbsent::KeepDefault),
        field("makeMain", &AttachmentAddArgs::makeMain, WhenAbsent::KeepDefault));
};

template <>
struct Record<AttachmentIdArgs> {
    static constexpr auto description = describe<AttachmentIdArgs>("AttachmentIdArgs", ArrayForm::Allowed,
        field("folderPath", &AttachmentIdArgs::folderPath), field("attachmentId", &AttachmentIdArgs::attachmentId));
};

template <>
struct Record<AttachmentRenameArgs> {
    static constexpr auto description = describe<AttachmentRenameArgs>("AttachmentRenameArgs", ArrayForm::Allowed,
        field("folderPath", &AttachmentRenameArgs::folderPath),
        field("attachmentId", &AttachmentRenameArgs::attachmentId),
        field("title", &AttachmentRenameArgs::title, WhenAbsent::KeepDefault));
};

template <>
struct Record<AttachmentReorderArgs> {
    static constexpr auto description = describe<AttachmentReorderArgs>("AttachmentReorderArgs", ArrayForm::Allowed,
        field("folderPath", &AttachmentReorderArgs::folderPath),
        field("orderedIds", &AttachmentReorderArgs::orderedIds));
};

template <>
struct Record<AttachmentReplaceFileArgs> {
    static constexpr auto description = describe<AttachmentReplaceFileArgs>("AttachmentReplaceFileArgs",
        ArrayForm::Allowed, field("folderPath", &AttachmentReplaceFileArgs::folderPath),
        field("attachmentId", &AttachmentReplaceFileArgs::attachmentId),
        field("localPath", &AttachmentReplaceFileArgs::localPath));
};

} // namespace quorval::json

namespace quorval {

static Json list_json(std::vector<Attachment> const& items)
{
    Json out = Json::array();
    for (auto const& item : items)
        out.push_back(records::attachment_to_json(item));
    return out;
}

template <class T>
static Result<T> read_args(CommandCall& call)
{
    return call.arg_read_by("args", [](Json const& value) { return json::decode<T>(value); });
}

static Reply attachments_list(AppServices const& services, CommandCall& call)
{
    auto const folder = QV_TRY(call.arg<std::string>("folderPath"));
    auto listing = QV_TRY(library::list_attachments(folder, *services.clock));
    Json out = Json::object();
    out["items"] = list_json(listing.items);
    out["synthesized"] = listing.synthesized;
    return out;
}

static Reply attachments_add(AppServices const& services, CommandCall& call)
{
    auto args = QV_TRY(read_args<AttachmentAddArgs>(call));
    auto const added = QV_TRY(library::add_attachment(*services.paper_folder_locks, args.folderPath,
        library::NewAttachment { .kind = args.kind,
            .url = std::move(args.url),
            .local_path = std::move(args.localPath),
            .title = std::move(args.title),
            .make_main = args.makeMain },
        *services.clock));
    return records::attachment_to_json(added);
}

static Reply attachments_remove(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_args<AttachmentIdArgs>(call));
    return list_json(QV_TRY(library::remove_attachment(*services.paper_folder_locks, args.folderPath,
        args.attachmentId, *services.clock)));
}

static Reply attachments_rename(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_args<AttachmentRenameArgs>(call));
    return list_json(
        QV_TRY(library::rename_attachment(*services.paper_folder_locks, args.folderPath, args.attachmentId,
            args.title, *services.clock)));
}

static Reply attachments_reorder(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_args<AttachmentReorderArgs>(call));
    return list_json(QV_TRY(library::reorder_attachments(*services.paper_folder_locks, args.folderPath,
        args.orderedIds, *services.clock)));
}

static Reply attachments_set_main(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_args<AttachmentIdArgs>(call));
    return list_json(QV_TRY(library::set_main_attachment(*services.paper_folder_locks, args.folderPath,
        args.attachmentId, *services.clock)));
}

static Reply attachments_replace_file(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(read_args<AttachmentReplaceFileArgs>(call));
    auto const changed = QV_TRY(
        library::replace_attachment_file(*services.paper_folder_locks, args.folderPath, args.attachmentId,
            args.localPath, *services.clock));
    return records::attachment_to_json(changed);
}

void register_attachment_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::attachments_list, with_services(services, attachments_list));
    dispatcher.set_handler(CommandId::attachments_add, with_services(services, attachments_add));
    dispatcher.set_handler(CommandId::attachments_remove, with_services(services, attachments_remove));
    dispatcher.set_handler(CommandId::attachments_rename, with_services(services, attachments_rename));
    dispatcher.set_handler(CommandId::attachments_reorder, with_services(services, attachments_reorder));
    dispatcher.set_handler(CommandId::attachments_set_main, with_services(services, attachments_set_main));
    dispatcher.set_handler(CommandId::attachments_replace_file, with_services(services, attachments_replace_file));
}

} // namespace quorval
