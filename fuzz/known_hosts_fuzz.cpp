// The stored known-hosts record, read back from the credential store where
// any text may sit: a record that reads must write and read back the same,
// every host in it must be one the record could be asked about, and the SSH
// URL reader must give a normalised host or nothing.
#include "fuzz_target.h"

#include "git/known_hosts.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quorval::git;
    using quorval::fuzz::check;
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    if (auto const record = known_hosts_from_json(text)) {
        auto const written = known_hosts_to_json(*record);
        auto const again = known_hosts_from_json(written);
        check(again.has_value(), "a written record reads back");
        check(again.has_value() && *again == *record, "a written record reads back the same");
        check(again.has_value() && known_hosts_to_json(*again) == written, "writing is stable");
    } else {
        check(record.error().starts_with("corrupt known hosts: "), "a refusal names the record");
    }

    if (auto const host = ssh_host_of_url(text)) {
        check(is_ssh_remote_url(text), "a host comes only from an SSH remote");
        check(!host->empty(), "a host is never empty");
        check(normalize_ssh_host(*host) == *host, "the host is normalised");
    }

    KnownHosts record;
    if (known_hosts_trust(record, text, HostKey { "t", "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO+/" })) {
        check(record.hosts.size() == 1, "a trust adds one host");
        check(known_hosts_get(record, text).has_value(), "a trusted host is found again");
        check(pinned_service_for_host(normalize_ssh_host(text)) == nullptr, "a pinned host is never trusted");
        check(known_hosts_forget(record, text) && record.hosts.empty(), "a trusted host is forgotten");
    }
    return 0;
}
