#include "commands/latex/latex_area.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/keyed_lock.h"
#include "dispatch/dispatcher.h"
#include "latex/latex_build.h"

#include <nlohmann/json.hpp>

namespace quorval {

template <>
struct json::Record<latex::LatexCompileOpts> {
    static constexpr auto description = json::describe<latex::LatexCompileOpts>("LatexCompileOpts",
        json::ArrayForm::Allowed, json::field("projectDir", &latex::LatexCompileOpts::project_dir),
        json::field("mainFile", &latex::LatexCompileOpts::main_file),
        json::field("engine", &latex::LatexCompileOpts::engine, json::WhenAbsent::KeepDefault),
        json::field("timeoutMs", &latex::LatexCompileOpts::timeout_ms, json::WhenAbsent::KeepDefault));
};

static Json latex_compile_result_json(latex::LatexCompileResult const& result)
{
    Json out = Json::object();
    out["ok"] = result.ok;
    out["exitCode"] = result.exit_code;
    out["pdfPath"] = result.pdf_path ? Json(*result.pdf_path) : Json(nullptr);
    out["pdfFresh"] = result.pdf_fresh;
    out["log"] = result.log;
    out["durationMs"] = result.duration_ms;
    out["command"] = result.command;
    return out;
}

// The folders a LaTeX build runs in right now (taken with try, by canonical
// path): two latexmk runs in one folder spoil each other's files.
struct LatexBuilds {
    rt::KeyedLocks folders;
};

// Runs on the blocking pool: the build waits for latexmk, for up to the
// request's limit, twice when it rebuilds from scratch.
static Reply latex_compile(LatexBuilds& builds, CommandCall& call)
{
    auto const opts = QV_TRY(call.arg<latex::LatexCompileOpts>("opts"));
    if (auto guarded = latex::guard_main_file(opts.project_dir, opts.main_file); !guarded)
        return std::unexpected(Json(std::move(guarded).error()));
    return latex_compile_result_json(latex::compile_latex(opts, builds.folders));
}

void register_latex_compile(AreaSetup& setup)
{
    setup.dispatcher().set_handler(CommandId::latex_compile, with_state(setup.state<LatexBuilds>(), latex_compile));
}

} // namespace quorval
