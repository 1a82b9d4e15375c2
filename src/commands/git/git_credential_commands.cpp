/*
 * Answers the window's commands for git tokens, SSH keys and trusted host keys, all kept in the
 * credential store. Each handler reads its arguments first, so a missing or mistyped one ends the
 * call before the store is touched, and then turns the result of a git function into JSON.
 * Commands that just change something reply null. Trusting and forgetting a host share one set of
 * locks, because both rewrite the same record.
 */
#include "commands/git/git_panel.h"

#include "areas/area_setup.h"
#include "base/keyed_lock.h"
#include "dispatch/dispatcher.h"
#include "net/http_client.h"
#include "git/credentials.h"
#include "git/known_hosts.h"
#include "git/ssh_keys.h"
#include "platform/credential_store.h"
#include "services/app_services.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace quorval {

// Used for the list of known hosts and for the host key check, so an entry has the same shape in
// both replies.
static Json known_host_entry_json(git::KnownHostEntry const& entry)
{
    Json out = Json::object();
    out["host"] = entry.host;
    out["keyType"] = entry.key_type;
    out["fingerprint"] = entry.fingerprint;
    return out;
}

static Reply git_credential_set(AppServices const& services, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    auto username = QV_TRY(call.arg<std::string>("username"));
    auto token = QV_TRY(call.arg<std::string>("token"));
    // The token goes into the store and is not echoed: success is a plain null.
    QV_TRY(git::store_git_credential(*services.credentials, host, username, token));
    return Json(nullptr);
}

static Reply git_credential_has(AppServices const& services, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    // Replies with a yes or no, so the window can show that a token exists without receiving it.
    return Json(git::has_git_credential(*services.credentials, host));
}

static Reply git_credential_delete(AppServices const& services, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    QV_TRY(git::delete_git_credential(*services.credentials, host));
    return Json(nullptr);
}

// The client is made for this one check, with git's user agent and the
// check's own time limit; nothing of it outlives the call.
static Reply git_credential_test(AppServices const& services, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    auto repo_url = QV_TRY(call.arg<std::string>("repoUrl"));
    net::HttpClient const client(git::credential_test_client_options());
    // Two kinds of failure are kept apart. An error from the call itself becomes the command's
    // error, while a check that ran and was turned down arrives as a normal reply with `ok` false
    // and its status and message.
    auto const result = QV_TRY(git::test_git_credential(*services.credentials, client, host, repo_url));
    Json out = Json::object();
    out["ok"] = result.ok;
    out["status"] = result.status;
    out["message"] = result.message;
    return out;
}

static Reply git_ssh_generate(AppServices const& services, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    // A failed generation becomes the command's error; otherwise the reply is the value the
    // generator returned.
    return Json(QV_TRY(git::generate_ssh_key(*services.credentials, host)));
}

static Reply git_ssh_public(AppServices const& services, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    // Having no key is an ordinary answer here: the reply is null, not an error, and the window
    // must expect both.
    auto line = git::ssh_public_key(*services.credentials, host);
    if (!line)
        return Json(nullptr);
    return Json(std::move(*line));
}

static Reply git_ssh_has(AppServices const& services, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    return Json(git::has_ssh_key(*services.credentials, host));
}

static Reply git_ssh_delete(AppServices const& services, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    QV_TRY(git::delete_ssh_key(*services.credentials, host));
    return Json(nullptr);
}

static Reply git_ssh_known_hosts(AppServices const& services, CommandCall&)
{
    // Starts as an array, so with no known hosts the reply is [] and not null.
    Json out = Json::array();
    // The record maps each host to its key, so the host is put back beside the key's fields to
    // form a full entry.
    for (auto const& [host, key] : git::read_known_hosts(*services.credentials).hosts)
        out.push_back(known_host_entry_json({ host, key.key_type, key.fingerprint }));
    return out;
}

// The updaters of the known SSH hosts record in the credential store, one at
// a time: each reads the record, changes it and writes it back.
struct KnownHostsUpdates {
    // One instance must serve all updaters. With separate locks, two of them could read the same
    // record, and the later write would drop the other's change.
    rt::KeyedLocks record;
};

static Reply git_ssh_trust_host(AppServices const& services, KnownHostsUpdates& updates, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    auto key_type = QV_TRY(call.arg<std::string>("keyType"));
    auto fingerprint = QV_TRY(call.arg<std::string>("fingerprint"));
    // The locks are handed down because the reading, changing and writing back happen inside this
    // call, which has to cover all three.
    QV_TRY(git::trust_ssh_host(*services.credentials, updates.record, host, key_type, fingerprint));
    return Json(nullptr);
}

static Reply git_ssh_forget_host(AppServices const& services, KnownHostsUpdates& updates, CommandCall& call)
{
    auto host = QV_TRY(call.arg<std::string>("host"));
    // Takes the same locks as trusting a host, so a forget cannot interleave with a trust.
    QV_TRY(git::forget_ssh_host(*services.credentials, updates.record, host));
    return Json(nullptr);
}

static Reply git_ssh_host_key_check(AppServices const& services, CommandCall& call)
{
    auto repo_url = QV_TRY(call.arg<std::string>("repoUrl"));
    auto const status = QV_TRY(git::check_ssh_host_key(*services.credentials, repo_url));
    Json out = Json::object();
    out["host"] = status.host;
    // Sent as a name and not as the enum's number, so reordering the enum would not alter the
    // reply.
    out["trust"] = std::string(git::host_trust_name(status.trust));
    // The key is optional; `key` is then present as null, so the object has the same three fields
    // in each reply.
    out["key"] = status.key ? known_host_entry_json(*status.key) : Json(nullptr);
    return out;
}

void register_git_credential_commands(AreaSetup& setup)
{
    auto& dispatcher = setup.dispatcher();
    auto const& services = setup.services();
    dispatcher.set_handler(CommandId::git_credential_set, with_services(services, git_credential_set));
    dispatcher.set_handler(CommandId::git_credential_has, with_services(services, git_credential_has));
    dispatcher.set_handler(CommandId::git_credential_delete, with_services(services, git_credential_delete));
    dispatcher.set_handler(CommandId::git_credential_test, with_services(services, git_credential_test));
    dispatcher.set_handler(CommandId::git_ssh_generate, with_services(services, git_ssh_generate));
    dispatcher.set_handler(CommandId::git_ssh_public, with_services(services, git_ssh_public));
    dispatcher.set_handler(CommandId::git_ssh_has, with_services(services, git_ssh_has));
    dispatcher.set_handler(CommandId::git_ssh_delete, with_services(services, git_ssh_delete));
    dispatcher.set_handler(CommandId::git_ssh_known_hosts, with_services(services, git_ssh_known_hosts));
    // Created once and passed to both handlers below, which is what makes them exclude each other.
    // The read commands go without it.
    auto updates = setup.state<KnownHostsUpdates>();
    dispatcher.set_handler(CommandId::git_ssh_trust_host, with_services(services, updates, git_ssh_trust_host));
    dispatcher.set_handler(CommandId::git_ssh_forget_host, with_services(services, updates, git_ssh_forget_host));
    dispatcher.set_handler(CommandId::git_ssh_host_key_check, with_services(services, git_ssh_host_key_check));
}

} // namespace quorval
