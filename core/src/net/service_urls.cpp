/*
 * Keeps the base URL of each service and the download of each export tool in two arrays, indexed
 * by enum value and by place in kToolAssetNames. Constant tables supply the defaults, which the
 * constructors copy in before any override is applied. An override document is first parsed and
 * checked into a separate list and written to the arrays only when all of it is good. One mutex
 * guards both arrays; parsing and checking happen outside it, and readers get copies.
 */
#include "net/service_urls.h"

#include "base/json_strict.h"
#include "base/log.h"
#include "base/url.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace quorval::net {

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
    { Service::AlphaXivSite, "alphaxiv_site", "https://www.alphaxiv.org" },
    { Service::Epo, "epo", "https://ops.epo.org" },
    { Service::HuggingFace, "huggingface", "https://huggingface.co" },
    { Service::HackerNews, "hacker_news", "https://hn.algolia.com" },
    { Service::EuropePmc, "europe_pmc", "https://www.ebi.ac.uk" },
    { Service::Pmlr, "pmlr", "https://proceedings.mlr.press" },
    { Service::Neurips, "neurips", "https://proceedings.neurips.cc" },
    { Service::SileroVad, "silero_vad", "https://raw.githubusercontent.com" },
    { Service::Updates, "updates", "https://orvantis.app" },
};
// A new enumerator without an entry stops the build here. The check also keeps the loops that run
// to kServiceCount inside the table.
static_assert(std::size(kServices) == kServiceCount, "kServices must list every service");

constexpr bool services_in_enum_order()
{
    for (std::size_t i = 0; i < kServiceCount; ++i) {
        if (static_cast<std::size_t>(kServices[i].service) != i)
            return false;
    }
    return true;
}
// entry_of() and reset() use the enum value as an index without comparing it, so two swapped lines
// would give one service the address of another; this turns that into a build error.
static_assert(services_in_enum_order(), "kServices must list the services in the order of the enum");

struct ToolAssetEntry {
    std::string_view tool;
    std::string_view url;
    std::string_view sha256;
};

// The pinned releases of the export tools. No published digest for these
// archives could be confirmed, so the digests are empty: a download is then
// refused at the checksum step instead of installing an unverified program.
// A packager who has checked the digests sets them here or through
// QUORVAL_EXPORT_TOOLS.
constexpr ToolAssetEntry kToolAssets[] = {
    { "pandoc", "https://github.com/jgm/pandoc/releases/download/3.13/pandoc-3.13-linux-amd64.tar.gz", "" },
    { "typst", "https://github.com/typst/typst/releases/download/v0.15.1/typst-x86_64-unknown-linux-musl.tar.xz", "" },
};
// Only the number of entries is compared. They must also stand in the order of kToolAssetNames,
// because an index found there is used directly on this table.
static_assert(std::size(kToolAssets) == kToolAssetNames.size(), "kToolAssets must list every tool");

std::optional<std::size_t> tool_asset_index(std::string_view tool)
{
    for (std::size_t i = 0; i < kToolAssetNames.size(); ++i) {
        if (kToolAssetNames[i] == tool)
            return i;
    }
    return std::nullopt;
}

// Upper-case digits are refused, so a digest has one spelling and "AB..." has to be written
// "ab...".
bool is_sha256_text(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char const c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Indexes without a range check, so `service` must be one of the listed enumerators and not a
// number cast to the type.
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

// Parsing serves only to test the scheme and the host. What is returned is the text as it was
// written, less its trailing slashes, so a port or a path prefix stays in place.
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

// Touches no table: the entries are collected here and the caller stores them, so an error in the
// last entry leaves nothing half applied. When a name appears twice in the document, its last
// value counts.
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

using ToolOverrides = std::vector<std::pair<std::size_t, ToolAsset>>;

Result<ToolOverrides> parse_tool_overrides(std::string_view text)
{
    auto const document = json::parse_strict(text, json::DuplicateKeys::LastWins);
    if (!document)
        return std::unexpected("The export tool downloads are not valid JSON: " + document.error() + ".");
    if (!document->is_object())
        return std::unexpected(std::string("The export tool downloads must be a JSON object of tool names to downloads."));

    ToolOverrides overrides;
    for (auto const& [name, value] : document->items()) {
        auto const index = tool_asset_index(name);
        if (!index)
            return std::unexpected("There is no export tool named \"" + name + "\".");
        // A value that is not an object gets end() for both lookups, so the one test below covers
        // a wrong type, a missing key and a member that is not a text. Both members are required:
        // an address cannot be changed without giving its digest.
        auto const url = value.is_object() ? value.find("url") : value.end();
        auto const digest = value.is_object() ? value.find("sha256") : value.end();
        if (url == value.end() || !url->is_string() || digest == value.end() || !digest->is_string())
            return std::unexpected(
                "The download of the export tool \"" + name + "\" must be an object with the texts \"url\" and \"sha256\".");
        auto const& digest_text = digest->get_ref<std::string const&>();
        if (!is_sha256_text(digest_text))
            return std::unexpected(
                "The checksum of the export tool \"" + name + "\" must be 64 lower-case hexadecimal digits.");
        auto checked = QV_TRY(checked_url(name, url->get_ref<std::string const&>()));
        overrides.emplace_back(*index, ToolAsset { std::move(checked), digest_text });
    }
    return overrides;
}

void log_ignored_overrides(std::string_view variable, std::string const& error)
{
    log::warn("orvantis_core::fetch", "service url override ignored", { { "variable", variable }, { "error", error } });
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

// Reads the constant table, so overrides do not show here and no lock is needed.
std::optional<ToolAsset> default_tool_asset(std::string_view tool)
{
    auto const index = tool_asset_index(tool);
    if (!index)
        return std::nullopt;
    return ToolAsset { std::string(kToolAssets[*index].url), std::string(kToolAssets[*index].sha256) };
}

ServiceUrls::ServiceUrls()
{
    reset();
}

// The defaults go in first because a document may name only a few services; the others must
// already have their addresses.
ServiceUrls::ServiceUrls(EnvLookup const& env)
{
    reset();
    apply_environment(env);
}

// Returns a copy made under the lock, since another thread may replace the string as soon as the
// lock is released.
std::string ServiceUrls::url(Service service) const
{
    std::lock_guard lock(m_mutex);
    return m_urls[static_cast<std::size_t>(service)];
}

// The lock is taken and released inside the other overload. It must not be held here around that
// call, as std::mutex cannot be locked twice by one thread. `path` is joined as it stands, with no
// slash added.
std::string ServiceUrls::url(Service service, std::string_view path) const
{
    auto url = this->url(service);
    url += path;
    return url;
}

// Takes the address without the checks an override document goes through. The text is prepared
// before locking, which leaves only a move under the lock.
void ServiceUrls::set(Service service, std::string_view url)
{
    auto kept = without_trailing_slash(url);
    std::lock_guard lock(m_mutex);
    m_urls[static_cast<std::size_t>(service)] = std::move(kept);
}

// One lock spans both loops, so no reader sees some entries reset and others not.
void ServiceUrls::reset()
{
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < kServiceCount; ++i)
        m_urls[i] = std::string(kServices[i].url);
    for (std::size_t i = 0; i < kToolAssetNames.size(); ++i)
        m_tool_assets[i] = ToolAsset { std::string(kToolAssets[i].url), std::string(kToolAssets[i].sha256) };
}

std::optional<ToolAsset> ServiceUrls::tool_asset(std::string_view tool) const
{
    auto const index = tool_asset_index(tool);
    if (!index)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    return m_tool_assets[*index];
}

// The asset is stored as given; neither its address nor its digest is checked here, unlike in a
// document.
bool ServiceUrls::set_tool_asset(std::string_view tool, ToolAsset asset)
{
    auto const index = tool_asset_index(tool);
    if (!index)
        return false;
    std::lock_guard lock(m_mutex);
    m_tool_assets[*index] = std::move(asset);
    return true;
}

// A parse error returns before the lock is taken, with the table untouched. Tools the document
// does not name keep the asset they have now, which may come from an earlier override.
Result<void> ServiceUrls::apply_tool_assets_json(std::string_view text)
{
    auto overrides = QV_TRY(parse_tool_overrides(text));
    std::lock_guard lock(m_mutex);
    for (auto& [index, asset] : overrides)
        m_tool_assets[index] = std::move(asset);
    return {};
}

// All new addresses go in under one lock, so another thread cannot change the table between two of
// them. Services left out keep their current address.
Result<void> ServiceUrls::apply_json(std::string_view text)
{
    auto overrides = QV_TRY(parse_overrides(text));
    std::lock_guard lock(m_mutex);
    for (auto& [service, url] : overrides)
        m_urls[static_cast<std::size_t>(service)] = std::move(url);
    return {};
}

// The two variables are handled apart: a wrong document in the first is logged and the second is
// still applied. Nothing is reset beforehand, so a later call adds to the overrides already in
// effect.
void ServiceUrls::apply_environment(EnvLookup const& env)
{
    if (auto const text = env(kServiceUrlsVariable)) {
        if (auto applied = apply_json(*text); !applied)
            log_ignored_overrides(kServiceUrlsVariable, applied.error());
    }
    if (auto const text = env(kExportToolsVariable)) {
        if (auto applied = apply_tool_assets_json(*text); !applied)
            log_ignored_overrides(kExportToolsVariable, applied.error());
    }
}

} // namespace quorval::net
