// The Secret Service backend of the credential store, and the process-wide store.
//
// Items are kept under a schema of our own with two string attributes, "service" and
// "account". Calls are synchronous: commands run off the event-loop thread, so a blocking
// D-Bus round trip never freezes the window.
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace orb::platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.kestrum.orbelin.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// The store's own words, or a fallback when it gave none.
std::string take_message(GError* error, const char* fallback) {
    std::string text = (error != nullptr && error->message != nullptr && *error->message != '\0')
                           ? std::string(error->message)
                           : std::string(fallback);
    if (error != nullptr) g_error_free(error);
    return text;
}

// Opens the service and checks that the default collection is unlocked. A locked collection
// is an error: searching it would otherwise look exactly like "no entry". We never raise an
// unlock prompt from here (a prompt with no one to answer it would hang the command); the
// desktop unlocks the keyring at login.
Result<SecretService*> open_unlocked_service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
        &error);
    if (service == nullptr) return err(take_message(error, "The credential store is not available."));

    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) {
        g_object_unref(service);
        return err(take_message(error, "The credential store is not available."));
    }
    if (collection != nullptr) {
        bool locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        if (locked) {
            g_object_unref(service);
            return err("The credential store is locked.");
        }
    }
    return service;
}

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
        auto svc = open_unlocked_service();
        if (!svc) return err(svc.error());
        GHashTable* attrs = attributes(service, account);
        GError* error = nullptr;
        // An item that is still locked is an error below, never an absent entry.
        GList* items = secret_service_search_sync(
            *svc, schema(), attrs,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &error);
        g_hash_table_unref(attrs);
        if (error != nullptr) {
            g_list_free_full(items, g_object_unref);
            g_object_unref(*svc);
            return err(take_message(error, "The credential store could not be read."));
        }
        Result<std::optional<std::string>> out = std::optional<std::string>{};
        bool locked = false;
        for (GList* it = items; it != nullptr; it = it->next) {
            auto* item = static_cast<SecretItem*>(it->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (value == nullptr) {
                if (!secret_item_load_secret_sync(item, nullptr, &error)) {
                    out = err(take_message(error, "The credential store could not be read."));
                    break;
                }
                value = secret_item_get_secret(item);
                if (value == nullptr) continue;
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            out = std::optional<std::string>{std::string(bytes, length)};
            secret_value_unref(value);
            break;
        }
        if (out.ok() && !out->has_value() && locked) out = err("The credential store is locked.");
        g_list_free_full(items, g_object_unref);
        g_object_unref(*svc);
        return out;
    }

    Status write(const std::string& service, const std::string& account, const std::string& secret) override {
        auto svc = open_unlocked_service();
        if (!svc) return err(svc.error());
        GHashTable* attrs = attributes(service, account);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        std::string label = service + " / " + account;
        GError* error = nullptr;
        gboolean stored = secret_service_store_sync(*svc, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    value, nullptr, &error);
        secret_value_unref(value);
        g_hash_table_unref(attrs);
        g_object_unref(*svc);
        if (!stored || error != nullptr) return err(take_message(error, "The credential store could not be written."));
        return {};
    }

    Status remove(const std::string& service, const std::string& account) override {
        auto svc = open_unlocked_service();
        if (!svc) return err(svc.error());
        GHashTable* attrs = attributes(service, account);
        GError* error = nullptr;
        // FALSE without an error means nothing matched, which is a success here.
        secret_service_clear_sync(*svc, schema(), attrs, nullptr, &error);
        g_hash_table_unref(attrs);
        g_object_unref(*svc);
        if (error != nullptr) return err(take_message(error, "The credential store could not be changed."));
        return {};
    }

private:
    static GHashTable* attributes(const std::string& service, const std::string& account) {
        GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        g_hash_table_insert(attrs, g_strdup("service"), g_strdup(service.c_str()));
        g_hash_table_insert(attrs, g_strdup("account"), g_strdup(account.c_str()));
        return attrs;
    }
};

std::mutex g_mu;
std::shared_ptr<CredentialStore> g_store;
// Stores replaced by set_credential_store stay alive: a caller may still hold the
// reference that credential_store() handed out.
std::vector<std::shared_ptr<CredentialStore>> g_retired;

std::shared_ptr<CredentialStore> make_default_store() {
    const char* choice = std::getenv("ORBELIN_CREDENTIAL_STORE");
    if (choice != nullptr && std::strcmp(choice, "memory") == 0) return std::make_shared<MemoryCredentialStore>();
    return std::make_shared<SecretServiceStore>();
}

}  // namespace

CredentialStore& credential_store() {
    std::lock_guard lock(g_mu);
    if (!g_store) g_store = make_default_store();
    return *g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_mu);
    if (g_store) g_retired.push_back(std::move(g_store));
    g_store = std::move(store);
}

}  // namespace orb::platform
