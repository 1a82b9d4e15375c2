// voice_list_devices through the dispatcher on the in-memory audio host: the
// answer lists each direction's devices with their labels, or the listing's
// error.
#include "audio/fake_host.h"
#include "base/clock.h"
#include "tests/support/command_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quorval {
namespace {

using audio::Direction;
using audio::FakeAudioHost;
using audio::FakeDevice;

// Scripts an in-memory audio host with two devices, offers it to the command area as its audio
// host, and compares the reply of voice_list_devices with a literal JSON document. The same host
// is then told to fail its enumeration, so the one test goes through both the answer and the error
// path.
constexpr auto Out = Direction::Output;

FakeDevice fake_device(std::string key, std::expected<std::string, std::string> name, bool capture, bool render)
{
    FakeDevice d;
    d.key = std::move(key);
    d.name = std::move(name);
    d.capture = capture;
    d.render = render;
    return d;
}

class VoiceListDevicesCommand : public test::CommandFixture {
protected:
    VoiceListDevicesCommand()
    {
        bind(test::make_test_services(runtime), [this](AreaSetup& setup) { setup.provide<audio::AudioHost>(host); });
    }
    // Built before the constructor body runs, so the lambda given to bind has a live host to
    // provide.
    std::shared_ptr<FakeAudioHost> host
        = std::make_shared<FakeAudioHost>(FakeAudioHost::Options { .clock = std::make_shared<rt::ManualClock>() });
};

TEST_F(VoiceListDevicesCommand, AnswersTheListOrTheListingError)
{
    host->set_devices({ fake_device("m", std::string("Monitor of HDMI Output"), true, false),
        fake_device("h", std::string("HDMI Output"), false, true) });
    host->set_default(Out, "h");
    // The monitor is reported as virtual with headphones null, the HDMI output as hdmi with
    // headphones false. A default was set for the output direction alone, so the input has
    // isDefault false.
    auto const want = Json::parse(R"({"inputs":[{"name":"Monitor of HDMI Output","label":"Monitor of HDMI Output","isDefault":false,)"
                           R"("transport":"virtual","headphones":null}],"outputs":[{"name":"HDMI Output","label":"HDMI Output",)"
                           R"("isDefault":true,"transport":"hdmi","headphones":false}]})");
    EXPECT_EQ(call("voice_list_devices", Json::object()), answer(want));
    host->fail_enumeration("Connection refused");
    EXPECT_EQ(call("voice_list_devices", Json::object()), failure("Couldn't list microphones: Connection refused"));
}

} // namespace
} // namespace quorval
