/*
 * Binds the commands for the PDF engine's status, PDF text and OCR to the dispatcher. Status and
 * text extraction pass on what the pdf functions answer, a failure as an error reply and a result
 * as JSON. The two OCR commands share one template, which decodes the arguments of its own command
 * and then refuses.
 */
#include "commands/library/pdf_text.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "pdf/pdfium.h"
#include "pdf/text.h"

#include <nlohmann/json.hpp>

namespace quorval {

namespace {

/// The argument of `ocr_backfill`.
struct OcrBackfillArgs {
    std::string root_path;
};

/// The argument of `ocr_document`.
struct OcrDocumentArgs {
    std::string root_path;
    std::string paper_id;
};

} // namespace

template <>
struct json::Record<OcrBackfillArgs> {
    // The string is the key in the JSON and the pointer is the member it fills, so rootPath lands
    // in root_path.
    static constexpr auto description = json::describe<OcrBackfillArgs>("OcrBackfillArgs", json::ArrayForm::Allowed,
        json::field("rootPath", &OcrBackfillArgs::root_path));
};

template <>
struct json::Record<OcrDocumentArgs> {
    static constexpr auto description = json::describe<OcrDocumentArgs>("OcrDocumentArgs", json::ArrayForm::Allowed,
        json::field("rootPath", &OcrDocumentArgs::root_path), json::field("paperId", &OcrDocumentArgs::paper_id));
};

// The platform's text recognition exists only on Apple systems; elsewhere the
// commands are kept so that the front end gets this answer instead of an
// unknown command.
constexpr std::string_view kOcrUnavailable = "OCR is only available on macOS and iOS";

static Reply pdf_engine_status(CommandCall&)
{
    // A value here is the reason the engine did not load and becomes the error reply; null tells
    // the caller that there is no failure.
    if (auto failure = pdf::pdfium_load_status())
        return std::unexpected(Json(std::move(*failure)));
    return Json(nullptr);
}

static Reply pdf_extract_text(CommandCall& call)
{
    auto const path = QV_TRY(call.arg<std::string>("path"));
    auto text = pdf::pdf_extract_text_pages(path);
    if (!text)
        return std::unexpected(Json(std::move(text).error()));
    return Json(std::move(*text));
}

// Arguments that do not decode are answered with the decoding error, and ones that do with
// kOcrUnavailable. Both ways end in an error reply, so a caller can tell a malformed call from a
// missing feature by the text alone.
template <class Args>
static Reply refuse_ocr(CommandCall& call)
{
    if (auto args = call.arg<Args>("args"); !args)
        return std::unexpected(Json(std::move(args).error()));
    return std::unexpected(Json(std::string(kOcrUnavailable)));
}

void register_pdf_text_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::pdf_engine_status, pdf_engine_status);
    dispatcher.set_handler(CommandId::pdf_extract_text, pdf_extract_text);
    dispatcher.set_handler(CommandId::ocr_backfill, refuse_ocr<OcrBackfillArgs>);
    dispatcher.set_handler(CommandId::ocr_document, refuse_ocr<OcrDocumentArgs>);
}

} // namespace quorval
