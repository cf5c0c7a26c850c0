/*
 * Stores, fetches and deletes secrets in the default Secret Service collection through libsecret.
 * Each public operation takes the mutex, obtains the collection afresh from open(), and then works
 * on the items that match a service and account pair. A missing session bus, a libsecret error or
 * a locked collection or item becomes CredentialStoreUnavailable, so an empty optional from read()
 * means that the search worked and matched nothing. Small owner types release the GLib objects,
 * lists and errors on both return and throw.
 */
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "platform/credential_store.h"

namespace tarnwick::platform {
namespace {

// The `secret_password_*` convenience calls unlock implicitly and can wait forever on a prompt, so
// only the service and collection calls are used, none with an unlock flag.
const SecretSchema* schema() {
    // Built once on first use and kept for the life of the process. With SECRET_SCHEMA_NONE the
    // schema name takes part in matching, so renaming it would hide items that are already stored.
    static const SecretSchema* s = secret_schema_new("TARNWICK", SECRET_SCHEMA_NONE, "service",
                                                     SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                                     SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return s;
}

template <typename T>
struct GUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// GLib expects the error slot to be null on entry, so each call gets a holder of its own instead
// of reusing one.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
    bool failed() const { return error != nullptr; }
};

struct HashDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashDeleter>;

Attributes attributes(const std::string& service, const std::string& account) {
    // The table frees its keys and values with g_free, which is why even the literal keys are
    // duplicated before insertion.
    Attributes attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attrs.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(attrs.get(), g_strdup("account"), g_strdup(account.c_str()));
    return attrs;
}

struct ItemList {
    GList* list = nullptr;
    // Drops the reference held on each item as well as the list nodes; a null list is simply an
    // empty one.
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(bool has_bus) : has_bus_(has_bus) {}

    std::optional<std::string> read(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        GPtr<SecretCollection> collection = open();
        ItemList items;
        search(collection.get(), service, account, items, /*load_secrets=*/true);
        // The body returns or throws on its first pass, so when several items match, the first one
        // listed decides the result.
        for (GList* it = items.list; it; it = it->next) {
            auto* item = static_cast<SecretItem*>(it->data);
            // A locked match is reported as unavailable rather than absent; otherwise a caller
            // would take an existing secret for a missing one.
            if (secret_item_get_locked(item)) throw CredentialStoreUnavailable();
            SecretValue* value = secret_item_get_secret(item);
            // The search can succeed without delivering an item's secret, so it is loaded
            // individually before giving up.
            if (!value) {
                ErrorHolder err;
                if (!secret_item_load_secret_sync(item, nullptr, err.out())) throw CredentialStoreUnavailable();
                value = secret_item_get_secret(item);
                if (!value) throw CredentialStoreUnavailable();
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // The explicit length keeps any NUL bytes inside the secret. The copy must be made
            // before the unref below, because the bytes belong to the value.
            std::string secret(bytes ? bytes : "", bytes ? length : 0);
            secret_value_unref(value);
            return secret;
        }
        return std::nullopt;
    }

    void write(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard lock(mutex_);
        GPtr<SecretCollection> collection = open();
        Attributes attrs = attributes(std::string(service), std::string(account));
        // The size is passed explicitly because a string_view need not end in a NUL.
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        std::string label = std::string(service) + " " + std::string(account);
        ErrorHolder err;
        // The replace flag makes a second write for the same pair update the existing item instead
        // of adding a duplicate.
        GPtr<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attrs.get(), label.c_str(), value,
                                                      SECRET_ITEM_CREATE_REPLACE, nullptr, err.out()));
        secret_value_unref(value);
        if (err.failed() || !item) throw CredentialStoreUnavailable();
    }

    void remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        GPtr<SecretCollection> collection = open();
        ItemList items;
        search(collection.get(), service, account, items, /*load_secrets=*/false);
        // Deletes all matches, duplicates included; no match counts as success. A throw part way
        // leaves the earlier items deleted.
        for (GList* it = items.list; it; it = it->next) {
            auto* item = static_cast<SecretItem*>(it->data);
            if (secret_item_get_locked(item)) throw CredentialStoreUnavailable();
            ErrorHolder err;
            if (!secret_item_delete_sync(item, nullptr, err.out())) throw CredentialStoreUnavailable();
        }
    }

private:
    // The default collection, unlocked; anything else is unavailable. An empty search of a locked
    // collection would prove nothing, so a locked one is refused before searching.
    GPtr<SecretCollection> open() {
        if (!has_bus_) throw CredentialStoreUnavailable();
        ErrorHolder err;
        GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out()));
        if (err.failed() || !service) throw CredentialStoreUnavailable();
        ErrorHolder err2;
        GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err2.out()));
        // A service with no default collection yields null without setting an error, so both are
        // checked.
        if (err2.failed() || !collection) throw CredentialStoreUnavailable();
        if (secret_collection_get_locked(collection.get())) throw CredentialStoreUnavailable();
        return collection;
    }

    // Expects the caller to hold mutex_ and to pass an empty `out`, whose list pointer is
    // overwritten without being freed.
    void search(SecretCollection* collection, std::string_view service, std::string_view account, ItemList& out,
                bool load_secrets) {
        Attributes attrs = attributes(std::string(service), std::string(account));
        int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
        ErrorHolder err;
        out.list = secret_collection_search_sync(collection, schema(), attrs.get(),
                                                 static_cast<SecretSearchFlags>(flags), nullptr, err.out());
        if (err.failed()) throw CredentialStoreUnavailable();
    }

    bool has_bus_;
    // Held by the public methods for their whole run. It is not recursive, so open() and search()
    // must not lock it again.
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(const Env& env) {
    auto bus = env.get("DBUS_SESSION_BUS_ADDRESS");
    // The bus address is checked once, here: a store made without one keeps refusing, even if the
    // variable is set later.
    return std::make_shared<SecretServiceStore>(bus.has_value() && !bus->empty());
}

}  // namespace tarnwick::platform
