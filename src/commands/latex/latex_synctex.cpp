/*
 * Answers the two SyncTeX commands, one for each direction between source and PDF. Each handler
 * decodes its "opts" argument through the Record descriptions below, calls the matching latex
 * function and copies the result into a JSON object. The handlers keep no state between calls, so
 * they are bound without any.
 */
#include "commands/latex/latex_area.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "latex/synctex.h"

#include <nlohmann/json.hpp>

namespace quorval {

template <>
struct json::Record<latex::SynctexEditOpts> {
    // Only projectDir may be left out; it then keeps the default of the struct.
    static constexpr auto description = json::describe<latex::SynctexEditOpts>("SynctexEditOpts",
        json::ArrayForm::Allowed, json::field("pdfPath", &latex::SynctexEditOpts::pdf_path),
        json::field("page", &latex::SynctexEditOpts::page), json::field("x", &latex::SynctexEditOpts::x),
        json::field("y", &latex::SynctexEditOpts::y),
        json::field("projectDir", &latex::SynctexEditOpts::project_dir, json::WhenAbsent::KeepDefault));
};

template <>
struct json::Record<latex::SynctexViewOpts> {
    static constexpr auto description = json::describe<latex::SynctexViewOpts>("SynctexViewOpts",
        json::ArrayForm::Allowed, json::field("pdfPath", &latex::SynctexViewOpts::pdf_path),
        json::field("texFile", &latex::SynctexViewOpts::tex_file), json::field("line", &latex::SynctexViewOpts::line),
        json::field("column", &latex::SynctexViewOpts::column, json::WhenAbsent::KeepDefault));
};

// Turns an empty optional into JSON null, so the key stays in the reply and the front end can tell
// "no value" from 0.
template <class T>
static Json synctex_optional_json(std::optional<T> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

static Reply latex_synctex_edit(CommandCall& call)
{
    auto const opts = QV_TRY(call.arg<latex::SynctexEditOpts>("opts"));
    auto const result = latex::synctex_edit(opts);
    Json out = Json::object();
    // A lookup that fails is still a normal reply, with its outcome in "ok" and "log"; only an
    // argument that cannot be decoded ends the command with an error.
    out["ok"] = result.ok;
    out["file"] = synctex_optional_json(result.file);
    out["line"] = synctex_optional_json(result.line);
    out["column"] = synctex_optional_json(result.column);
    out["log"] = result.log;
    return out;
}

static Reply latex_synctex_view(CommandCall& call)
{
    auto const opts = QV_TRY(call.arg<latex::SynctexViewOpts>("opts"));
    auto const result = latex::synctex_view(opts);
    auto const& record = result.record;
    // Takes a pointer to member so that one test of the record serves six fields. Null comes out
    // both when there is no record and when the record lacks that value: a record with page 3 and
    // no x gives "page" 3 and "x" null.
    auto const number = [&](std::optional<double> latex::SynctexViewRecord::*value) {
        return record ? synctex_optional_json((*record).*value) : Json(nullptr);
    };
    Json out = Json::object();
    out["ok"] = result.ok;
    // The page is a plain member, present whenever the record is, so it needs no second test.
    out["page"] = record ? Json(record->page) : Json(nullptr);
    out["x"] = number(&latex::SynctexViewRecord::x);
    out["y"] = number(&latex::SynctexViewRecord::y);
    out["h"] = number(&latex::SynctexViewRecord::h);
    out["v"] = number(&latex::SynctexViewRecord::v);
    out["width"] = number(&latex::SynctexViewRecord::width);
    out["height"] = number(&latex::SynctexViewRecord::height);
    out["log"] = result.log;
    return out;
}

void register_latex_synctex(AreaSetup& setup)
{
    setup.dispatcher().set_handler(CommandId::latex_synctex_edit, latex_synctex_edit);
    setup.dispatcher().set_handler(CommandId::latex_synctex_view, latex_synctex_view);
}

} // namespace quorval
