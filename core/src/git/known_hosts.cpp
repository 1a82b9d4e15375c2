#include "git/known_hosts.h"

#include "base/json_record.h"
#include "base/json_write.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/credential_store.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace quorval::json {

template <>
struct Record<git::HostKey> {
    using A = git::HostKey;
    static constexpr auto description = describe<A>("HostKey", ArrayForm::Allowed,
        field("keyType", &A::key_type), field("fingerprint", &A::fingerprint));
};

template <>
struct Record<git::KnownHosts> {
    using A = git::KnownHosts;
    static constexpr auto description = describe<A>("KnownHosts", ArrayForm::Allowed, field("hosts", &A::hosts));
};

} // namespace quorval::json

namespace quorval::git {

static constexpr std::string_view kKnownHostsLogTarget = "git::known_hosts";

// The host names and SHA-256 fingerprints the services publish for SSH.
static constexpr PinnedService kPinnedServices[] = {
    { "GitHub", { "github.com", "ssh.github.com" },
        { "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU", "SHA256:p2QAMXNIC1TJYWeIOttrVc98/R1BUFWu3/LiyKgUfQM",
            "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s" } },
    { "GitLab", { "gitlab.com", "altssh.gitlab.com" },
        { "SHA256:eUXGGm1YGsMAS7vkcx6JOJdOGHPem5gQp4taiCfCLB8", "SHA256:HbW3g8zUjNSksFbqTiUWPWg2Bq1x8xdGUrliXFzSnUw",
            "SHA256:ROQFvPThGrW4RuWLoL9tq9I9zJ42fK4XywyRtbOz/EQ" } },
    { "Bitbucket", { "bitbucket.org", "altssh.bitbucket.org" },
        { "SHA256:ybgmFkzwOSotHTHLJgHO0QN8L0xErw6vd0VhFA9m3SM", "SHA256:46OSHA1Rmj8E8ERTC6xkNcmGOw9oFxYr0WF6zWW8l1E",
            "SHA256:FC73VB6C4OQLSCrjEayhMp9UMxS97caD/Yyi2bhW/J0" } },
    { "Codeberg", { "codeberg.org", "" },
        { "SHA256:mIlxA9k46MmM6qdJOdMnAQpzGxF4WIVVL+fj+wZbw0g", "SHA256:T9FYDEHELhVkulEKKwge5aVhVTbqCW0MIRwAfpARs/E",
            "SHA256:6QQmYi4ppFS4/+zSZ5S4IU+4sa6rwvQ4PbhCtPEBekQ" } },
};

std::string normalize_ssh_host(std::string_view host)
{
    // Dropping a trailing dot can bare a blank before it ("h . "), so both
    // go until neither is left: a normalised host normalises to itself.
    auto text = trim_unicode_white_space(host);
    while (text.ends_with('.')) {
        text.remove_suffix(1);
        text = trim_unicode_white_space(text);
    }
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

static bool holds_slash_or_white_space(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '/')
            return true;
        if (is_unicode_white_space(next_code_point(text, i)))
            return true;
    }
    return false;
}

std::span<PinnedService const> pinned_services()
{
    return kPinnedServices;
}

PinnedService const* pinned_service_for_host(std::string_view host)
{
    for (auto const& service : kPinnedServices) {
        if (std::ranges::any_of(service.hosts, [&](std::string_view h) { return !h.empty() && h == host; }))
            return &service;
    }
    return nullptr;
}

static bool is_base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_ssh_fingerprint(std::string_view fingerprint)
{
    constexpr std::string_view prefix = "SHA256:";
    if (!fingerprint.starts_with(prefix) || fingerprint.size() != prefix.size() + 43)
        return false;
    return std::ranges::all_of(fingerprint.substr(prefix.size()), is_base64_char);
}

std::optional<HostKey> known_hosts_get(KnownHosts const& record, std::string_view host)
{
    auto it = record.hosts.find(normalize_ssh_host(host));
    if (it == record.hosts.end())
        return std::nullopt;
    return it->second;
}

Result<void> known_hosts_trust(KnownHosts& record, std::string_view host, HostKey key)
{
    auto normalized = normalize_ssh_host(host);
    if (normalized.empty() || holds_slash_or_white_space(normalized))
        return std::unexpected("invalid host '" + normalized + "'");
    if (auto const* service = pinned_service_for_host(normalized))
        return std::unexpected(normalized + " uses " + std::string(service->display_name) + "'s published host keys");
    if (!is_ssh_fingerprint(key.fingerprint))
        return std::unexpected("invalid fingerprint '" + key.fingerprint + "'");
    record.hosts.insert_or_assign(std::move(normalized), std::move(key));
    return {};
}

bool known_hosts_forget(KnownHosts& record, std::string_view host)
{
    return record.hosts.erase(normalize_ssh_host(host)) > 0;
}

std::string known_hosts_to_json(KnownHosts const& record)
{
    return json::to_compact(json::encode(record));
}

Result<KnownHosts> known_hosts_from_json(std::string_view text)
{
    auto parsed = json::parse(text);
    if (!parsed)
        return std::unexpected("corrupt known hosts: " + parsed.error());
    auto record = json::decode<KnownHosts>(*parsed);
    if (!record)
        return std::unexpected("corrupt known hosts: " + record.error());
    return std::move(*record);
}

bool is_ssh_remote_url(std::string_view url)
{
    auto const text = trim_unicode_white_space(url);
    if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
        auto const scheme = text.substr(0, scheme_end);
        return scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git";
    }
    auto const colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    return text.substr(0, colon).find('/') == std::string_view::npos;
}

std::optional<std::string> ssh_host_of_url(std::string_view url)
{
    if (!is_ssh_remote_url(url))
        return std::nullopt;
    auto text = trim_unicode_white_space(url);
    if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos)
        text.remove_prefix(scheme_end + 3);
    text = text.substr(0, text.find('/'));
    if (auto at = text.rfind('@'); at != std::string_view::npos)
        text.remove_prefix(at + 1);
    text = text.substr(0, text.find(':'));
    auto host = normalize_ssh_host(text);
    if (host.empty())
        return std::nullopt;
    return host;
}

KnownHosts read_known_hosts(platform::CredentialStore& store)
{
    auto const text = platform::git_keychain_get(store, kKnownHostsEntry);
    if (!text)
        return {};
    auto record = known_hosts_from_json(*text);
    if (!record) {
        log::warn(kKnownHostsLogTarget, record.error() + "; ignoring the stored SSH host keys");
        return {};
    }
    return std::move(*record);
}

// Every update reads the whole record and writes it back, so two updates at
// once would otherwise drop one of the changes.
Result<void> trust_ssh_host(platform::CredentialStore& store, rt::KeyedLocks& updates, std::string_view host,
    std::string_view key_type, std::string_view fingerprint)
{
    rt::KeyedLock const lock(updates, std::string(kKnownHostsEntry));
    auto record = read_known_hosts(store);
    QV_TRY(known_hosts_trust(record, host, HostKey { std::string(key_type), std::string(fingerprint) }));
    return platform::git_keychain_set(store, kKnownHostsEntry, known_hosts_to_json(record));
}

Result<void> forget_ssh_host(platform::CredentialStore& store, rt::KeyedLocks& updates, std::string_view host)
{
    rt::KeyedLock const lock(updates, std::string(kKnownHostsEntry));
    auto record = read_known_hosts(store);
    known_hosts_forget(record, host);
    return platform::git_keychain_set(store, kKnownHostsEntry, known_hosts_to_json(record));
}

Result<HostKeyStatus> check_ssh_host_key(platform::CredentialStore& store, std::string_view repo_url)
{
    auto host = ssh_host_of_url(repo_url);
    if (!host)
        return std::unexpected(std::string("not an SSH remote URL"));
    if (pinned_service_for_host(*host) != nullptr)
        return HostKeyStatus { *host, HostTrust::Pinned, std::nullopt };
    auto const record = read_known_hosts(store);
    if (auto key = known_hosts_get(record, *host)) {
        return HostKeyStatus { *host, HostTrust::Trusted,
            KnownHostEntry { *host, std::move(key->key_type), std::move(key->fingerprint) } };
    }
    return std::unexpected(std::string("desktop git checks SSH host keys with the system ssh"));
}

std::string_view host_trust_name(HostTrust trust)
{
    switch (trust) {
    case HostTrust::Pinned:
        return "pinned";
    case HostTrust::Trusted:
        return "trusted";
    case HostTrust::Unknown:
        return "unknown";
    }
    std::unreachable();
}

} // namespace quorval::git
