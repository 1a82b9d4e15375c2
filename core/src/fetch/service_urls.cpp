#include "fetch/service_urls.h"

#include "base/json_strict.h"
#include "base/log.h"
#include "base/url.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace quorval::fetch {

namespace {

struct ServiceEntry {
    Service service;
    std::string_view name;
    std::string_view url;
};

// Listed in the order of the enum, so an entry is found by its value.
constexpr ServiceEntry kServices[] = {
    { Service::Arxiv, "arxiv", "https://arxiv.org" },
    { Service::ArxivExport, "arxiv_export", "https://export.arxiv.org" },
    { Service::Crossref, "crossref", "https://api.crossref.org" },
    { Service::Doi, "doi", "https://doi.org" },
    { Service::OpenAlex, "openalex", "https://api.openalex.org" },
    { Service::SemanticScholar, "semantic_scholar", "https://api.semanticscholar.org" },
    { Service::OpenReview, "openreview", "https://openreview.net" },
    { Service::OpenReviewApi, "openreview_api", "https://api.openreview.net" },
    { Service::OpenReviewApi2, "openreview_api2", "https://api2.openreview.net" },
    { Service::Zotero, "zotero", "https://api.zotero.org" },
    { Service::ZoteroConnector, "zotero_connector", "http://127.0.0.1:23119" },
    { Service::AlphaXiv, "alphaxiv", "https://api.alphaxiv.org" },
    { Service::Epo, "epo", "https://ops.epo.org" },
    { Service::HuggingFace, "huggingface", "https://huggingface.co" },
    { Service::HackerNews, "hacker_news", "https://hacker-news.firebaseio.com" },
    { Service::EuropePmc, "europe_pmc", "https://www.ebi.ac.uk/europepmc/webservices/rest" },
    { Service::Pmlr, "pmlr", "https://proceedings.mlr.press" },
    { Service::Neurips, "neurips", "https://proceedings.neurips.cc" },
};
static_assert(std::size(kServices) == kServiceCount, "kServices must list every service");

constexpr bool services_in_enum_order()
{
    for (std::size_t i = 0; i < kServiceCount; ++i) {
        if (static_cast<std::size_t>(kServices[i].service) != i)
            return false;
    }
    return true;
}
static_assert(services_in_enum_order(), "kServices must list the services in the order of the enum");

ServiceEntry const& entry_of(Service service)
{
    return kServices[static_cast<std::size_t>(service)];
}

std::string without_trailing_slash(std::string_view url)
{
    while (url.ends_with('/'))
        url.remove_suffix(1);
    return std::string(url);
}

Result<std::string> checked_url(std::string_view name, std::string_view url)
{
    auto const parsed = Url::parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty()) {
        return std::unexpected(
            "The address \"" + std::string(url) + "\" for the service \"" + std::string(name) + "\" is not an http or https URL.");
    }
    return without_trailing_slash(url);
}

using Overrides = std::vector<std::pair<Service, std::string>>;

Result<Overrides> parse_overrides(std::string_view text)
{
    auto const document = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!document)
        return std::unexpected("The service addresses are not valid JSON: " + document.error() + ".");
    if (!document->is_object())
        return std::unexpected(std::string("The service addresses must be a JSON object of service names to URLs."));

    Overrides overrides;
    for (auto const& [name, value] : document->items()) {
        auto const service = service_from_name(name);
        if (!service)
            return std::unexpected("There is no service named \"" + name + "\".");
        if (!value.is_string())
            return std::unexpected("The address for the service \"" + name + "\" must be a text.");
        overrides.emplace_back(*service, QV_TRY(checked_url(name, value.get_ref<std::string const&>())));
    }
    return overrides;
}

void log_ignored_overrides(std::string const& error)
{
    log::warn("orvantis_core::fetch", "service url override ignored",
        { { "variable", kServiceUrlsVariable }, { "error", error } });
}

} // namespace

std::string_view service_name(Service service)
{
    return entry_of(service).name;
}

std::optional<Service> service_from_name(std::string_view name)
{
    for (auto const& entry : kServices) {
        if (entry.name == name)
            return entry.service;
    }
    return std::nullopt;
}

std::string_view default_service_url(Service service)
{
    return entry_of(service).url;
}

ServiceUrls::ServiceUrls()
{
    reset();
}

ServiceUrls::ServiceUrls(EnvLookup const& env)
{
    reset();
    apply_environment(env);
}

std::string ServiceUrls::url(Service service) const
{
    std::lock_guard lock(m_mutex);
    return m_urls[static_cast<std::size_t>(service)];
}

std::string ServiceUrls::url(Service service, std::string_view path) const
{
    auto url = this->url(service);
    url += path;
    return url;
}

void ServiceUrls::set(Service service, std::string_view url)
{
    auto kept = without_trailing_slash(url);
    std::lock_guard lock(m_mutex);
    m_urls[static_cast<std::size_t>(service)] = std::move(kept);
}

void ServiceUrls::reset()
{
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < kServiceCount; ++i)
        m_urls[i] = std::string(kServices[i].url);
}

Result<void> ServiceUrls::apply_json(std::string_view text)
{
    auto overrides = QV_TRY(parse_overrides(text));
    std::lock_guard lock(m_mutex);
    for (auto& [service, url] : overrides)
        m_urls[static_cast<std::size_t>(service)] = std::move(url);
    return {};
}

void ServiceUrls::apply_environment(EnvLookup const& env)
{
    auto const text = env(kServiceUrlsVariable);
    if (!text)
        return;
    if (auto applied = apply_json(*text); !applied)
        log_ignored_overrides(applied.error());
}

} // namespace quorval::fetch
