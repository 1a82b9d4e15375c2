#include "areas/area_setup.h"
#include "base/json_record.h"
#include "commands/system/analytics_commands.h"
#include "dispatch/dispatcher.h"
#include "net/http_client.h"
#include "services/analytics.h"
#include "services/feedback.h"

#include <utility>

namespace quorval::json {

template <>
struct Record<feedback::SubmitFeedbackArgs> {
    using A = feedback::SubmitFeedbackArgs;
    static constexpr auto description = describe<A>("SubmitFeedbackArgs", ArrayForm::Allowed,
        field("baseUrl", &A::base_url), field("apiKey", &A::api_key), field("name", &A::name),
        field("email", &A::email), field("anonymous", &A::anonymous), field("comment", &A::comment),
        field("attachmentPaths", &A::attachment_paths), field("appVersion", &A::app_version),
        field("platform", &A::platform), field("overallRating", &A::overall_rating));
};

} // namespace quorval::json

namespace quorval {

void register_feedback_commands(AreaSetup& setup, std::shared_ptr<Analytics> analytics)
{
    setup.dispatcher().set_handler(CommandId::submit_feedback, [analytics](CommandCall& call) -> Reply {
        auto const args = QV_TRY(call.arg<feedback::SubmitFeedbackArgs>("args"));
        return QV_TRY(feedback::submit_feedback(args, [&analytics] { return analytics->http_client(); }));
    });
}

} // namespace quorval
