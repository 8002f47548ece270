/*
 * Exercises named secrets on top of a replaceable credential store. Most tests install an
 * in-memory store, which can be told to fail, and compare what the secret functions report with
 * what the store holds. The last two use a real Secret Service keyring and are skipped unless the
 * environment asks for them. The store in use is process-wide, so tests put it back to unset when
 * they finish, and the next use chooses again.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "lib/secrets.hpp"
#include "platform/credential_store.hpp"

using orb::platform::MemoryCredentialStore;

namespace {

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        // The test keeps its own handle to the installed store, so it can look at entries and
        // inject failures beneath the secret functions.
        store_ = std::make_shared<MemoryCredentialStore>();
        orb::platform::set_credential_store(store_);
    }
    void TearDown() override { orb::platform::set_credential_store(nullptr); }
    std::shared_ptr<MemoryCredentialStore> store_;
};

}  // namespace

TEST_F(Secrets, RoundTripKeepsTheTextAndAnEmptyValueDeletes) {
    // A secret that was never written is a success holding no value; an error is reserved for a
    // store that could not answer.
    auto never = orb::secrets::read_secret("apiKey");
    ASSERT_TRUE(never.ok());
    EXPECT_FALSE(never->has_value());

    // The blanks at both ends and in the middle are there to catch trimming.
    ASSERT_TRUE(orb::secrets::write_secret("openaiApiKey", " k 1 ").ok());
    auto back = orb::secrets::read_secret("openaiApiKey");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->value_or("<none>"), " k 1 ");
    // One entry per name, under the application's service.
    EXPECT_EQ(store_->read("com.kestrum.orbelin", "openaiApiKey")->value_or(""), " k 1 ");

    ASSERT_TRUE(orb::secrets::write_secret("openaiApiKey", "").ok());
    EXPECT_FALSE(orb::secrets::read_secret("openaiApiKey")->has_value());
    // The size shows that the entry itself is gone; a stored empty string would read much the same
    // through `value_or`.
    EXPECT_EQ(store_->size(), 0u);

    // Deleting a name that has no entry succeeds, so callers need not look first.
    EXPECT_TRUE(orb::secrets::delete_secret("deviceToken").ok());
    ASSERT_TRUE(orb::secrets::write_secret("tavilyApiKey", "t").ok());
    ASSERT_TRUE(orb::secrets::delete_secret("tavilyApiKey").ok());
    EXPECT_EQ(store_->size(), 0u);
}

TEST_F(Secrets, NamesOutsideTheFourAreRefusedWithoutTouchingTheStore) {
    // A failing store shows that the store is never asked: the error is the refusal.
    ASSERT_TRUE(store_->write("com.kestrum.orbelin", "notebook-key", "sync key").ok());
    // The entry is written directly before the failure is switched on, because from here on any
    // call that reaches the store reports "store asked".
    store_->set_failure("store asked");
    // Names match exactly: a different capital, a trailing blank and the empty name are all
    // refused. notebook-key is refused although the store does hold an entry for it.
    for (const std::string name : {"notebook-key", "ApiKey", "apiKey ", ""}) {
        auto r = orb::secrets::read_secret(name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_NE(r.error(), "store asked");
        // The refusal quotes the name it was given, so for the empty name the text has to contain
        // a pair of quotes with nothing between them.
        EXPECT_NE(r.error().find("\"" + name + "\""), std::string::npos) << r.error();
        EXPECT_NE(orb::secrets::write_secret(name, "v").error(), "store asked");
        EXPECT_NE(orb::secrets::delete_secret(name).error(), "store asked");
    }
    // The failure is lifted first, otherwise the read below could not show that the refused write
    // and delete left the entry alone.
    store_->set_failure(std::nullopt);
    EXPECT_EQ(store_->read("com.kestrum.orbelin", "notebook-key")->value_or(""), "sync key");
}

TEST_F(Secrets, AStoreFailureIsAnErrorNeverNoEntry) {
    store_->set_failure("The keyring is locked.");
    auto r = orb::secrets::read_secret("apiKey");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The keyring is locked.");
    EXPECT_EQ(orb::secrets::write_secret("apiKey", "v").error(), "The keyring is locked.");
    // Writing an empty value takes the deleting path, which has to pass the store's error on as
    // well.
    EXPECT_EQ(orb::secrets::write_secret("apiKey", "").error(), "The keyring is locked.");
    EXPECT_EQ(orb::secrets::delete_secret("apiKey").error(), "The keyring is locked.");
}

TEST(CredentialStoreSelection, EnvironmentSelectsTheMemoryStore) {
    ::setenv("ORBELIN_CREDENTIAL_STORE", "memory", 1);
    // Dropping the current store after the variable is set makes the next `credential_store()`
    // call choose again; a store already in place would hide the setting.
    orb::platform::set_credential_store(nullptr);
    auto& store = orb::platform::credential_store();
    EXPECT_NE(dynamic_cast<MemoryCredentialStore*>(&store), nullptr);
    ASSERT_TRUE(store.write("s", "a", "v").ok());
    // A second call finds the value written through the first reference, so both reach the same
    // store.
    EXPECT_EQ(orb::platform::credential_store().read("s", "a")->value_or(""), "v");  // process-wide
    ::unsetenv("ORBELIN_CREDENTIAL_STORE");
    // The memory store chosen here is dropped once the variable is gone, so that later tests do
    // not inherit it.
    orb::platform::set_credential_store(nullptr);
}

// The Secret Service backend against a real keyring. Runs inside tests/env/desktop-session
// with ORBELIN_REAL_KEYRING=1 (a private session bus and an unlocked throwaway keyring).
class RealKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        const char* flag = std::getenv("ORBELIN_REAL_KEYRING");
        if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "set ORBELIN_REAL_KEYRING=1 in a desktop session";
        ::unsetenv("ORBELIN_CREDENTIAL_STORE");
        // This follows the unsetenv, since the variable would otherwise select the memory store
        // again.
        orb::platform::set_credential_store(nullptr);  // the Secret Service
    }
    void TearDown() override { orb::platform::set_credential_store(nullptr); }
};

TEST_F(RealKeyring, SecretsRoundTripThroughTheSecretService) {
    auto& store = orb::platform::credential_store();
    EXPECT_EQ(dynamic_cast<MemoryCredentialStore*>(&store), nullptr);

    // The keyring may still hold this entry from an earlier run in the same session, so the test
    // clears it before expecting no value.
    ASSERT_TRUE(orb::secrets::delete_secret("openaiApiKey").ok());
    auto none = orb::secrets::read_secret("openaiApiKey");
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());

    auto wrote = orb::secrets::write_secret("openaiApiKey", " k 1 ");
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    auto back = orb::secrets::read_secret("openaiApiKey");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->value_or("<none>"), " k 1 ");

    // Writing to an existing name replaces its value, and the check mark shows that text outside
    // ASCII survives the trip.
    ASSERT_TRUE(orb::secrets::write_secret("openaiApiKey", "second ✓").ok());
    EXPECT_EQ(orb::secrets::read_secret("openaiApiKey")->value_or(""), "second ✓");
    // Another account of the same service stays apart.
    ASSERT_TRUE(store.write("com.kestrum.orbelin", "notebook-key", "other").ok());
    EXPECT_EQ(orb::secrets::read_secret("openaiApiKey")->value_or(""), "second ✓");
    ASSERT_TRUE(store.remove("com.kestrum.orbelin", "notebook-key").ok());

    ASSERT_TRUE(orb::secrets::write_secret("openaiApiKey", "").ok());
    auto gone = orb::secrets::read_secret("openaiApiKey");
    ASSERT_TRUE(gone.ok()) << gone.error();
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(orb::secrets::delete_secret("openaiApiKey").ok());
}

TEST_F(RealKeyring, LockedKeyringIsAnErrorNotNoEntry) {
    // The entry has to exist before the lock; only then is "no entry" clearly the wrong answer for
    // a locked keyring.
    ASSERT_TRUE(orb::secrets::write_secret("apiKey", "present").ok());

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked. Fewer than one would mean the keyring is still
    // open and the checks below would test nothing.
    ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
    // This frees only the list cells; the collection is still referenced and is released further
    // down.
    g_list_free(objects);

    // The three results are only collected here and judged after the keyring is unlocked again, so
    // a failed assertion cannot leave it locked for the tests that follow.
    auto read = orb::secrets::read_secret("apiKey");
    auto write = orb::secrets::write_secret("apiKey", "v");
    auto remove = orb::secrets::delete_secret("apiKey");

    // Unlock again for whatever runs next in this session, without a prompt: a fresh daemon
    // takes over and unlocks the login keyring with the session's password.
    const char* pw = std::getenv("ORBELIN_KEYRING_PASSWORD");
    std::string cmd = std::string("printf '%s' '") + (pw ? pw : "orbelin-test") +
                      "' | gnome-keyring-daemon --replace --daemonize --unlock --components=secrets >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    g_object_unref(collection);
    g_object_unref(service);

    ASSERT_FALSE(read.ok()) << "a locked keyring answered as if the secret had no entry";
    EXPECT_FALSE(read.error().empty());
    EXPECT_FALSE(write.ok());
    EXPECT_FALSE(remove.ok());
    // A pipeline's status is that of its last command, so this checks that the replacement daemon
    // started.
    EXPECT_EQ(rc, 0);
}
