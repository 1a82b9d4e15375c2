/*
 * Secrets are kept under a service and an entry name, either in a map in memory or in the
 * desktop's Secret Service through libsecret. The keychain functions at the end pick the service,
 * tidy the name and turn a StoreError into message text, and they work on whichever store they are
 * given. Each call of the Secret Service store goes through run_bounded, which loads the library,
 * runs the work on the blocking pool and stops waiting at the time limit. A job can therefore
 * outlive the call that started it, so it owns copies of its strings and shares the rest.
 */
#include "platform/credential_store.h"

#include "base/runtime.h"
#include "base/shared_library.h"
#include "base/utf8.h"

#include <fmt/core.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace quorval::platform {

CredentialStore::~CredentialStore() = default;

// ---- In-memory store ----

StoreResult<std::optional<std::string>> MemoryCredentialStore::get(std::string_view service, std::string_view name)
{
    // This must come before the lock, because wait_out_delay takes m_mutex itself.
    wait_out_delay();
    std::lock_guard lock(m_mutex);
    // Counted before the failure check, so calls that are made to fail show up in call_count()
    // too.
    ++m_calls;
    if (m_failure)
        return std::unexpected(*m_failure);
    auto it = m_entries.find({ std::string(service), std::string(name) });
    // A missing entry is a success with an empty value; the error side is kept for a store that
    // failed.
    if (it == m_entries.end())
        return std::optional<std::string> {};
    return std::optional<std::string>(it->second);
}

StoreResult<void> MemoryCredentialStore::set(std::string_view service, std::string_view name, std::string_view value)
{
    wait_out_delay();
    std::lock_guard lock(m_mutex);
    ++m_calls;
    if (m_failure)
        return std::unexpected(*m_failure);
    // An existing entry is overwritten, so there is at most one value for a service and name.
    m_entries.insert_or_assign({ std::string(service), std::string(name) }, std::string(value));
    return {};
}

StoreResult<void> MemoryCredentialStore::remove(std::string_view service, std::string_view name)
{
    wait_out_delay();
    std::lock_guard lock(m_mutex);
    ++m_calls;
    if (m_failure)
        return std::unexpected(*m_failure);
    // Erasing an absent entry does nothing and still succeeds, as removal does in the Secret
    // Service store.
    m_entries.erase({ std::string(service), std::string(name) });
    return {};
}

// Delay and clock change under one lock, and wait_out_delay copies them under the same lock, so a
// call never pairs a new delay with an old clock.
void MemoryCredentialStore::delay_calls(std::chrono::steady_clock::duration delay, std::shared_ptr<rt::Clock> clock)
{
    std::lock_guard lock(m_mutex);
    m_delay = delay;
    m_delay_clock = std::move(clock);
}

// Outside the store's lock, so a delayed call never holds up peek() or a
// test that changes the knobs meanwhile.
void MemoryCredentialStore::wait_out_delay()
{
    // The local shared_ptr keeps the clock alive during the sleep even if delay_calls replaces it
    // meanwhile.
    std::shared_ptr<rt::Clock> clock;
    std::chrono::steady_clock::duration delay {};
    {
        std::lock_guard lock(m_mutex);
        clock = m_delay_clock;
        delay = m_delay;
    }
    if (clock && delay > std::chrono::steady_clock::duration::zero())
        rt::sleep_on(*clock, delay);
}

// The error stays in force for every later get, set and remove until this is called again; nullopt
// restores normal answers. Stored entries are untouched and peek() still sees them.
void MemoryCredentialStore::fail_with(std::optional<StoreError> error)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
}

std::size_t MemoryCredentialStore::call_count() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Reads the map directly: no delay, no injected failure and no effect on call_count(), so a look
// at the contents doesn't disturb what is being measured.
std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find({ std::string(service), std::string(name) });
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

std::size_t MemoryCredentialStore::entry_count() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

// ---- Secret Service store ----

namespace {

// libsecret (with the GLib, GObject and GIO under it) is opened when the
// keychain is first used, not linked: most commands never touch it, and the
// eleven libraries it brings would otherwise load at every start. The GLib
// functions are found through libsecret's own dependencies.
#define QV_SECRET_ENTRY_POINTS(X) \
    X(g_cancellable_cancel) \
    X(g_cancellable_new) \
    X(g_dbus_error_is_remote_error) \
    X(g_dbus_error_quark) \
    X(g_dbus_error_strip_remote_error) \
    X(g_error_free) \
    X(g_hash_table_insert) \
    X(g_hash_table_new) \
    X(g_hash_table_unref) \
    X(g_object_unref) \
    X(g_str_equal) \
    X(g_str_hash) \
    X(secret_service_clear_sync) \
    X(secret_service_get_sync) \
    X(secret_service_lookup_sync) \
    X(secret_service_store_sync) \
    X(secret_value_get) \
    X(secret_value_new) \
    X(secret_value_unref)

constexpr char const* kSecretLibrary = "libsecret-1.so.0";

// Holds one slot for each name in the list above. A new libsecret or GLib function has to be added
// to that list before it can be called through secret_api().
struct SecretApi {
    QV_LIBRARY_SLOTS(QV_SECRET_ENTRY_POINTS)
};

QV_LIBRARY_BINDER(bind_secret, SecretApi, QV_SECRET_ENTRY_POINTS)

// Nothing below calls secret_api() before run_bounded has seen load_secret() succeed.
LibraryFunctions<SecretApi> g_secret { kSecretLibrary, bind_secret };

SecretApi const& secret_api() { return *g_secret; }

// Drops the loaded value and passes on only success or the error, which is all run_bounded needs.
Result<void> load_secret()
{
    QV_TRY(g_secret.load());
    return {};
}

// These deleters free through the loaded table, since the GLib functions are not linked. Each
// suits one kind of object: a GError is freed outright, while the others give up one reference.
struct GObjectUnref {
    void operator()(gpointer object) const { secret_api().g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { secret_api().g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { secret_api().g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_api().secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The attributes an entry is found by. The table borrows the two strings, so
// it lives inside the call that owns them.
class EntryAttributes {
public:
    // Hashing and comparing by string content lets libsecret find "service" and "account" through
    // its own copies of those words. A table from g_hash_table_new has no destroy functions, so it
    // frees neither keys nor values; that is why the literals and the c_str() pointers can go in
    // with their const cast away.
    EntryAttributes(std::string const& service, std::string const& name)
        : m_table(secret_api().g_hash_table_new(secret_api().g_str_hash, secret_api().g_str_equal))
    {
        secret_api().g_hash_table_insert(m_table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        secret_api().g_hash_table_insert(m_table.get(), const_cast<char*>("account"), const_cast<char*>(name.c_str()));
    }
    GHashTable* table() const { return m_table.get(); }

private:
    std::unique_ptr<GHashTable, HashTableUnref> m_table;
};

} // namespace

// Names the two attributes that identify an entry; they must match the keys EntryAttributes
// inserts. The static is initialised once, even when several pool threads arrive together, and
// libsecret may keep using its address afterwards.
static SecretSchema const& credential_schema()
{
    // Built at run time: a braced initializer would leave libsecret's reserved
    // fields to -Wmissing-field-initializers.
    static SecretSchema const schema = [] {
        // Zeroing everything also ends the attribute list: libsecret reads attributes up to the
        // first one without a name, here the third.
        SecretSchema s {};
        s.name = "com.orvantis.Credential";
        // Without the flag that ignores schema names, the name above is part of every match, so
        // changing it would hide entries already stored.
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = SecretSchemaAttribute { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
        s.attributes[1] = SecretSchemaAttribute { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
        return s;
    }();
    return schema;
}

static bool is_bus_unreachable(GError const* error)
{
    // Error codes are only unique within their domain; the same number from another domain would
    // mean something else.
    if (error->domain != secret_api().g_dbus_error_quark())
        return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_FAILED:
        return true;
    default:
        return false;
    }
}

// A service nobody provides counts as a store that cannot be opened, like a
// missing session bus; everything else the service says is the call's failure.
static StoreError to_store_error(GError* error, StoreError::Kind kind)
{
    // A libsecret call can report failure by its return value and leave the error unset, so this
    // gives such a failure a text.
    if (error == nullptr)
        return { kind, "the keychain failed without saying why" };
    if (is_bus_unreachable(error))
        kind = StoreError::Kind::Unavailable;
    // GDBus puts the remote error's D-Bus name in front of the message; stripping it leaves the
    // text meant for people.
    if (secret_api().g_dbus_error_is_remote_error(error))
        secret_api().g_dbus_error_strip_remote_error(error);
    // The message is copied into the StoreError, so the caller's ErrorPtr may free the GError
    // afterwards.
    return { kind, error->message };
}

// The Secret Service speaks D-Bus strings, which must be UTF-8 without NULs.
static bool is_attribute_text(std::string_view text)
{
    // An embedded NUL is valid UTF-8 but would cut the name short at c_str(), so that two
    // different names could reach the same entry.
    return is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
}

static StoreResult<std::unique_ptr<SecretService, GObjectUnref>> open_secret_service(GCancellable* cancellable)
{
    GError* raw_error = nullptr;
    SecretService* service = secret_api().secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &raw_error);
    // Takes ownership at once, so the error is freed on every way out.
    ErrorPtr error(raw_error);
    if (service == nullptr)
        return std::unexpected(to_store_error(error.get(), StoreError::Kind::Unavailable));
    return std::unique_ptr<SecretService, GObjectUnref>(service);
}

// Runs one libsecret call on the runtime's blocking pool and gives up after
// `limit`. libsecret's blocking calls spin their own main context and can wait
// on D-Bus (or on an unlock prompt) indefinitely; on time-out the call is
// cancelled and left to end on its own thread.
template <class T, class Call>
static StoreResult<T> run_bounded(rt::Runtime& runtime, std::chrono::milliseconds limit, Call call)
{
    // The meeting point of the waiting caller and the pool job. `result` stays empty until the job
    // has finished its call, and the mutex guards it on both sides.
    struct Outcome {
        std::mutex mutex;
        std::optional<StoreResult<T>> result;
    };
    // Has to come first: everything below, the deleters included, calls through the loaded table.
    if (auto loaded = load_secret(); !loaded)
        return std::unexpected(StoreError { StoreError::Kind::Unavailable,
            fmt::format("the keychain library could not be loaded ({})", loaded.error()) });
    // Outcome and cancellable are shared with the job. After a time-out this function returns
    // while the job may still be running, and the last holder frees them.
    auto outcome = std::make_shared<Outcome>();
    std::shared_ptr<GCancellable> cancellable(secret_api().g_cancellable_new(), GObjectUnref {});
    bool const ended = rt::run_with_timeout(runtime, limit,
        [outcome, cancellable, call = std::move(call)]() mutable {
            // The call runs without the mutex held; only storing its result needs it.
            auto result = call(cancellable.get());
            std::lock_guard lock(outcome->mutex);
            outcome->result.emplace(std::move(result));
        });
    if (!ended) {
        // Cancelling asks libsecret to give up but doesn't wait for it. A result that arrives
        // later goes into the shared outcome, where nobody reads it.
        secret_api().g_cancellable_cancel(cancellable.get());
        // The cast drops fractions: a limit of 2500 ms is reported as 2 seconds.
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return std::unexpected(StoreError { StoreError::Kind::Failed,
            fmt::format("the keychain didn't answer within {} seconds", seconds) });
    }
    std::lock_guard lock(outcome->mutex);
    // Reached when the job ended without storing a result, so there is nothing to hand on.
    if (!outcome->result)
        return std::unexpected(StoreError { StoreError::Kind::Failed, "the keychain call failed unexpectedly" });
    return std::move(*outcome->result);
}

// Being Unavailable, this error gets the "keychain unavailable: " prefix from describe_failure,
// even for a write or a delete.
static StoreError bad_name_error()
{
    return { StoreError::Kind::Unavailable, "the entry name is not valid UTF-8 text" };
}

// Only takes its settings; the library is loaded and the service contacted when an entry is first
// read, written or removed.
SecretServiceStore::SecretServiceStore(rt::Runtime& runtime, std::chrono::milliseconds timeout)
    : m_runtime(runtime)
    , m_timeout(timeout)
{
}

StoreResult<std::optional<std::string>> SecretServiceStore::get(std::string_view service, std::string_view name)
{
    // Refused before run_bounded, so a bad name costs neither a library load nor a pool thread.
    if (!is_attribute_text(name))
        return std::unexpected(bad_name_error());
    // The job gets its own strings: the string_views belong to the caller and may be gone if the
    // job outlives the time limit.
    return run_bounded<std::optional<std::string>>(m_runtime, m_timeout,
        [service = std::string(service), name = std::string(name)](
            GCancellable* cancellable) -> StoreResult<std::optional<std::string>> {
            // Borrows the closure's strings, which live as long as the job does.
            EntryAttributes const attributes(service, name);
            auto secret_service = open_secret_service(cancellable);
            if (!secret_service)
                return std::unexpected(secret_service.error());
            GError* raw_error = nullptr;
            // A null value has two meanings, no such entry or a failed lookup, and only the error
            // tells them apart. So the error is checked first, and a null value after that is a
            // plain "not found".
            std::unique_ptr<SecretValue, SecretValueUnref> value(secret_api().secret_service_lookup_sync(
                secret_service->get(), &credential_schema(), attributes.table(), cancellable, &raw_error));
            ErrorPtr error(raw_error);
            if (error)
                return std::unexpected(to_store_error(error.get(), StoreError::Kind::Failed));
            if (!value)
                return std::optional<std::string> {};
            gsize length = 0;
            // The bytes belong to `value`, so they are copied before it is released. Copying by
            // length rather than to the first NUL returns secrets that contain one in full.
            gchar const* bytes = secret_api().secret_value_get(value.get(), &length);
            return std::optional<std::string>(std::in_place, bytes, length);
        });
}

StoreResult<void> SecretServiceStore::set(std::string_view service, std::string_view name, std::string_view value)
{
    if (!is_attribute_text(name))
        return std::unexpected(bad_name_error());
    return run_bounded<void>(m_runtime, m_timeout,
        [service = std::string(service), name = std::string(name), secret = std::string(value)](
            GCancellable* cancellable) -> StoreResult<void> {
            EntryAttributes const attributes(service, name);
            // The label is what keychain programs display, for example "token.svc" for name
            // "token" and service "svc". Lookups go by the attributes, not by this text.
            auto const label = fmt::format("{}.{}", name, service);
            auto secret_service = open_secret_service(cancellable);
            if (!secret_service)
                return std::unexpected(secret_service.error());
            // Passing the size keeps a secret with NUL bytes whole; with a length of -1 libsecret
            // would stop at the first one.
            std::unique_ptr<SecretValue, SecretValueUnref> secret_value(
                secret_api().secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain"));
            GError* raw_error = nullptr;
            // An item in the default collection with the same attributes is updated rather than
            // doubled, which matches the overwriting of the in-memory store.
            gboolean const stored = secret_api().secret_service_store_sync(secret_service->get(), &credential_schema(),
                attributes.table(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_value.get(), cancellable,
                &raw_error);
            ErrorPtr error(raw_error);
            // Success is judged by the return value. If it is false with no error set,
            // to_store_error supplies the text.
            if (!stored)
                return std::unexpected(to_store_error(error.get(), StoreError::Kind::Failed));
            return {};
        });
}

StoreResult<void> SecretServiceStore::remove(std::string_view service, std::string_view name)
{
    if (!is_attribute_text(name))
        return std::unexpected(bad_name_error());
    return run_bounded<void>(m_runtime, m_timeout,
        [service = std::string(service), name = std::string(name)](GCancellable* cancellable) -> StoreResult<void> {
            EntryAttributes const attributes(service, name);
            auto secret_service = open_secret_service(cancellable);
            if (!secret_service)
                return std::unexpected(secret_service.error());
            GError* raw_error = nullptr;
            // False without an error means there was nothing to remove.
            secret_api().secret_service_clear_sync(secret_service->get(), &credential_schema(), attributes.table(),
                cancellable, &raw_error);
            ErrorPtr error(raw_error);
            // Only an error counts as failure; the ignored return value is what makes removing an
            // absent entry succeed.
            if (error)
                return std::unexpected(to_store_error(error.get(), StoreError::Kind::Failed));
            return {};
        });
}

// Only the exact value "memory" selects the in-memory store, which starts empty and loses its
// entries when it is destroyed. An unset variable or any other value, "Memory" included, gives the
// Secret Service store.
std::shared_ptr<CredentialStore> make_credential_store(rt::Runtime& runtime)
{
    char const* choice = std::getenv("QUORVAL_SECRETS");
    if (choice != nullptr && std::string_view(choice) == "memory")
        return std::make_shared<MemoryCredentialStore>();
    return std::make_shared<SecretServiceStore>(runtime);
}

// ---- Keychain operations ----

static std::string describe_failure(StoreError const& error, std::string_view failed_prefix)
{
    // An unavailable store reads the same whatever was attempted, so the prefix is used only for a
    // failed call: with "keychain write failed: " and the text "denied", the result is "keychain
    // write failed: denied". A new kind needs its own case here, as running past the switch is
    // undefined behaviour.
    switch (error.kind) {
    case StoreError::Kind::Unavailable:
        return "keychain unavailable: " + error.text;
    case StoreError::Kind::Failed:
        return std::string(failed_prefix) + error.text;
    }
    std::unreachable();
}

// A store failure and a missing entry both come back as nullopt, so callers of the get functions
// can't tell a locked or absent keychain from a secret that was never set.
static std::optional<std::string> read_entry(CredentialStore& store, std::string_view service, std::string_view name)
{
    auto value = store.get(service, name);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

static Result<void> write_entry(CredentialStore& store, std::string_view service, std::string_view name, std::string_view value)
{
    auto written = store.set(service, name, value);
    if (!written)
        return std::unexpected(describe_failure(written.error(), "keychain write failed: "));
    return {};
}

static Result<void> delete_entry(CredentialStore& store, std::string_view service, std::string_view name)
{
    auto removed = store.remove(service, name);
    if (!removed)
        return std::unexpected(describe_failure(removed.error(), "keychain delete failed: "));
    return {};
}

// The git functions use the name exactly as given, without the trimming and the blank check of the
// app functions below.
std::optional<std::string> git_keychain_get(CredentialStore& store, std::string_view name)
{
    return read_entry(store, kGitService, name);
}

Result<void> git_keychain_set(CredentialStore& store, std::string_view name, std::string_view value)
{
    return write_entry(store, kGitService, name, value);
}

Result<void> git_keychain_delete(CredentialStore& store, std::string_view name)
{
    return delete_entry(store, kGitService, name);
}

std::optional<std::string> app_keychain_get(CredentialStore& store, std::string_view name)
{
    auto const trimmed = trim_unicode_white_space(name);
    // A blank name can't hold an entry, so the answer is given without asking the store.
    if (trimmed.empty())
        return std::nullopt;
    return read_entry(store, kAppService, trimmed);
}

// Stores under the name as it stands. The functions below that call it trim first, so that the
// entry is found again by the reads, which trim too.
Result<void> app_keychain_set(CredentialStore& store, std::string_view name, std::string_view value)
{
    return write_entry(store, kAppService, name, value);
}

Result<void> app_keychain_delete(CredentialStore& store, std::string_view name)
{
    auto const trimmed = trim_unicode_white_space(name);
    // Deleting under a blank name succeeds without a store call, just as deleting an absent entry
    // does.
    if (trimmed.empty())
        return {};
    return delete_entry(store, kAppService, trimmed);
}

// Unlike reading or deleting, writing under a blank name is an error, because returning success
// would suggest the secret had been kept.
Result<void> app_keychain_set_checked(CredentialStore& store, std::string_view name, std::string_view value)
{
    auto const trimmed = trim_unicode_white_space(name);
    if (trimmed.empty())
        return std::unexpected(std::string("secret key must not be empty"));
    return app_keychain_set(store, trimmed, value);
}

// Window secrets share the app's service, and the prefix sets their names apart from the other
// entries there. Trimming comes before the prefix is added; afterwards, leading spaces would sit
// in the middle of the entry name, out of reach of a later trim. All three window functions go
// through here, so they agree on the entry for a name.
std::optional<std::string> window_secret_entry(std::string_view name)
{
    auto const trimmed = trim_unicode_white_space(name);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(kWindowSecretPrefix) + std::string(trimmed);
}

std::optional<std::string> window_secret_get(CredentialStore& store, std::string_view name)
{
    auto const entry = window_secret_entry(name);
    if (!entry)
        return std::nullopt;
    return read_entry(store, kAppService, *entry);
}

Result<void> window_secret_set(CredentialStore& store, std::string_view name, std::string_view value)
{
    auto const entry = window_secret_entry(name);
    if (!entry)
        return std::unexpected(std::string("secret key must not be empty"));
    // The entry is already trimmed and prefixed, so the unchecked setter is enough.
    return app_keychain_set(store, *entry, value);
}

Result<void> window_secret_delete(CredentialStore& store, std::string_view name)
{
    auto const entry = window_secret_entry(name);
    // No entry name means nothing could have been stored, so there is nothing to delete and the
    // call succeeds.
    if (!entry)
        return {};
    return delete_entry(store, kAppService, *entry);
}

} // namespace quorval::platform
