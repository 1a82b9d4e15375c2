#include "events/pipeline_log.h"

namespace quorval::events {

void log_pipeline_event(PipelineLogEvent const& event, std::initializer_list<log::Field> fields)
{
    log::write(event.level, kPipelineLogTarget, event.message, fields);
}

std::string metadata_backfill_write_error(std::string_view cause)
{
    return "metadata.yaml backfill write: " + std::string(cause);
}

static std::string rename_text(std::string_view what, std::filesystem::path const& from,
    std::filesystem::path const& to, std::string_view cause)
{
    std::string text(what);
    text += ' ';
    text += from.string();
    text += " \u2192 ";
    text += to.string();
    text += ": ";
    text += cause;
    return text;
}

std::string rename_error(std::filesystem::path const& from, std::filesystem::path const& to, std::string_view cause)
{
    return rename_text("rename", from, to, cause);
}

std::string rename_pdf_error(std::filesystem::path const& from, std::filesystem::path const& to,
    std::string_view cause)
{
    return rename_text("rename pdf", from, to, cause);
}

} // namespace quorval::events
