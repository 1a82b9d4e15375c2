/*
 * Turns the audio host's device list into described microphones and speakers, picks the ones a
 * voice session uses, and renders them as JSON. A device is known by its name alone: its label is
 * matched against keyword tables to guess the transport and, for outputs, whether it is worn on
 * the head. Listing, classifying and choosing run in that order, because the choice rests on the
 * guessed transport and the default flag. Nothing is cached between calls, so each lookup by name
 * asks the host again. The first failure ends a session's choice with a sentence as its error.
 */
#include "voice/audio_devices.h"

#include "base/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace quorval {
namespace {

using audio::Direction;

// Keywords must be written in lower case: the label is lower-cased before the search, the keywords
// are not.
struct DeviceKeywordRow {
    std::initializer_list<std::string_view> keywords;
    DeviceTransport transport;
};

// First row with a hit wins; "virtual" comes first, so "Monitor of Built-in
// Audio" is virtual and an aggregate device is virtual too.
std::array<DeviceKeywordRow, 7> const kDeviceTransportRows { {
    { { "teams audio", "zoomaudio", "zoom audio", "blackhole", "soundflower", "loopback", "virtual", "vb-audio",
          "cable input", "cable output", "voicemeeter", "krisp", "obs ", "nvidia broadcast", "aggregate",
          "multi-output", "monitor of" },
        DeviceTransport::Virtual },
    { { "airpods", "bluetooth", "buds", "beats", "hands-free", "bt " }, DeviceTransport::Bluetooth },
    { { "usb" }, DeviceTransport::Usb },
    { { "hdmi" }, DeviceTransport::Hdmi },
    { { "displayport" }, DeviceTransport::DisplayPort },
    { { "airplay" }, DeviceTransport::Airplay },
    { { "macbook", "built-in", "internal", "imac", "mac mini", "mac studio" }, DeviceTransport::BuiltIn },
} };

// Loudspeaker words are tested before headphone words.
constexpr std::array<std::string_view, 9> kDeviceSpeakerWords { "speaker", "soundlink", "boom", "jbl", "sonos",
    "homepod", "echo", "soundbar", "tv" };
// Some words also stand in the Bluetooth row above; the two tables answer separate questions, so
// one word can settle both transport and headphones.
constexpr std::array<std::string_view, 16> kDeviceHeadphoneWords { "headphone", "headset", "earbud", "earphone",
    "airpods", "buds", "beats", "wh-", "wf-", "quietcomfort", "qc", "momentum", "jabra", "shokz", "aftershokz",
    "pixel buds" };

// A plain substring search, without word boundaries. The trailing space in "bt " and "obs "
// therefore counts: a label that ends in "bt" does not match.
template <class Words>
bool device_label_has_any(std::string_view lower, Words const& words)
{
    return std::any_of(std::begin(words), std::end(words),
        [lower](std::string_view word) { return lower.find(word) != std::string_view::npos; });
}

bool device_is_white_space(char32_t c)
{
    // The code points with Unicode's White_Space property. Zero-width space (U+200B) is not among
    // them and stays in a name.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` and its length; invalid bytes count as one
// byte that is not white space.
std::pair<char32_t, std::size_t> device_code_point_at(std::string_view text, std::size_t at)
{
    auto const lead = static_cast<unsigned char>(text[at]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // sequence, such as a continuation byte. A sequence cut off by the end of the text is rejected
    // next, before its missing bytes are read.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return { 0xFFFD, 1 };
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C2 A0 the lead gives 2, and (2 << 6) | 0x20 is 0xA0, the no-break space.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto const next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return { 0xFFFD, 1 };
        c = (c << 6) | (next & 0x3F);
    }
    return { c, length };
}

// The start of the last code point ending at `end`.
std::size_t device_code_point_before(std::string_view text, std::size_t end)
{
    // Needs `end` above 0. Steps back over at most three continuation bytes; in damaged text the
    // result may not be a true start, so the caller must check that the decoded length reaches
    // `end` again.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return start;
}

VoiceDevice device_from_info(AudioDeviceInfo info, Direction direction)
{
    // Must come before the label is moved out below, since the classification reads it.
    auto const found = classify_audio_device(info.label, direction);
    return VoiceDevice { .name = std::move(info.name),
        .label = std::move(info.label),
        .is_default = info.is_default,
        .transport = found.transport,
        .headphones = found.headphones };
}

template <class Test>
VoiceDevice const* device_first(std::vector<VoiceDevice> const& devices, Test test)
{
    auto const it = std::find_if(devices.begin(), devices.end(), test);
    // The pointer refers into the vector, so it holds only while the vector lives and is not
    // changed. Null means no match.
    return it == devices.end() ? nullptr : &*it;
}

VoiceDevice const* device_named(std::vector<VoiceDevice> const& devices, std::string_view requested)
{
    // A blank request counts as no request, so the callers go on to their automatic choice.
    // Otherwise the comparison is exact and case-sensitive.
    auto const wanted = trim_device_name(requested);
    if (wanted.empty())
        return nullptr;
    return device_first(devices, [wanted](VoiceDevice const& device) { return device.name == wanted; });
}

std::optional<VoiceDevice> device_copy(VoiceDevice const* device)
{
    return device != nullptr ? std::optional<VoiceDevice>(*device) : std::nullopt;
}

} // namespace

// These names go out as "transport" in the device JSON, so whoever reads that JSON depends on
// their spelling.
std::string_view device_transport_name(DeviceTransport transport)
{
    switch (transport) {
    case DeviceTransport::BuiltIn: return "builtIn";
    case DeviceTransport::Bluetooth: return "bluetooth";
    case DeviceTransport::Usb: return "usb";
    case DeviceTransport::Hdmi: return "hdmi";
    case DeviceTransport::DisplayPort: return "displayPort";
    case DeviceTransport::Airplay: return "airplay";
    case DeviceTransport::Virtual: return "virtual";
    case DeviceTransport::Aggregate: return "aggregate";
    case DeviceTransport::Unknown: return "unknown";
    }
    // Reaching this is undefined behaviour, so a new enumerator needs its own case above.
    std::unreachable();
}

std::string_view echo_resolution_name(EchoResolution echo)
{
    switch (echo) {
    case EchoResolution::Headphones: return "headphones";
    case EchoResolution::Speakers: return "speakers";
    }
    std::unreachable();
}

// Returns a view into `name`, which must outlive the result. A name of nothing but white space
// gives an empty view.
std::string_view trim_device_name(std::string_view name)
{
    std::size_t begin = 0;
    while (begin < name.size()) {
        auto const [c, length] = device_code_point_at(name, begin);
        if (!device_is_white_space(c))
            break;
        begin += length;
    }
    std::size_t end = name.size();
    while (end > begin) {
        auto const start = device_code_point_before(name, end);
        auto const [c, length] = device_code_point_at(name, start);
        // The length test stops at stray bytes. In "a \x80" the step back lands on the space,
        // whose length 1 ends at 2 rather than 3, so the loop ends and the stray byte stays.
        // Without it, " \x80" would move `end` below `begin`.
        if (start + length != end || !device_is_white_space(c))
            break;
        end = start;
    }
    return name.substr(begin, end - begin);
}

// The transport is settled first because it serves as the fallback for the headphone question.
// "USB Headset" gives Usb and true by its word; "HDMI Output" has no such word and gets false from
// its transport.
DeviceClass classify_audio_device(std::string_view label, Direction direction)
{
    auto const lower = text::unicode_lower(label);
    DeviceClass found;
    for (auto const& row : kDeviceTransportRows) {
        if (device_label_has_any(lower, row.keywords)) {
            found.transport = row.transport;
            break;
        }
    }
    // Inputs leave `headphones` as DeviceClass initialises it; only outputs are judged.
    if (direction == Direction::Input)
        return found;
    if (device_label_has_any(lower, kDeviceSpeakerWords))
        found.headphones = false;
    else if (device_label_has_any(lower, kDeviceHeadphoneWords))
        found.headphones = true;
    else {
        switch (found.transport) {
        case DeviceTransport::BuiltIn:
        case DeviceTransport::Hdmi:
        case DeviceTransport::DisplayPort:
        case DeviceTransport::Airplay: found.headphones = false; break;
        // These transports say nothing about how the sound is heard, so `headphones` is left
        // undecided.
        case DeviceTransport::Bluetooth:
        case DeviceTransport::Usb:
        case DeviceTransport::Virtual:
        case DeviceTransport::Aggregate:
        case DeviceTransport::Unknown: break;
        }
    }
    return found;
}

std::expected<std::vector<AudioDeviceInfo>, std::string> list_audio_devices(audio::AudioHost& host, Direction direction)
{
    std::optional<std::string> default_name;
    // Failing to learn the default is not an error: the list is still returned, with no device
    // marked as default.
    if (auto device = host.default_device(direction); device && device->name)
        default_name = *device->name;
    auto devices = host.devices();
    if (!devices)
        return std::unexpected(
            (direction == Direction::Input ? "Couldn't list microphones: " : "Couldn't list speakers: ") + devices.error());
    std::vector<AudioDeviceInfo> taken;
    for (auto& device : *devices) {
        if (!device.supports(direction) || !device.name)
            continue;
        auto& name = *device.name;
        // Devices are looked up by name later, so a second one with the same name could not be
        // told apart; the first in host order is kept.
        if (std::any_of(taken.begin(), taken.end(), [&](AudioDeviceInfo const& info) { return info.name == name; }))
            continue;
        bool const is_default = default_name && *default_name == name;
        taken.push_back(AudioDeviceInfo { .name = name, .label = name, .is_default = is_default });
    }
    return taken;
}

// All or nothing: if either direction fails, its error is returned and no partial list.
std::expected<VoiceDeviceList, std::string> list_voice_devices(audio::AudioHost& host)
{
    auto inputs = list_audio_devices(host, Direction::Input);
    if (!inputs)
        return std::unexpected(std::move(inputs).error());
    auto outputs = list_audio_devices(host, Direction::Output);
    if (!outputs)
        return std::unexpected(std::move(outputs).error());
    VoiceDeviceList list;
    for (auto& info : *inputs)
        list.inputs.push_back(device_from_info(std::move(info), Direction::Input));
    for (auto& info : *outputs)
        list.outputs.push_back(device_from_info(std::move(info), Direction::Output));
    return list;
}

std::optional<VoiceDevice> choose_input_device(std::vector<VoiceDevice> const& inputs, std::string_view requested,
    bool prefer_built_in_mic, WakeMode wake)
{
    // In wake listening the requested microphone is ignored: the built-in one is taken if there is
    // one, otherwise the default rules below apply.
    if (wake == WakeMode::No) {
        if (auto const* named = device_named(inputs, requested))
            return *named;
    }
    auto const* built_in = device_first(inputs, [](VoiceDevice const& d) { return d.transport == DeviceTransport::BuiltIn; });
    if (wake == WakeMode::Yes && built_in != nullptr)
        return *built_in;
    // Null here means that every input is virtual, or that there are none.
    auto const* not_virtual = device_first(inputs, [](VoiceDevice const& d) { return d.transport != DeviceTransport::Virtual; });
    if (auto const* fallback = device_first(inputs, [](VoiceDevice const& d) { return d.is_default; })) {
        switch (fallback->transport) {
        case DeviceTransport::Bluetooth:
            // The preference for the built-in microphone matters only when the default is
            // Bluetooth; a USB default, for instance, is kept whatever it says.
            return *(prefer_built_in_mic && built_in != nullptr ? built_in : fallback);
        case DeviceTransport::Virtual:
            // A virtual default is kept only when all inputs are virtual.
            return *(built_in != nullptr ? built_in : not_virtual != nullptr ? not_virtual : fallback);
        case DeviceTransport::BuiltIn:
        case DeviceTransport::Usb:
        case DeviceTransport::Hdmi:
        case DeviceTransport::DisplayPort:
        case DeviceTransport::Airplay:
        case DeviceTransport::Aggregate:
        case DeviceTransport::Unknown: return *fallback;
        }
        std::unreachable();
    }
    if (built_in != nullptr)
        return *built_in;
    if (not_virtual != nullptr)
        return *not_virtual;
    // Reached only when no input is the default and all are virtual, or the list is empty. So the
    // result is none exactly when there are no inputs.
    return inputs.empty() ? std::nullopt : std::optional<VoiceDevice>(inputs.front());
}

// Unlike for inputs, the system default is taken whatever its transport, even a virtual one;
// virtual devices are passed over only when no default is marked.
std::optional<VoiceDevice> choose_output_device(std::vector<VoiceDevice> const& outputs, std::string_view requested)
{
    if (auto const* named = device_named(outputs, requested))
        return *named;
    if (auto const* fallback = device_first(outputs, [](VoiceDevice const& d) { return d.is_default; }))
        return *fallback;
    if (auto const* not_virtual = device_first(outputs, [](VoiceDevice const& d) { return d.transport != DeviceTransport::Virtual; }))
        return *not_virtual;
    return outputs.empty() ? std::nullopt : device_copy(&outputs.front());
}

std::expected<SessionDevices, std::string> choose_session_devices(audio::AudioHost& host, SessionDeviceWishes const& wishes)
{
    auto list = list_voice_devices(host);
    if (!list)
        return std::unexpected(std::move(list).error());
    bool const wake = wishes.mode == voice::VoiceSessionMode::Wake;
    auto input = choose_input_device(list->inputs, wishes.input_device, wishes.prefer_built_in_mic, wake ? WakeMode::Yes : WakeMode::No);
    if (!input)
        return std::unexpected(std::string("No microphone was found."));
    // Only a conversation needs a speaker, so the other modes succeed on a machine without one.
    // With no output to judge, Auto resolves to Speakers here.
    if (wishes.mode != voice::VoiceSessionMode::Conversation)
        return SessionDevices { .input = std::move(*input),
            .output = std::nullopt,
            .echo = wishes.echo_mode == voice::VoiceEchoMode::Headphones ? EchoResolution::Headphones : EchoResolution::Speakers };
    auto output = choose_output_device(list->outputs, wishes.output_device);
    if (!output)
        return std::unexpected(std::string("No speaker was found."));
    EchoResolution echo = EchoResolution::Speakers;
    switch (wishes.echo_mode) {
    case voice::VoiceEchoMode::Headphones: echo = EchoResolution::Headphones; break;
    case voice::VoiceEchoMode::Speakers: echo = EchoResolution::Speakers; break;
    // `headphones` may be undecided, and an empty optional compared with true is false, so an
    // unknown output counts as speakers.
    case voice::VoiceEchoMode::Auto: echo = output->headphones == true ? EchoResolution::Headphones : EchoResolution::Speakers; break;
    }
    return SessionDevices { .input = std::move(*input), .output = std::move(output), .echo = echo };
}

// None stands for a blank name, a failed listing and a missing device alike; callers cannot tell
// them apart. With duplicate names the first device supporting the direction wins, matching the
// entry kept in the list.
std::optional<audio::AudioDevice> find_audio_device(audio::AudioHost& host, std::string_view name, Direction direction)
{
    auto const wanted = trim_device_name(name);
    if (wanted.empty())
        return std::nullopt;
    auto devices = host.devices();
    if (!devices)
        return std::nullopt;
    for (auto& device : *devices)
        if (device.supports(direction) && device.name && *device.name == wanted)
            return std::move(device);
    return std::nullopt;
}

Json audio_device_info_json(AudioDeviceInfo const& device)
{
    Json out = Json::object();
    out["name"] = device.name;
    out["label"] = device.label;
    out["isDefault"] = device.is_default;
    return out;
}

Json voice_device_json(VoiceDevice const& device)
{
    Json out = Json::object();
    out["name"] = device.name;
    out["label"] = device.label;
    out["isDefault"] = device.is_default;
    out["transport"] = device_transport_name(device.transport);
    // Undecided is written as null, which readers must keep apart from false.
    out["headphones"] = device.headphones ? Json(*device.headphones) : Json(nullptr);
    return out;
}

Json voice_device_list_json(VoiceDeviceList const& list)
{
    Json out = Json::object();
    // The reference points into `out`, so the inputs are filled before "outputs" is added to the
    // same object.
    auto& inputs = out["inputs"] = Json::array();
    for (auto const& device : list.inputs)
        inputs.push_back(voice_device_json(device));
    auto& outputs = out["outputs"] = Json::array();
    for (auto const& device : list.outputs)
        outputs.push_back(voice_device_json(device));
    return out;
}

} // namespace quorval
