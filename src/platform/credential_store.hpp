// Generic secrets kept by the desktop's credential store, addressed by
// (service, account). The production backend is the Secret Service (libsecret);
// tests use the in-memory backend. There is never a plain-file fallback.
//
// A locked or unreachable store is an error carrying the store's own text; it is
// never reported as "no entry".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace orb::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // nullopt: no entry. Error: the store could not be asked.
    virtual Result<std::optional<std::string>> read(const std::string& service, const std::string& account) = 0;
    virtual Status write(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Deleting an absent entry succeeds.
    virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// Thread-safe store that lives only in memory. `set_failure` makes every call fail
// with the given text until cleared, which stands in for a locked keyring.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mu_);
        if (failure_) return err(*failure_);
        auto it = items_.find({service, account});
        if (it == items_.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    Status write(const std::string& service, const std::string& account, const std::string& secret) override {
        std::lock_guard lock(mu_);
        if (failure_) return err(*failure_);
        items_[{service, account}] = secret;
        return {};
    }
    Status remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mu_);
        if (failure_) return err(*failure_);
        items_.erase({service, account});
        return {};
    }
    void set_failure(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        failure_ = std::move(text);
    }
    size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::optional<std::string> failure_;
};

// The process-wide store: the Secret Service unless a test installed another one.
// ORBELIN_CREDENTIAL_STORE=memory selects a process-local in-memory store (test aid).
CredentialStore& credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace orb::platform
