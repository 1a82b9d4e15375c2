#include "commands/discovery/author_works.h"

#include "areas/area_setup.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "discovery/author_works.h"
#include "dispatch/dispatcher.h"
#include "fetch/openalex.h"
#include "net/service_urls.h"
#include "net/url_checks.h"
#include "pipeline/openalex_authors.h"
#include "services/app_services.h"
#include "universe/universe_settings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorval {

namespace {

struct OpenAlexAuthorWorksArgs {
    std::string root_path;
    std::string name;
    std::vector<std::string> dois;
    std::optional<std::string> sort;
    std::optional<std::uint32_t> limit;
};

} // namespace

} // namespace quorval

namespace quorval::json {

template <>
struct Record<OpenAlexAuthorWorksArgs> {
    static constexpr auto description = describe<OpenAlexAuthorWorksArgs>("OpenAlexAuthorWorksArgs",
        ArrayForm::Allowed, field("rootPath", &OpenAlexAuthorWorksArgs::root_path),
        field("name", &OpenAlexAuthorWorksArgs::name),
        field("dois", &OpenAlexAuthorWorksArgs::dois, WhenAbsent::KeepDefault),
        field("sort", &OpenAlexAuthorWorksArgs::sort, WhenAbsent::KeepDefault),
        field("limit", &OpenAlexAuthorWorksArgs::limit, WhenAbsent::KeepDefault));
};

} // namespace quorval::json

namespace quorval {

namespace {

using discovery::AuthorWorksResult;

// One GET of the OpenAlex API at a time, each within the client's 30 s: the
// authentication pairs go after the request's own, the key only to an
// address that keeps it private.
class AuthorWorksRequests {
public:
    AuthorWorksRequests(AppServices const& services, universe::OpenAlexCreds const& creds)
        : m_urls(*services.service_urls)
        , m_auth { net::may_carry_secret(m_urls.url(net::Service::OpenAlex), net::LocalNetwork::No)
                  ? std::string_view(creds.api_key)
                  : std::string_view(),
            creds.polite_mailto }
        , m_client(fetch::openalex_http_client(m_auth))
    {
    }

    [[nodiscard]] fetch::OpenAlexAnswer get(std::string const& path, std::string const& query) const
    {
        auto const url = fetch::openalex_auth_query(m_urls.url(net::Service::OpenAlex, path) + "?" + query, m_auth);
        return fetch::openalex_get_json(m_client, url, m_auth);
    }

private:
    net::ServiceUrls const& m_urls;
    fetch::OpenAlexAuth m_auth;
    net::HttpClient m_client;
};

// The author object the works are listed for, and how it was found; none
// when nobody fits. Only an error of a request ends the call.
struct FoundAuthor {
    Json author;
    discovery::AuthorMatch matched_by;
};

Result<std::optional<FoundAuthor>> author_works_find(AuthorWorksRequests const& requests, std::string_view name,
    std::vector<std::string> const& dois)
{
    if (!dois.empty()) {
        auto const works = fetch::openalex_results(QV_TRY(requests.get("/works", discovery::author_dois_query(dois))));
        auto const key = pipeline::openalex_find_author_in_work(works, name);
        // The key goes into the path unencoded: only the shape OpenAlex gives
        // its authors is let through, anything else counts as no author found.
        if (key && discovery::is_openalex_author_key(*key)) {
            auto found = QV_TRY(requests.get("/authors/" + *key, discovery::author_by_key_query()));
            // The person the library's papers name is gone from OpenAlex: a
            // namesake from the search would be somebody else.
            if (!found)
                return std::nullopt;
            return FoundAuthor { std::move(*found), discovery::AuthorMatch::Work };
        }
    }
    auto const candidates
        = fetch::openalex_results(QV_TRY(requests.get("/authors", discovery::author_search_query(name))));
    auto const* match = pipeline::openalex_author_matching_name(candidates, name);
    if (match == nullptr)
        return std::nullopt;
    return FoundAuthor { *match, discovery::AuthorMatch::Name };
}

Result<AuthorWorksResult> author_works_body(AppServices const& services, OpenAlexAuthorWorksArgs const& args)
{
    auto const name = trim_unicode_white_space(args.name);
    if (name.empty())
        return AuthorWorksResult {};
    auto const settings
        = universe::load_universe_settings_blocking(*services.credentials, std::filesystem::path(args.root_path));
    AuthorWorksRequests const requests(services, settings.openalex);
    auto const sort = discovery::author_works_sort(args.sort);
    auto const limit = discovery::author_works_limit(args.limit);
    auto const dois = discovery::author_lookup_dois(args.dois);

    auto const found = QV_TRY(author_works_find(requests, name, dois));
    if (!found)
        return AuthorWorksResult {};
    auto author = discovery::openalex_author_from_json(found->author, found->matched_by);
    if (!author)
        return AuthorWorksResult {};
    auto const works = fetch::openalex_results(
        QV_TRY(requests.get("/works", discovery::author_works_query(author->id, sort, limit))));
    return AuthorWorksResult { .author = std::move(author), .works = discovery::author_work_items(works) };
}

Reply author_works_command(AppServices const& services, CommandCall& call)
{
    auto const args = QV_TRY(call.arg<OpenAlexAuthorWorksArgs>("args"));
    auto result = author_works_body(services, args);
    if (!result)
        return std::unexpected(Json(std::move(result).error()));
    return json::encode(*result);
}

} // namespace

void register_author_works_commands(AreaSetup& setup)
{
    // A Task row: the body waits for its requests on the blocking pool.
    setup.dispatcher().set_handler(
        CommandId::openalex_author_works, with_services(setup.services(), author_works_command));
}

} // namespace quorval
