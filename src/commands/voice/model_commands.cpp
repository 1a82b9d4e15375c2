#include "commands/voice/model_commands.h"

#include "ai/model_lists.h"
#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "net/download_event.h"
#include "net/service_urls.h"
#include "platform/app_dirs.h"
#include "services/app_services.h"
#include "shell/shell.h"
#include "shell/shell_config.h"
#include "voice/kokoro.h"
#include "voice/model_caches.h"
#include "voice/model_files.h"
#include "voice/whisper_cache.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace quorval {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModelAreaSileroPath = "/snakers4/silero-vad/v6.2.1/src/silero_vad/data/silero_vad.onnx";
// The SHA-256 of that release's file: a changed file upstream is refused,
// never installed.
constexpr std::string_view kModelAreaSileroSha256 = "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3";
constexpr std::string_view kModelAreaSileroId = "voice-vad";
constexpr std::string_view kModelAreaSileroFile = "silero_vad.onnx";
constexpr std::string_view kModelAreaKokoroModel = "model.onnx";

// How long exit waits for the cancelled downloads to clean up; a cancel
// wakes even a silent transfer, so this is only a bound.
constexpr std::chrono::seconds kModelAreaExitWait { 5 };

struct ModelArea {
    std::shared_ptr<ModelDownloadTables> tables;
    std::shared_ptr<SttEngine> stt;
    std::shared_ptr<TtsEngine> tts;
    std::shared_ptr<net::ServiceUrls const> urls;
};

// The call's download in the table of running ones while it lives.
class RunningModelDownload {
public:
    RunningModelDownload(ModelDownloadTables& tables, std::string id)
        : m_tables(tables)
    {
        std::lock_guard lock(m_tables.running_mutex);
        m_entry = m_tables.running.insert(std::move(id));
    }
    ~RunningModelDownload()
    {
        {
            std::lock_guard lock(m_tables.running_mutex);
            m_tables.running.erase(m_entry);
        }
        m_tables.running_changed.notify_all();
    }
    RunningModelDownload(RunningModelDownload const&) = delete;
    RunningModelDownload& operator=(RunningModelDownload const&) = delete;

private:
    ModelDownloadTables& m_tables;
    std::multiset<std::string>::iterator m_entry;
};

Result<fs::path> model_area_whisper_dir(CommandCall const& call)
{
    return voice::whisper_models_dir(platform::AppDirs::current(), call.app().context().identifier);
}

Result<fs::path> model_area_kokoro_dir(CommandCall const& call)
{
    return kokoro_dir(platform::AppDirs::current(), call.app().context().identifier);
}

Result<fs::path> model_area_voice_dir(CommandCall const& call)
{
    return voice::voice_models_dir(platform::AppDirs::current(), call.app().context().identifier);
}

Reply model_area_failure(std::string text)
{
    return std::unexpected(Json(std::move(text)));
}

voice::ModelDownloadContext model_area_context(ModelArea const& area)
{
    return { &area.tables->active, &area.tables->destinations, area.urls.get() };
}

net::DownloadEventSink model_area_sink(shell::ChannelSender channel)
{
    return [channel = std::move(channel)](net::DownloadEvent const& event) {
        // A page that went away stops hearing progress; the download goes on.
        (void)channel.send(net::download_event_json(event));
    };
}

// Runs on the blocking pool for the whole transfer; a cancel command on
// another task sets the flag the download looks at.
Reply model_area_hub_download(ModelArea const& area, CommandCall& call, Result<fs::path> (*folder_of)(CommandCall const&))
{
    auto const args = QV_TRY(call.arg<voice::DownloadArgs>("args"));
    auto channel = QV_TRY(call.channel("channel"));
    auto const folder = folder_of(call);
    if (!folder)
        return model_area_failure(folder.error());
    if (!area.urls)
        return model_area_failure("The model downloads are not set up in this build.");
    RunningModelDownload const running(*area.tables, args.id);
    auto const downloaded = voice::download_hub_model(model_area_context(area), *folder, args, model_area_sink(std::move(channel)));
    if (!downloaded)
        return model_area_failure(downloaded.error());
    return Json(nullptr);
}

Reply voice_vad_download_body(ModelArea const& area, CommandCall& call)
{
    auto channel = QV_TRY(call.channel("channel"));
    auto const folder = model_area_voice_dir(call);
    if (!folder)
        return model_area_failure(folder.error());
    if (!area.urls)
        return model_area_failure("The model downloads are not set up in this build.");
    auto const job = silero_vad_download(area.urls->url(net::Service::SileroVad));
    RunningModelDownload const running(*area.tables, job.id);
    auto const downloaded = voice::download_model_file(model_area_context(area), *folder, job, model_area_sink(std::move(channel)));
    if (!downloaded)
        return model_area_failure(downloaded.error());
    return Json(nullptr);
}

Reply model_area_cancel_by_id(ModelArea const& area, CommandCall& call)
{
    auto const id = QV_TRY(call.arg<std::string>("id"));
    voice::cancel_download(area.tables->active, id);
    return Json(nullptr);
}

Json model_area_names(std::vector<voice::InstalledModel> const& models)
{
    Json names = Json::array();
    for (auto const& model : models)
        names.push_back(model.file);
    return names;
}

// The voices of the Kokoro folder: its ".bin" files, each without every
// trailing ".bin" (x.bin.bin is the voice x).
Json model_area_voice_ids(fs::path const& folder)
{
    Json voices = Json::array();
    for (auto const& model : voice::list_model_files(folder, "bin")) {
        std::string_view id = model.file;
        while (id.ends_with(".bin"))
            id.remove_suffix(4);
        voices.push_back(std::string(id));
    }
    return voices;
}

bool model_area_is_regular_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

Reply stt_models_list_installed_body(CommandCall& call)
{
    auto const folder = model_area_whisper_dir(call);
    if (!folder)
        return model_area_failure(folder.error());
    Json models = Json::array();
    for (auto const& model : voice::list_model_files(*folder, "bin"))
        models.push_back(voice::installed_model_json(model));
    return models;
}

Reply tts_assets_installed_body(CommandCall& call)
{
    auto const folder = model_area_kokoro_dir(call);
    if (!folder)
        return model_area_failure(folder.error());
    Json assets = Json::object();
    assets["models"] = model_area_names(voice::list_model_files(*folder, "onnx"));
    assets["voices"] = model_area_voice_ids(*folder);
    return assets;
}

Reply voice_assets_body(CommandCall& call)
{
    // In this order, so the first folder that cannot be made is the answer
    // and every folder exists afterwards otherwise.
    auto const whisper = model_area_whisper_dir(call);
    if (!whisper)
        return model_area_failure(whisper.error());
    auto const kokoro = model_area_kokoro_dir(call);
    if (!kokoro)
        return model_area_failure(kokoro.error());
    auto const voice = model_area_voice_dir(call);
    if (!voice)
        return model_area_failure(voice.error());
    Json assets = Json::object();
    assets["whisper"] = model_area_names(voice::list_model_files(*whisper, "bin"));
    assets["kokoroModel"] = model_area_is_regular_file(*kokoro / kModelAreaKokoroModel);
    assets["kokoroVoices"] = model_area_voice_ids(*kokoro);
    assets["vad"] = model_area_is_regular_file(*voice / kModelAreaSileroFile);
    return assets;
}

// The cached model goes first, whatever the name: a name refused below
// still never leaves a model of that name loaded.
Reply stt_model_delete_body(ModelArea const& area, CommandCall& call)
{
    auto const file = QV_TRY(call.arg<std::string>("file"));
    // Only names the cache could have loaded can match: its refusal of
    // another name means there is nothing to drop.
    (void)forget_whisper_model(*area.stt, file);
    auto const folder = model_area_whisper_dir(call);
    if (!folder)
        return model_area_failure(folder.error());
    if (auto deleted = voice::delete_model_file(*folder, file); !deleted)
        return model_area_failure(deleted.error());
    return Json(nullptr);
}

Reply tts_model_delete_body(ModelArea const& area, CommandCall& call)
{
    auto const file = QV_TRY(call.arg<std::string>("file"));
    forget_model(*area.tts, file);
    auto const folder = model_area_kokoro_dir(call);
    if (!folder)
        return model_area_failure(folder.error());
    if (auto deleted = voice::delete_model_file(*folder, file); !deleted)
        return model_area_failure(deleted.error());
    return Json(nullptr);
}

// At exit every running download is told to stop; each cleans up its
// partial file and ends its call with "Cancelled".
// A call that has not put its flag in the table yet misses one cancel, so
// the cancels are repeated while it waits.
void model_area_cancel_running(ModelDownloadTables& tables)
{
    auto const deadline = std::chrono::steady_clock::now() + kModelAreaExitWait;
    std::unique_lock lock(tables.running_mutex);
    while (!tables.running.empty() && std::chrono::steady_clock::now() < deadline) {
        for (auto const& id : tables.running)
            voice::cancel_download(tables.active, id);
        tables.running_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

} // namespace

voice::DownloadJob silero_vad_download(std::string_view base)
{
    return { std::string(kModelAreaSileroId), std::string(kModelAreaSileroFile), std::string(base) + std::string(kModelAreaSileroPath),
        std::string(kModelAreaSileroSha256) };
}

void register_model_commands(AreaSetup& setup, std::shared_ptr<SttEngine> stt, std::shared_ptr<TtsEngine> tts)
{
    auto const area = std::make_shared<ModelArea>(ModelArea { setup.state<ModelDownloadTables>(), std::move(stt),
        std::move(tts), setup.services().service_urls });
    setup.own("model downloads", [tables = area->tables] { model_area_cancel_running(*tables); });
    auto& dispatcher = setup.dispatcher();
    auto bind = [&](auto body) { return [area, body](CommandCall& call) { return body(*area, call); }; };
    dispatcher.set_handler(CommandId::stt_model_download,
        bind([](ModelArea const& a, CommandCall& call) { return model_area_hub_download(a, call, model_area_whisper_dir); }));
    dispatcher.set_handler(CommandId::tts_download,
        bind([](ModelArea const& a, CommandCall& call) { return model_area_hub_download(a, call, model_area_kokoro_dir); }));
    dispatcher.set_handler(CommandId::voice_vad_download, bind(voice_vad_download_body));
    dispatcher.set_handler(CommandId::stt_model_download_cancel, bind(model_area_cancel_by_id));
    dispatcher.set_handler(CommandId::tts_download_cancel, bind(model_area_cancel_by_id));
    dispatcher.set_handler(CommandId::voice_vad_download_cancel, [area](CommandCall&) {
        voice::cancel_download(area->tables->active, std::string(kModelAreaSileroId));
        return Reply(Json(nullptr));
    });
    dispatcher.set_handler(CommandId::stt_models_list_installed, stt_models_list_installed_body);
    dispatcher.set_handler(CommandId::tts_assets_installed, tts_assets_installed_body);
    dispatcher.set_handler(CommandId::voice_assets, voice_assets_body);
    dispatcher.set_handler(CommandId::stt_model_delete, bind(stt_model_delete_body));
    dispatcher.set_handler(CommandId::tts_model_delete, bind(tts_model_delete_body));
    // Linux has no on-device chat model: the answer of a system without one.
    dispatcher.set_handler(CommandId::ai_on_device_model_status, [](CommandCall&) {
        return Reply(json::encode(ai::OnDeviceModelStatus { .available = false, .reason = "unsupported" }));
    });
}

} // namespace quorval
