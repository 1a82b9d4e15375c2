/*
 * Converts the workspace document between JSON and its records, in both directions. Reading goes
 * through the `Record` descriptions, which `json::decode` uses to fill the structs, after which
 * `read_workspace_document` fixes the schema number and supplies missing lists. Writing exists
 * twice: `workspace_state_json` builds a JSON tree, while `workspace_state_to_json` streams text
 * through `TextWriter`. Both list the same members in the same order and leave out the same empty
 * ones, so a new member has to be added to the struct, its description and both writers.
 */
#include "workspace/workspace_state.h"

#include "base/json_record.h"
#include "base/json_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace quorval::json {

// The minimum sizes may be missing and then stay none, which matches the writers: they leave the
// two members out instead of writing null.
template <>
struct Record<workspace::WidgetLayoutDTO> {
    using W = workspace::WidgetLayoutDTO;
    static constexpr auto description = describe<W>("WidgetLayoutDTO", ArrayForm::Allowed, field("x", &W::x),
        field("y", &W::y), field("w", &W::w), field("h", &W::h), field("minW", &W::minW, WhenAbsent::KeepDefault),
        field("minH", &W::minH, WhenAbsent::KeepDefault));
};

template <>
struct Record<workspace::WidgetInstanceDTO> {
    using W = workspace::WidgetInstanceDTO;
    // The converter sorts `config` on the way in, so {"b":1,"a":2} is held as {"a":2,"b":1} and
    // the defaulted `operator==` sees no difference between the two. A null config stays a null
    // value, unlike a null workspace layout.
    static constexpr auto description = describe<W>("WidgetInstanceDTO", ArrayForm::Allowed, field("id", &W::id),
        field("type", &W::type), field("title", &W::title), field("layout", &W::layout),
        field("config", &W::config, WhenAbsent::Fail,
            [](Json const& value) -> Result<Json> { return json::with_sorted_keys(value); }),
        field("createdAt", &W::createdAt));
};

// A free value is held with its object members sorted by key, so a state
// compares and writes the same whatever order the file or the window used.
static Result<std::optional<Json>> decode_layout_value(Json const& value)
{
    // Turning null into none keeps the rule that a held layout is never a JSON null. Both writers
    // then omit the member, so a null in the file is gone after the next save.
    if (value.is_null())
        return std::optional<Json>();
    return std::optional<Json>(json::with_sorted_keys(value));
}

template <>
struct Record<workspace::WorkspaceDTO> {
    using W = workspace::WorkspaceDTO;
    static constexpr auto description = describe<W>("WorkspaceDTO", ArrayForm::Allowed, field("id", &W::id),
        field("name", &W::name), field("icon", &W::icon), field("color", &W::color), field("widgets", &W::widgets),
        field("layout", &W::layout, WhenAbsent::Fail, decode_layout_value), field("parentId", &W::parentId),
        field("order", &W::order, WhenAbsent::KeepDefault), field("createdAt", &W::createdAt),
        field("updatedAt", &W::updatedAt));
};

template <>
struct Record<workspace::SpaceFolderDTO> {
    using F = workspace::SpaceFolderDTO;
    // A folder's `order` is not marked `KeepDefault`, unlike a workspace's or a list's, so 0 is
    // not filled in for a folder that lacks it.
    static constexpr auto description = describe<F>("SpaceFolderDTO", ArrayForm::Allowed, field("id", &F::id),
        field("name", &F::name), field("parentId", &F::parentId), field("order", &F::order),
        field("createdAt", &F::createdAt), field("updatedAt", &F::updatedAt));
};

template <>
struct Record<workspace::DocumentListItemDTO> {
    using I = workspace::DocumentListItemDTO;
    static constexpr auto description = describe<I>("DocumentListItemDTO", ArrayForm::Allowed,
        field("paperId", &I::paperId), field("addedAt", &I::addedAt));
};

template <>
struct Record<workspace::DocumentListDTO> {
    using L = workspace::DocumentListDTO;
    static constexpr auto description = describe<L>("DocumentListDTO", ArrayForm::Allowed, field("id", &L::id),
        field("name", &L::name), field("icon", &L::icon), field("pinned", &L::pinned, WhenAbsent::KeepDefault),
        field("order", &L::order, WhenAbsent::KeepDefault), field("items", &L::items, WhenAbsent::KeepDefault),
        field("createdAt", &L::createdAt), field("updatedAt", &L::updatedAt));
};

template <>
struct Record<workspace::AppSettings> {
    using A = workspace::AppSettings;
    static constexpr auto description = describe<A>("AppSettings", ArrayForm::Allowed, field("theme", &A::theme));
};

// schemaVersion is set before reading, so it is not a field here.
template <>
struct Record<workspace::WorkspaceState> {
    using S = workspace::WorkspaceState;
    // An absent `lists` decodes to an empty vector, the same as an explicit [].
    // `read_workspace_document` has to look at the document again to tell the two apart.
    static constexpr auto description = describe<S>("WorkspaceState", ArrayForm::Refused,
        field("workspaces", &S::workspaces), field("folders", &S::folders, WhenAbsent::KeepDefault),
        field("lists", &S::lists, WhenAbsent::KeepDefault), field("shortcuts", &S::shortcuts),
        field("settings", &S::settings));
};

} // namespace quorval::json

namespace quorval::workspace {

// The cast drops the fraction of a millisecond: 1,500,900 microseconds give 1500. Negative counts
// are clamped, so a stamp made here is never below 0.
std::int64_t unix_ms(std::chrono::system_clock::time_point time)
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The ids are fixed strings, not generated ones, so they are the same in every document that
// starts from these defaults. The designated initializers must follow the member order of
// `DocumentListDTO`.
std::vector<DocumentListDTO> default_workspace_lists(std::int64_t now_ms)
{
    return {
        DocumentListDTO { .id = "list-want-to-read", .name = "Want to read", .icon = "bookmark", .pinned = true,
            .order = 0, .items = {}, .createdAt = now_ms, .updatedAt = now_ms },
        DocumentListDTO { .id = "list-favorites", .name = "Favorites", .icon = "star", .pinned = false, .order = 1,
            .items = {}, .createdAt = now_ms, .updatedAt = now_ms },
    };
}

// Workspaces, folders and shortcuts stay empty. The theme has to be set here because `AppSettings`
// itself starts with an empty string.
WorkspaceState default_workspace_state(std::int64_t now_ms)
{
    WorkspaceState state;
    state.lists = default_workspace_lists(now_ms);
    state.settings.theme = "dark";
    return state;
}

Result<WorkspaceState> read_workspace_document(Json const& document, std::int64_t now_ms)
{
    if (!document.is_object())
        return std::unexpected(json::invalid_type(document, "struct WorkspaceState"));
    // The members that matter are read by key from the document itself; only
    // a missing `lists` needs the defaults, which are filled in afterwards.
    auto state = json::decode<WorkspaceState>(document);
    if (!state)
        return std::unexpected(std::move(state).error());
    // The number the document held is not kept: 3 and 7 both become 5. Whoever needs to know about
    // a newer file must check the parsed document itself, as the loader does before calling this.
    state->schemaVersion = kWorkspaceSchemaVersion;
    // Only a missing member brings the defaults. A document with "lists": [] keeps no lists, so
    // lists that were all deleted do not come back on the next load.
    if (json::find_member(document, "lists") == nullptr)
        state->lists = default_workspace_lists(now_ms);
    return state;
}

// The reason for a misfit is lost here; a caller that must report it or keep the file uses
// `read_workspace_document` instead.
WorkspaceState workspace_state_from_json(Json const& document, std::int64_t now_ms)
{
    auto state = read_workspace_document(document, now_ms);
    return state ? std::move(*state) : default_workspace_state(now_ms);
}

Result<WidgetInstanceDTO> decode_widget(Json const& value)
{
    return json::decode<WidgetInstanceDTO>(value);
}

static Json layout_json(WidgetLayoutDTO const& layout)
{
    Json out = Json::object();
    out["x"] = layout.x;
    out["y"] = layout.y;
    out["w"] = layout.w;
    out["h"] = layout.h;
    if (layout.minW)
        out["minW"] = *layout.minW;
    if (layout.minH)
        out["minH"] = *layout.minH;
    return out;
}

static Json widget_json(WidgetInstanceDTO const& widget)
{
    Json out = Json::object();
    out["id"] = widget.id;
    out["type"] = widget.type;
    if (widget.title)
        out["title"] = *widget.title;
    if (widget.layout)
        out["layout"] = layout_json(*widget.layout);
    // Sorting again covers a widget whose config was set in code and never went through the
    // decoder. Scalars have no members to sort and are copied as they are.
    out["config"] = widget.config.is_structured() ? json::with_sorted_keys(widget.config) : widget.config;
    out["createdAt"] = widget.createdAt;
    return out;
}

static Json workspace_json(WorkspaceDTO const& workspace)
{
    Json out = Json::object();
    out["id"] = workspace.id;
    out["name"] = workspace.name;
    if (workspace.icon)
        out["icon"] = *workspace.icon;
    if (workspace.color)
        out["color"] = *workspace.color;
    // Starting from `Json::array()` matters for an empty vector: a default-constructed value is
    // null and would be written as such, not as [].
    Json widgets = Json::array();
    for (auto const& widget : workspace.widgets)
        widgets.push_back(widget_json(widget));
    out["widgets"] = std::move(widgets);
    // The null test guards against a state built in code that breaks the rule on `layout`;
    // `write_workspace` makes the same test.
    if (workspace.layout && !workspace.layout->is_null())
        out["layout"] = workspace.layout->is_structured() ? json::with_sorted_keys(*workspace.layout) : *workspace.layout;
    if (workspace.parentId)
        out["parentId"] = *workspace.parentId;
    out["order"] = workspace.order;
    out["createdAt"] = workspace.createdAt;
    out["updatedAt"] = workspace.updatedAt;
    return out;
}

static Json folder_json(SpaceFolderDTO const& folder)
{
    Json out = Json::object();
    out["id"] = folder.id;
    out["name"] = folder.name;
    // A top-level folder states its null parent, whereas a top-level workspace has no `parentId`
    // member at all. Wrapping both arms in `Json` gives the conditional a single type.
    out["parentId"] = folder.parentId ? Json(*folder.parentId) : Json(nullptr);
    out["order"] = folder.order;
    out["createdAt"] = folder.createdAt;
    out["updatedAt"] = folder.updatedAt;
    return out;
}

static Json list_json(DocumentListDTO const& list)
{
    Json out = Json::object();
    out["id"] = list.id;
    out["name"] = list.name;
    if (list.icon)
        out["icon"] = *list.icon;
    out["pinned"] = list.pinned;
    out["order"] = list.order;
    Json items = Json::array();
    // The JSON class has no `reserve` of its own, so the underlying array is reached directly to
    // avoid repeated growth on long lists.
    items.get_ref<Json::array_t&>().reserve(list.items.size());
    for (auto const& item : list.items) {
        Json entry = Json::object();
        entry["paperId"] = item.paperId;
        entry["addedAt"] = item.addedAt;
        items.push_back(std::move(entry));
    }
    out["items"] = std::move(items);
    out["createdAt"] = list.createdAt;
    out["updatedAt"] = list.updatedAt;
    return out;
}

Json workspace_state_json(WorkspaceState const& state)
{
    Json out = Json::object();
    out["schemaVersion"] = state.schemaVersion;
    Json workspaces = Json::array();
    for (auto const& workspace : state.workspaces)
        workspaces.push_back(workspace_json(workspace));
    out["workspaces"] = std::move(workspaces);
    Json folders = Json::array();
    for (auto const& folder : state.folders)
        folders.push_back(folder_json(folder));
    out["folders"] = std::move(folders);
    Json lists = Json::array();
    for (auto const& list : state.lists)
        lists.push_back(list_json(list));
    out["lists"] = std::move(lists);
    Json shortcuts = Json::object();
    // The map iterates in ascending key order, so equal states give their shortcuts in the same
    // order.
    for (auto const& [action, binding] : state.shortcuts)
        shortcuts[action] = binding;
    out["shortcuts"] = std::move(shortcuts);
    out["settings"] = Json::object({ { "theme", state.settings.theme } });
    return out;
}

namespace {

// Writes the document's text straight from the records: a state of a hundred
// thousand list items is saved and answered without building a JSON tree of
// it first. The layout is that of json::to_pretty and json::to_compact.
class TextWriter {
public:
    explicit TextWriter(JsonForm form)
        : m_pretty(form == JsonForm::Pretty)
    {
    }

    // Each `begin` needs a matching `end`. In between, an object takes `key` and then one value
    // per member, and an array takes `element` before each value. The outermost value takes
    // neither, since both read the top of `m_first`, which must not be empty.
    void begin(char bracket)
    {
        m_out += bracket;
        m_first.push_back(true);
    }
    void end(char bracket)
    {
        bool const empty = m_first.back();
        // The pop comes before the line break so that the closing bracket is indented to its
        // parent's depth. An empty container gets no break and stays on one line as [] or {}.
        m_first.pop_back();
        if (!empty)
            line_break();
        m_out += bracket;
    }
    void key(std::string_view name)
    {
        element();
        text(name);
        m_out += m_pretty ? ": " : ":";
    }
    // The comma is written ahead of an element, never after one, so no trailing comma can arise.
    // Two pretty members "a" and "b" in the outer object come out as {, break, "a": 1, comma,
    // break, "b": 2, break, }.
    void element()
    {
        if (!m_first.back())
            m_out += ',';
        m_first.back() = false;
        line_break();
    }
    void text(std::string_view value)
    {
        // Ids, names and keys are nearly always plain ASCII without anything
        // to escape: those are copied as they are, the rest go through the
        // program's one string writer.
        bool const plain = std::all_of(value.begin(), value.end(), [](char c) {
            // The cast makes the bytes of a multi-byte UTF-8 character compare as 128 or more
            // whether or not `char` is signed. "Cafe" is copied as it is, while the é in "Café"
            // sends the whole string to the general writer.
            auto const byte = static_cast<unsigned char>(c);
            return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
        });
        if (!plain) {
            // `string_literal` has to supply the surrounding quotes itself, as this path adds
            // none.
            m_out += json::string_literal(value);
            return;
        }
        m_out += '"';
        m_out += value;
        m_out += '"';
    }
    void number(std::int64_t value) { fmt::format_to(std::back_inserter(m_out), "{}", value); }
    void boolean(bool value) { m_out += value ? "true" : "false"; }
    void null() { m_out += "null"; }
    void free_value(Json const& value)
    {
        // A scalar reads the same in both forms, so it needs neither sorting nor indenting.
        if (!value.is_structured()) {
            m_out += json::to_compact(value);
            return;
        }
        auto const written = m_pretty ? json::to_pretty(value, json::KeyOrder::Sorted)
                                      : json::to_compact(value, json::KeyOrder::Sorted);
        if (!m_pretty) {
            m_out += written;
            return;
        }
        // Strings hold no raw line feed, so every one starts a line to indent.
        std::string const indent = "\n" + std::string(m_first.size() * 2, ' ');
        // `to_pretty` indents as if the value stood at the left margin, so every line after the
        // first is shifted to the current depth. A widget's config sits inside five open brackets,
        // which gives 10 spaces: {"a":1} gets its member at column 12 and its closing brace at
        // column 10, under the "config" key.
        std::size_t from = 0;
        for (auto at = written.find('\n'); at != std::string::npos; at = written.find('\n', from)) {
            m_out.append(written, from, at - from);
            m_out += indent;
            from = at + 1;
        }
        // Adds what follows the last line feed, or the whole text when there was none, as with {}.
        m_out.append(written, from);
    }
    // Moves the buffer out, so this is the last call on a writer.
    std::string take() { return std::move(m_out); }

private:
    // Indents by two spaces for each bracket still open; this is why `begin` pushes before the
    // first element and `end` pops before its own break.
    void line_break()
    {
        if (!m_pretty)
            return;
        m_out += '\n';
        m_out.append(m_first.size() * 2, ' ');
    }

    bool m_pretty;
    std::string m_out;
    // One entry per open bracket, true until its first element is written. The size doubles as the
    // nesting depth.
    std::vector<bool> m_first;
};

void write_member(TextWriter& w, std::string_view name, std::string const& value)
{
    w.key(name);
    w.text(value);
}

void write_member(TextWriter& w, std::string_view name, std::int64_t value)
{
    w.key(name);
    w.number(value);
}

// None writes nothing at all, not even a comma, because the separator comes from `key`.
void write_optional(TextWriter& w, std::string_view name, std::optional<std::string> const& value)
{
    if (value)
        write_member(w, name, *value);
}

// Writes only the value; the caller must have called `element` first. The same holds for the
// workspace, folder and list writers below.
void write_widget(TextWriter& w, WidgetInstanceDTO const& widget)
{
    w.begin('{');
    write_member(w, "id", widget.id);
    write_member(w, "type", widget.type);
    write_optional(w, "title", widget.title);
    if (widget.layout) {
        auto const& layout = *widget.layout;
        w.key("layout");
        w.begin('{');
        write_member(w, "x", layout.x);
        write_member(w, "y", layout.y);
        write_member(w, "w", layout.w);
        write_member(w, "h", layout.h);
        if (layout.minW)
            write_member(w, "minW", *layout.minW);
        if (layout.minH)
            write_member(w, "minH", *layout.minH);
        w.end('}');
    }
    // The config is written even when it is null, unlike the optional members around it.
    w.key("config");
    w.free_value(widget.config);
    write_member(w, "createdAt", widget.createdAt);
    w.end('}');
}

void write_workspace(TextWriter& w, WorkspaceDTO const& workspace)
{
    w.begin('{');
    write_member(w, "id", workspace.id);
    write_member(w, "name", workspace.name);
    write_optional(w, "icon", workspace.icon);
    write_optional(w, "color", workspace.color);
    w.key("widgets");
    w.begin('[');
    for (auto const& widget : workspace.widgets) {
        w.element();
        write_widget(w, widget);
    }
    w.end(']');
    if (workspace.layout && !workspace.layout->is_null()) {
        w.key("layout");
        w.free_value(*workspace.layout);
    }
    write_optional(w, "parentId", workspace.parentId);
    write_member(w, "order", workspace.order);
    write_member(w, "createdAt", workspace.createdAt);
    write_member(w, "updatedAt", workspace.updatedAt);
    w.end('}');
}

void write_folder(TextWriter& w, SpaceFolderDTO const& folder)
{
    w.begin('{');
    write_member(w, "id", folder.id);
    write_member(w, "name", folder.name);
    w.key("parentId");
    if (folder.parentId)
        w.text(*folder.parentId);
    else
        w.null();
    write_member(w, "order", folder.order);
    write_member(w, "createdAt", folder.createdAt);
    write_member(w, "updatedAt", folder.updatedAt);
    w.end('}');
}

void write_list(TextWriter& w, DocumentListDTO const& list)
{
    w.begin('{');
    write_member(w, "id", list.id);
    write_member(w, "name", list.name);
    write_optional(w, "icon", list.icon);
    // `write_member` must not be used for a bool: it would convert to the integer overload and
    // write 1 or 0 in place of true or false.
    w.key("pinned");
    w.boolean(list.pinned);
    write_member(w, "order", list.order);
    w.key("items");
    w.begin('[');
    for (auto const& item : list.items) {
        w.element();
        w.begin('{');
        write_member(w, "paperId", item.paperId);
        write_member(w, "addedAt", item.addedAt);
        w.end('}');
    }
    w.end(']');
    write_member(w, "createdAt", list.createdAt);
    write_member(w, "updatedAt", list.updatedAt);
    w.end('}');
}

// Puts `element` before each record so the callback need not know its position. An empty vector
// still writes its key, followed by [].
template <class T, class Write>
void write_array(TextWriter& w, std::string_view name, std::vector<T> const& records, Write write)
{
    w.key(name);
    w.begin('[');
    for (auto const& record : records) {
        w.element();
        write(w, record);
    }
    w.end(']');
}

} // namespace

std::string workspace_state_to_json(WorkspaceState const& state, JsonForm form)
{
    TextWriter w(form);
    w.begin('{');
    write_member(w, "schemaVersion", static_cast<std::int64_t>(state.schemaVersion));
    write_array(w, "workspaces", state.workspaces, write_workspace);
    write_array(w, "folders", state.folders, write_folder);
    write_array(w, "lists", state.lists, write_list);
    w.key("shortcuts");
    w.begin('{');
    // Shortcut names come from the document, and `key` passes them through `text`, so a quote or
    // backslash in one is escaped.
    for (auto const& [action, binding] : state.shortcuts)
        write_member(w, action, binding);
    w.end('}');
    w.key("settings");
    w.begin('{');
    write_member(w, "theme", state.settings.theme);
    w.end('}');
    // This closes the last open bracket: the break is followed by no spaces, and nothing is added
    // after the brace, so the text ends without a newline.
    w.end('}');
    return w.take();
}

} // namespace quorval::workspace
