/*
 * Checks how audio devices are classified, chosen and listed, first with hand-made values passed
 * straight to the choosing functions, then through an in-process host that each test scripts with
 * its own devices. The tables run row by row under a trace, so a failure names its row. In the
 * stream tests nothing is delivered until the manual clock is advanced, and results are read only
 * after the host reports itself idle. A small table at the end pins the names and widths of the
 * sample formats.
 */
#include "audio/fake_host.h"
#include "base/clock.h"
#include "voice/audio_devices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace quorval {
namespace {

using audio::Direction;
using audio::FakeAudioHost;
using audio::FakeDevice;

// One label and what it must be classified as. The optional flag has three states: true for
// headphones, false for something heard in the room, and empty where the label settles neither.
// Every input row expects it empty.
struct LabelCase {
    std::string_view label;
    Direction direction;
    DeviceTransport transport;
    std::optional<bool> headphones;
};

constexpr auto In = Direction::Input;
constexpr auto Out = Direction::Output;

// The transport and the headphone flag are separate answers: the LG TV row has an unknown
// transport yet is known not to be headphones. Where a label holds several keywords the row shows
// which one wins, so "Monitor of Built-in Audio" is Virtual and not BuiltIn. The same AirPods
// label appears once per direction, with the flag set only for the output.
LabelCase const kLabelCases[] = {
    { "Speakers (JBL Flip 5)", Out, DeviceTransport::Unknown, false },
    { "Headphones (WH-1000XM4)", Out, DeviceTransport::Unknown, true },
    { "Speakers (Realtek(R) Audio)", Out, DeviceTransport::Unknown, false },
    { "Realtek Digital Output", Out, DeviceTransport::Unknown, std::nullopt },
    { "LG TV (NVIDIA High Definition Audio)", Out, DeviceTransport::Unknown, false },
    { "HDMI Output", Out, DeviceTransport::Hdmi, false },
    { "USB Audio Device", Out, DeviceTransport::Usb, std::nullopt },
    { "CABLE Output (VB-Audio Virtual Cable)", Out, DeviceTransport::Virtual, std::nullopt },
    { "Monitor of Built-in Audio", In, DeviceTransport::Virtual, std::nullopt },
    { "Aggregate Device", Out, DeviceTransport::Virtual, std::nullopt },
    { "Headset (AirPods Pro) Hands-Free", In, DeviceTransport::Bluetooth, std::nullopt },
    { "Headset (AirPods Pro) Hands-Free", Out, DeviceTransport::Bluetooth, true },
    { "HDMI", Out, DeviceTransport::Hdmi, false },
    { "Hdmi", Out, DeviceTransport::Hdmi, false },
    { "hdmi", Out, DeviceTransport::Hdmi, false },
    { "MacBook Pro Microphone", In, DeviceTransport::BuiltIn, std::nullopt },
    { "DisplayPort 1", Out, DeviceTransport::DisplayPort, false },
    { "AirPlay", Out, DeviceTransport::Airplay, false },
    // Loudspeaker words before headphone words.
    { "Speaker and Headphone Combo", Out, DeviceTransport::Unknown, false },
    // "obs " and "bt " need their trailing blank.
    { "OBS Virtual Mic", In, DeviceTransport::Virtual, std::nullopt },
    { "Jobst", In, DeviceTransport::Unknown, std::nullopt },
    { "BT Speaker", Out, DeviceTransport::Bluetooth, false },
    // Full Unicode lower-casing: "İ" does not hide the keyword behind it.
    { "\xC4\xB0nternal Mic USB", In, DeviceTransport::Usb, std::nullopt },
    { "BUILT-IN MICROPHONE", In, DeviceTransport::BuiltIn, std::nullopt },
};

TEST(ClassifyAudioDevice, FollowsTheKeywordTablesInOrder)
{
    for (auto const& c : kLabelCases) {
        // The direction is part of the trace because the AirPods label occurs twice, and the label
        // alone would not tell which row failed.
        SCOPED_TRACE(std::string(c.label) + (c.direction == In ? " (input)" : " (output)"));
        auto const found = classify_audio_device(c.label, c.direction);
        // Comparing the names instead of the enum values makes a mismatch print as readable text.
        EXPECT_EQ(device_transport_name(found.transport), device_transport_name(c.transport));
        // This compares the optionals themselves, so an empty result does not pass for false.
        EXPECT_EQ(found.headphones, c.headphones);
    }
}

// Builds a device whose name and label are the same text. The defaults suit the commonest row, a
// device that is not the system default and whose headphone state is unknown.
VoiceDevice device(std::string name, DeviceTransport transport, bool is_default = false,
    std::optional<bool> headphones = std::nullopt)
{
    return VoiceDevice { .name = name, .label = name, .is_default = is_default, .transport = transport, .headphones = headphones };
}

// One call of the input chooser. The wanted value is the name of the chosen device, and empty
// means that nothing may be chosen.
struct InputChoiceCase {
    char const* what;
    std::vector<VoiceDevice> inputs;
    std::string requested;
    bool prefer_built_in;
    WakeMode wake;
    std::optional<std::string> want;
};

// The rows fix an order of rules. Waking takes the built-in microphone and ignores the request;
// otherwise a matching request wins, then the default. A Bluetooth default gives way to a built-in
// microphone only if that is preferred, while a virtual default gives way to a built-in one, then
// to the first that is not virtual. Without a default the order is built-in, first non-virtual,
// first of all.
TEST(ChooseInputDevice, FollowsTheRequestThenTheDefaultRules)
{
    // Several of these are marked as the default, but no row puts two such devices in one list, so
    // each list has at most one default.
    auto const bt = device("Headset (AirPods)", DeviceTransport::Bluetooth, true);
    auto const mac = device("MacBook Pro Microphone", DeviceTransport::BuiltIn);
    auto const usb = device("USB Mic", DeviceTransport::Usb);
    auto const loop = device("Loopback Audio", DeviceTransport::Virtual, true);
    auto const loop2 = device("BlackHole 2ch", DeviceTransport::Virtual);
    auto const usb_default = device("USB Mic", DeviceTransport::Usb, true);
    // The request is trimmed but the device name is not. "Mic " becomes "Mic" and no longer equals
    // the stored "Mic ", so the row falls through to the first non-virtual device, "USB Mic".
    auto const trailing = device("Mic ", DeviceTransport::Unknown);
    // List order matters in these rows. In "virtual default, all virtual" the default stands
    // second, so choosing simply the first entry would give "BlackHole 2ch" and fail.
    InputChoiceCase const cases[] = {
        { "trimmed request", { bt, mac, usb }, "  USB Mic\t", false, WakeMode::No, "USB Mic" },
        { "unknown request falls through", { bt, mac, usb }, "Nothing", false, WakeMode::No, "Headset (AirPods)" },
        { "wake prefers built-in over request", { bt, mac, usb }, "USB Mic", false, WakeMode::Yes, "MacBook Pro Microphone" },
        { "wake without built-in ignores request", { bt, usb }, "USB Mic", false, WakeMode::Yes, "Headset (AirPods)" },
        { "bluetooth default, prefer built-in", { bt, mac }, "", true, WakeMode::No, "MacBook Pro Microphone" },
        { "bluetooth default, no preference", { bt, mac }, "", false, WakeMode::No, "Headset (AirPods)" },
        { "bluetooth default, no built-in", { bt, usb }, "", true, WakeMode::No, "Headset (AirPods)" },
        { "virtual default, built-in exists", { loop, usb, mac }, "", false, WakeMode::No, "MacBook Pro Microphone" },
        { "virtual default, first non-virtual", { loop, loop2, usb }, "", false, WakeMode::No, "USB Mic" },
        { "virtual default, all virtual", { loop2, loop }, "", false, WakeMode::No, "Loopback Audio" },
        { "plain default", { mac, usb_default }, "", false, WakeMode::No, "USB Mic" },
        { "no default: built-in", { usb, mac }, "", false, WakeMode::No, "MacBook Pro Microphone" },
        { "no default: non-virtual", { loop2, usb }, "", false, WakeMode::No, "USB Mic" },
        { "no default: first", { loop2 }, "", false, WakeMode::No, "BlackHole 2ch" },
        { "a name ending in a blank never matches", { usb, trailing }, "Mic ", false, WakeMode::No, "USB Mic" },
        { "empty list", {}, "USB Mic", false, WakeMode::No, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const chosen = choose_input_device(c.inputs, c.requested, c.prefer_built_in, c.wake);
        // This must stop the test on a mismatch: once both sides agree, a chosen device guarantees
        // that the wanted name below may be dereferenced.
        ASSERT_EQ(chosen.has_value(), c.want.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->name, *c.want);
        }
    }
}

// Outputs follow simpler rules than inputs: a matching request, then the default whatever its
// transport, then the first non-virtual device, then the first of all.
TEST(ChooseOutputDevice, FollowsTheRequestThenDefaultThenNonVirtual)
{
    auto const loop = device("Loopback", DeviceTransport::Virtual, true);
    auto const loop2 = device("Loopback 2", DeviceTransport::Virtual);
    auto const hdmi = device("HDMI Output", DeviceTransport::Hdmi);
    // In "virtual default stays" the HDMI device comes first and is not virtual, yet the virtual
    // default wins. The same list given to the input chooser would skip that default.
    struct {
        char const* what;
        std::vector<VoiceDevice> outputs;
        std::string requested;
        std::optional<std::string> want;
    } const cases[] = {
        { "trimmed request", { loop, hdmi }, " HDMI Output ", "HDMI Output" },
        { "virtual default stays", { hdmi, loop }, "missing", "Loopback" },
        { "first non-virtual", { loop2, hdmi }, "", "HDMI Output" },
        { "first of all virtual", { loop2 }, "", "Loopback 2" },
        { "empty list", {}, "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const chosen = choose_output_device(c.outputs, c.requested);
        // Equal presence is settled first, so the wanted name is there whenever a device was
        // chosen.
        ASSERT_EQ(chosen.has_value(), c.want.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->name, *c.want);
        }
    }
}

// The name is either text or an error; passing an error scripts a device whose name cannot be
// read. The capture and render flags are independent, so one device can appear in both directions.
// Stream formats keep the defaults of the fake device unless a test sets them.
FakeDevice fake_device(std::string key, std::expected<std::string, std::string> name, bool capture, bool render)
{
    FakeDevice d;
    d.key = std::move(key);
    d.name = std::move(name);
    d.capture = capture;
    d.render = render;
    return d;
}

// GoogleTest builds a new fixture for each test, so scripted devices, defaults and failures do not
// carry over to the next one.
class FakeHostDevices : public ::testing::Test {
protected:
    // Must stay above the host: members are initialised in order of declaration, and the host's
    // initialiser copies this pointer.
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    FakeAudioHost host { FakeAudioHost::Options { .clock = clock } };
};

TEST_F(FakeHostDevices, ListsEachNameOnceAndSkipsUnreadableNames)
{
    // Device "b" has an unreadable name and must vanish from the list without failing it. Devices
    // "c" and "d" share a name and work in both directions, so each direction may show that name
    // only once.
    host.set_devices({
        fake_device("a", std::string("Built-in Microphone"), true, false),
        fake_device("b", std::unexpected(std::string("no name")), true, false),
        fake_device("c", std::string("USB Audio Device"), true, true),
        fake_device("d", std::string("USB Audio Device"), true, true),
        fake_device("e", std::string("Speakers (JBL Flip 5)"), false, true),
    });
    // Defaults are set by key while the list marks them by name, which is why making "d" the
    // default marks the entry that came from "c".
    host.set_default(In, "d");
    host.set_default(Out, "e");
    auto const list = list_voice_devices(host);
    // The error text is evaluated only if the assertion fails, so reading it here is fine when the
    // list succeeded.
    ASSERT_TRUE(list.has_value()) << list.error();
    // "d" is a duplicate of "c"; a default with the same name marks the first.
    std::string const want = R"j({"inputs":[{"name":"Built-in Microphone","label":"Built-in Microphone","isDefault":false,"transport":"builtIn","headphones":null},)j"
        R"j({"name":"USB Audio Device","label":"USB Audio Device","isDefault":true,"transport":"usb","headphones":null}],)j"
        R"j("outputs":[{"name":"USB Audio Device","label":"USB Audio Device","isDefault":false,"transport":"usb","headphones":null},)j"
        R"j({"name":"Speakers (JBL Flip 5)","label":"Speakers (JBL Flip 5)","isDefault":true,"transport":"unknown","headphones":false}]})j";
    // Comparing the dumped text fixes the order of the keys as well as the values. That order is
    // not alphabetical, as a plain nlohmann::json object would write it. An empty headphone flag
    // must appear as null and not be left out.
    EXPECT_EQ(voice_device_list_json(*list).dump(), want);
    std::string const want_info = R"({"name":"x","label":"x","isDefault":true})";
    EXPECT_EQ(audio_device_info_json(AudioDeviceInfo { .name = "x", .label = "x", .is_default = true }).dump(), want_info);
}

// The default is matched through its name. With that name unreadable there is nothing to match,
// and the remaining microphone must not be marked in its place, even though it is the only one
// listed.
TEST_F(FakeHostDevices, ADefaultWithAnUnreadableNameMarksNothing)
{
    host.set_devices({ fake_device("a", std::unexpected(std::string("gone")), true, false),
        fake_device("b", std::string("Mic"), true, false) });
    host.set_default(In, "a");
    auto const inputs = list_audio_devices(host, In);
    ASSERT_TRUE(inputs.has_value());
    ASSERT_EQ(inputs->size(), 1u);
    EXPECT_FALSE((*inputs)[0].is_default);
}

TEST_F(FakeHostDevices, EnumerationFailuresNameTheDirection)
{
    host.fail_enumeration("Connection refused");
    EXPECT_EQ(list_audio_devices(host, In).error(), "Couldn't list microphones: Connection refused");
    EXPECT_EQ(list_audio_devices(host, Out).error(), "Couldn't list speakers: Connection refused");
    // Both directions would fail here, and the sentence about microphones shows that the inputs
    // are listed first. The session choice below stops at the same point.
    EXPECT_EQ(list_voice_devices(host).error(), "Couldn't list microphones: Connection refused");
    SessionDeviceWishes meter { .mode = voice::VoiceSessionMode::Meter };
    EXPECT_EQ(choose_session_devices(host, meter).error(), "Couldn't list microphones: Connection refused");
}

// Auto resolves to headphones only when the output is known to be headphones; an output that
// cannot be told, such as "Realtek Digital Output", counts as speakers. A forced mode overrides
// what the device looks like. A missing speaker is an error in a conversation but not for a meter
// or wake session.
TEST_F(FakeHostDevices, SessionChoiceResolvesEchoAndRequiresASpeakerOnlyInConversation)
{
    // No default is set in this test, and each row has at most one device per direction, so which
    // device is picked is never in question.
    auto const mic = fake_device("mic", std::string("Built-in Microphone"), true, false);
    auto const phones = fake_device("hp", std::string("Headphones (WH-1000XM4)"), false, true);
    auto const digital = fake_device("dig", std::string("Realtek Digital Output"), false, true);
    using M = voice::VoiceSessionMode;
    using E = voice::VoiceEchoMode;
    struct {
        char const* what;
        std::vector<FakeDevice> devices;
        M mode;
        E echo;
        std::optional<std::string> error;
        std::optional<std::string> output;
        EchoResolution resolved;
    } const cases[] = {
        { "auto with headphones", { mic, phones }, M::Conversation, E::Auto, {}, "Headphones (WH-1000XM4)", EchoResolution::Headphones },
        { "auto with unknown output", { mic, digital }, M::Conversation, E::Auto, {}, "Realtek Digital Output", EchoResolution::Speakers },
        { "forced speakers", { mic, phones }, M::Conversation, E::Speakers, {}, "Headphones (WH-1000XM4)", EchoResolution::Speakers },
        { "forced headphones", { mic, digital }, M::Conversation, E::Headphones, {}, "Realtek Digital Output", EchoResolution::Headphones },
        { "meter without outputs", { mic }, M::Meter, E::Auto, {}, {}, EchoResolution::Speakers },
        { "wake without outputs, headphones", { mic }, M::Wake, E::Headphones, {}, {}, EchoResolution::Headphones },
        { "conversation without outputs", { mic }, M::Conversation, E::Auto, "No speaker was found.", {}, EchoResolution::Speakers },
        { "no inputs", { phones }, M::Conversation, E::Auto, "No microphone was found.", {}, EchoResolution::Speakers },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        host.set_devices(c.devices);
        auto const chosen = choose_session_devices(host, SessionDeviceWishes { .echo_mode = c.echo, .mode = c.mode });
        // For rows that expect an error only the sentence is compared; their output and resolution
        // columns are filler.
        if (c.error) {
            ASSERT_FALSE(chosen.has_value());
            EXPECT_EQ(chosen.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(chosen.has_value()) << chosen.error();
        EXPECT_EQ(chosen->input.name, "Built-in Microphone");
        EXPECT_EQ(chosen->output.has_value(), c.output.has_value());
        if (chosen->output) {
            EXPECT_EQ(chosen->output->name, *c.output);
        }
        EXPECT_EQ(echo_resolution_name(chosen->echo), echo_resolution_name(c.resolved));
    }
}

TEST_F(FakeHostDevices, FindsADeviceByTrimmedNameInItsDirectionOnly)
{
    // Two devices share the name "Speakers", one per direction, and an unreadable one stands
    // between them. The search has to pass over both the wrong direction and the unreadable name
    // to reach "i".
    host.set_devices({ fake_device("o", std::string("Speakers"), false, true),
        fake_device("x", std::unexpected(std::string("?")), true, false),
        fake_device("i", std::string("Speakers"), true, false) });
    // The leading character is a no-break space, so trimming must cover Unicode blanks and not
    // just ASCII ones.
    auto const found = find_audio_device(host, "\u00A0Speakers ", In);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->key, "i");
    EXPECT_EQ(find_audio_device(host, "Speakers", Out)->key, "o");
    // A request that trims to nothing finds no device; it does not fall back to a default.
    EXPECT_FALSE(find_audio_device(host, "  ", In).has_value());
    host.fail_enumeration("down");
    // A failed enumeration looks the same to the caller as a name that was not found.
    EXPECT_FALSE(find_audio_device(host, "Speakers", In).has_value());
}

// Adds three devices for the stream tests: a stereo capture device, a speaker that reports no
// channels, and one that fails both when its configuration is read and when a stream is built.
// They are edited before being handed over, since the host is given copies.
class FakeHostStreams : public FakeHostDevices {
protected:
    FakeHostStreams()
    {
        auto mic = fake_device("mic", std::string("Mic"), true, false);
        mic.input = { .rate = 16000, .channels = 2, .format = audio::SampleFormat::I16 };
        auto spk = fake_device("spk", std::string("Speaker"), false, true);
        spk.output = { .rate = 48000, .channels = 0, .format = audio::SampleFormat::F64 };
        auto broken = fake_device("broken", std::string("Broken"), true, true);
        broken.config_error = "no configuration";
        broken.build_error = "cannot open";
        host.set_devices({ mic, spk, broken });
    }
};

TEST_F(FakeHostStreams, DeliversQueuedInputAndRecordsOutputOnEachTick)
{
    auto const mic = *find_audio_device(host, "Mic", In);
    auto const config = host.default_config(mic, In);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->channels, 2);
    // The callback writes to these two by reference, so they are declared before the stream and
    // outlive it even when an assertion leaves the test early.
    std::vector<std::int16_t> heard;
    audio::InputTimes times;
    auto input = host.build_input_stream(
        mic, *config,
        [&](audio::InputBuffer const& buffer) {
            auto const samples = buffer.as<std::int16_t>();
            heard.insert(heard.end(), samples.begin(), samples.end());
            times = buffer.times;
        },
        [](audio::StreamError const&) {});
    ASSERT_TRUE(input.has_value()) << input.error();
    // Four samples are two stereo frames. They are queued while the stream is paused and must
    // still be there when it starts, which the second tick proves.
    host.queue_input_samples<std::int16_t>("mic", { 1, 2, 3, 4 });
    clock->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(host.wait_idle());
    EXPECT_TRUE(heard.empty()) << "a paused stream hears nothing";
    ASSERT_TRUE((*input)->play().has_value());
    clock->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(host.wait_idle());
    EXPECT_EQ(heard, (std::vector<std::int16_t> { 1, 2, 3, 4 }));
    // The stamps are in nanoseconds, so this is 5 ms between capture and callback. The fixture
    // sets only the clock, so the latency is the fake host's default.
    EXPECT_EQ(times.callback_ns - times.capture_ns, 5'000'000);

    auto const spk = *find_audio_device(host, "Speaker", Out);
    auto const out_config = *host.default_config(spk, Out);
    EXPECT_EQ(out_config.format, audio::SampleFormat::F64);
    auto output = host.build_output_stream(
        spk, out_config,
        [](audio::OutputBuffer const& buffer) {
            // Each sample is written as its own index in the buffer, so the last value rendered
            // reveals how long the last callback's buffer was.
            auto const samples = buffer.as<double>();
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<double>(i);
        },
        [](audio::StreamError const&) {});
    ASSERT_TRUE(output.has_value());
    ASSERT_TRUE((*output)->play().has_value());
    // One advance of 20 ms must yield two callbacks. A single one of 960 frames would give the
    // same byte count but end in 959 instead of 479.
    clock->advance(std::chrono::milliseconds(20));
    ASSERT_TRUE(host.wait_idle());
    // Two ticks of 480 frames of one channel (a count of 0 counts as 1).
    auto const bytes = host.rendered("spk");
    ASSERT_EQ(bytes.size(), 2 * 480 * sizeof(double));
    double last = 0;
    // The host returns raw bytes, so the last double is copied out rather than read through a cast
    // pointer.
    std::memcpy(&last, bytes.data() + bytes.size() - sizeof(double), sizeof(double));
    EXPECT_EQ(last, 479.0);
    auto const out_times = host.last_output_times("spk");
    ASSERT_TRUE(out_times.has_value());
    EXPECT_EQ(out_times->playback_ns - out_times->callback_ns, 20'000'000);

    // The arrow reaches through the expected to the owning pointer, so this destroys the stream
    // itself. The count of open streams must drop with it.
    input->reset();
    output->reset();
    EXPECT_EQ(host.open_streams(), 0u);
}

TEST_F(FakeHostStreams, ScriptedFailuresAndDeviceLossReachTheCaller)
{
    auto const broken = *find_audio_device(host, "Broken", In);
    EXPECT_EQ(host.default_config(broken, In).error(), "no configuration");
    // The scripted build error comes back even though the configuration passed in is empty.
    EXPECT_EQ(host.build_input_stream(broken, {}, [](audio::InputBuffer const&) {}, [](audio::StreamError const&) {}).error(),
        "cannot open");
    auto const mic = *find_audio_device(host, "Mic", In);
    EXPECT_EQ(host.default_config(mic, Out).error(), "the device cannot render");

    std::vector<std::pair<audio::StreamErrorKind, std::string>> errors;
    // The stream is never played, yet both errors below must reach its callback. The text is
    // copied into a string of its own so that it can be checked later.
    auto stream = host.build_input_stream(
        mic, *host.default_config(mic, In), [](audio::InputBuffer const&) {},
        [&](audio::StreamError const& e) { errors.emplace_back(e.kind, std::string(e.text)); });
    ASSERT_TRUE(stream.has_value());
    host.inject_error("mic", audio::StreamErrorKind::Other, "glitch");
    host.lose_device("mic");
    ASSERT_TRUE(host.wait_idle());
    // Both errors arrive, in the order they were raised: the passing glitch first, the loss of the
    // device second.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].first, audio::StreamErrorKind::Other);
    EXPECT_EQ(errors[0].second, "glitch");
    EXPECT_EQ(errors[1].first, audio::StreamErrorKind::DeviceNotAvailable);
    // A lost device also leaves the enumeration, so it can no longer be found by name.
    EXPECT_FALSE(find_audio_device(host, "Mic", In).has_value());
}

// The width is that of one sample of one channel. Buffer sizes follow from it: 480 stereo frames
// of I16 take 480 * 2 * 2 = 1920 bytes.
TEST(SampleFormat, NamesAndWidths)
{
    using audio::SampleFormat;
    struct {
        SampleFormat format;
        std::string_view name;
        std::size_t bytes;
    } const cases[] = {
        { SampleFormat::I8, "I8", 1 }, { SampleFormat::I16, "I16", 2 }, { SampleFormat::I32, "I32", 4 },
        { SampleFormat::I64, "I64", 8 }, { SampleFormat::U8, "U8", 1 }, { SampleFormat::U16, "U16", 2 },
        { SampleFormat::U32, "U32", 4 }, { SampleFormat::U64, "U64", 8 }, { SampleFormat::F32, "F32", 4 },
        { SampleFormat::F64, "F64", 8 },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(audio::sample_format_name(c.format), c.name);
        EXPECT_EQ(audio::sample_format_bytes(c.format), c.bytes);
    }
}

} // namespace
} // namespace quorval
