/*
 * Lists the host's audio devices of one direction as a command reply; a failed listing and a
 * thrown standard exception both become an error text.
 */
#include "commands/voice/device_listing.h"

#include "voice/audio_devices.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <utility>

namespace quorval {

Reply audio_device_list_reply(audio::AudioHost& host, audio::Direction direction)
{
    try {
        auto list = list_audio_devices(host, direction);
        if (!list)
            return std::unexpected(Json(std::move(list).error()));
        // Made an array up front, so no devices answers [] and not null.
        Json devices = Json::array();
        for (auto const& device : *list)
            devices.push_back(audio_device_info_json(device));
        return devices;
    } catch (std::exception const& e) {
        return std::unexpected(Json(std::string("Device listing failed: ") + e.what()));
    }
}

} // namespace quorval
