// The speech model commands of the voice settings: downloading a Whisper,
// Kokoro or Silero model file with progress on the call's channel and
// cancelling it, listing what the model folders hold, deleting a file, and
// the on-device chat model's status.
#pragma once

#include "base/keyed_lock.h"
#include "voice/model_download.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace quorval {

class AreaSetup;
struct SttEngine;
struct TtsEngine;

/// What every model download of the process shares: one table of cancel
/// flags, so each cancel command reaches any model download by its id, and
/// one table of the destinations being written. Kept as the voice area's
/// state, so whoever else downloads a model takes the same tables.
struct ModelDownloadTables {
    voice::ActiveDownloads active;
    rt::KeyedLocks destinations;

    /// The ids of the downloads the commands run right now (one entry per
    /// call), so that exit can cancel them.
    std::mutex running_mutex;
    std::condition_variable running_changed;
    std::multiset<std::string> running;
};

/// The fixed download of the Silero voice-activity model, release v6.2.1,
/// from the `silero_vad` raw-file host at `base` (no trailing slash).
[[nodiscard]] voice::DownloadJob silero_vad_download(std::string_view base);

/// Binds stt_model_download, stt_model_download_cancel,
/// stt_models_list_installed, stt_model_delete, tts_download,
/// tts_download_cancel, tts_assets_installed, tts_model_delete,
/// voice_vad_download, voice_vad_download_cancel, voice_assets and
/// ai_on_device_model_status. At exit the running downloads are cancelled.
void register_model_commands(AreaSetup& setup, std::shared_ptr<SttEngine> stt, std::shared_ptr<TtsEngine> tts);

} // namespace quorval
