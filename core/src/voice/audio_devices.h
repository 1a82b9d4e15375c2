// Which microphones and speakers the computer has, what kind each is, and
// which of them a voice session uses. Every call asks the audio host afresh;
// nothing is cached, so a device plugged in a moment ago is in the next list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_host.h"
#include "base/json.h"
#include "voice/voice_modes.h"

namespace quorval {

/// One device of the plain listing. `name` is also the device's identity:
/// a user's choice of device is matched against it.
struct AudioDeviceInfo {
    std::string name;
    std::string label; ///< Always the same text as `name`.
    bool is_default = false;
};

/// Connection kinds, in the order of their JSON names.
enum class DeviceTransport : std::uint8_t { BuiltIn, Bluetooth, Usb, Hdmi, DisplayPort, Airplay, Virtual, Aggregate, Unknown };

/// "builtIn", "bluetooth", ... "unknown".
[[nodiscard]] std::string_view device_transport_name(DeviceTransport transport);

struct VoiceDevice {
    std::string name;
    std::string label;
    bool is_default = false;
    DeviceTransport transport = DeviceTransport::Unknown;
    std::optional<bool> headphones; ///< Outputs only; none when unknown.
};

struct VoiceDeviceList {
    std::vector<VoiceDevice> inputs;
    std::vector<VoiceDevice> outputs;
};

enum class EchoResolution : std::uint8_t { Headphones, Speakers };

struct SessionDevices {
    VoiceDevice input;
    std::optional<VoiceDevice> output; ///< None unless the mode is conversation.
    EchoResolution echo = EchoResolution::Speakers;
};

/// The fields of a session's start arguments that the device choice reads.
struct SessionDeviceWishes {
    std::string input_device;
    std::string output_device;
    bool prefer_built_in_mic = false;
    voice::VoiceEchoMode echo_mode = voice::VoiceEchoMode::Auto;
    voice::VoiceSessionMode mode = voice::VoiceSessionMode::Conversation;
};

struct DeviceClass {
    DeviceTransport transport = DeviceTransport::Unknown;
    std::optional<bool> headphones; ///< Always none for inputs.
};

/// The devices of `direction` in the host's order, each name once (the first
/// of same-named devices wins), devices whose name cannot be read left out.
/// Blocking. The error is "Couldn't list microphones: " or "Couldn't list
/// speakers: " and the host's text.
[[nodiscard]] std::expected<std::vector<AudioDeviceInfo>, std::string> list_audio_devices(audio::AudioHost& host,
    audio::Direction direction);

/// Inputs, then outputs, classified. Blocking; fails with the first listing error.
[[nodiscard]] std::expected<VoiceDeviceList, std::string> list_voice_devices(audio::AudioHost& host);

/// The connection kind from keywords of the label (case ignored) and, for
/// outputs, whether the device is a pair of headphones.
[[nodiscard]] DeviceClass classify_audio_device(std::string_view label, audio::Direction direction);

/// A copy of the microphone to use; none only for an empty list. In wake
/// mode the requested name is not consulted.
enum class WakeMode : bool { No, Yes };
[[nodiscard]] std::optional<VoiceDevice> choose_input_device(std::vector<VoiceDevice> const& inputs,
    std::string_view requested, bool prefer_built_in_mic, WakeMode wake);
/// A copy of the speaker to use; none only for an empty list.
[[nodiscard]] std::optional<VoiceDevice> choose_output_device(std::vector<VoiceDevice> const& outputs,
    std::string_view requested);

/// Lists both directions and chooses the session's devices. Blocking; run it
/// on a thread of its own, never on the event loop.
[[nodiscard]] std::expected<SessionDevices, std::string> choose_session_devices(audio::AudioHost& host,
    SessionDeviceWishes const& wishes);

/// The first device of `direction` whose readable name equals `name` with its
/// white space trimmed; none for an empty name or when the host cannot list.
[[nodiscard]] std::optional<audio::AudioDevice> find_audio_device(audio::AudioHost& host, std::string_view name,
    audio::Direction direction);

/// White space (Unicode's White_Space) trimmed from both ends of UTF-8 text.
[[nodiscard]] std::string_view trim_device_name(std::string_view name);

// The records as the front end reads them, keys in their fixed order.
[[nodiscard]] Json audio_device_info_json(AudioDeviceInfo const& device);
[[nodiscard]] Json voice_device_json(VoiceDevice const& device);
[[nodiscard]] Json voice_device_list_json(VoiceDeviceList const& list);
/// "headphones" or "speakers".
[[nodiscard]] std::string_view echo_resolution_name(EchoResolution echo);

} // namespace quorval
