#include "commands/system/analytics_commands.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "dispatch/dispatcher.h"
#include "services/analytics.h"

#include <optional>
#include <string>
#include <utility>

namespace quorval {

namespace {

struct AnalyticsEmitArgs {
    std::string event_type;
    std::optional<Json> props;
};

struct AnalyticsVerifyKeyArgs {
    std::string site_url;
    std::string api_key;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<AnalyticsEmitArgs> {
    static constexpr auto description = describe<AnalyticsEmitArgs>("EmitArgs", ArrayForm::Allowed,
        field("eventType", &AnalyticsEmitArgs::event_type),
        field("props", &AnalyticsEmitArgs::props, WhenAbsent::KeepDefault));
};

template <>
struct Record<AnalyticsVerifyKeyArgs> {
    static constexpr auto description = describe<AnalyticsVerifyKeyArgs>("VerifyKeyArgs", ArrayForm::Allowed,
        field("siteUrl", &AnalyticsVerifyKeyArgs::site_url), field("apiKey", &AnalyticsVerifyKeyArgs::api_key));
};

} // namespace quorval::json

namespace quorval {

void register_analytics_commands(AreaSetup& setup, std::shared_ptr<Analytics> analytics)
{
    auto& dispatcher = setup.dispatcher();
    dispatcher.set_handler(CommandId::analytics_emit, [analytics](CommandCall& call) -> Reply {
        auto const args = QV_TRY(call.arg<AnalyticsEmitArgs>("args"));
        analytics->emit(args.event_type, args.props ? &*args.props : nullptr);
        return Json(nullptr);
    });
    dispatcher.set_handler(CommandId::analytics_set_endpoint, [analytics](CommandCall& call) -> Reply {
        auto const site_url = QV_TRY(call.optional_arg<std::string>("siteUrl"));
        auto const api_key = QV_TRY(call.optional_arg<std::string>("apiKey"));
        auto const app_version = QV_TRY(call.optional_arg<std::string>("appVersion"));
        auto const platform = QV_TRY(call.optional_arg<std::string>("platform"));
        analytics->set_endpoint(site_url, api_key, app_version, platform);
        return Json(nullptr);
    });
    dispatcher.set_handler(CommandId::analytics_flush_now, [analytics](CommandCall&) -> Reply {
        analytics->ship_batch();
        return Json(nullptr);
    });
    dispatcher.set_handler(CommandId::analytics_purge, [analytics](CommandCall&) -> Reply {
        QV_TRY(analytics->purge());
        return Json(nullptr);
    });
    dispatcher.set_handler(CommandId::analytics_verify_key, [analytics](CommandCall& call) -> Reply {
        auto const args = QV_TRY(call.arg<AnalyticsVerifyKeyArgs>("args"));
        return analytics->verify_key(args.site_url, args.api_key);
    });
}

} // namespace quorval
