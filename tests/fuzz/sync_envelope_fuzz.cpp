// Fuzzes open_envelope: raw inputs (first byte even) and authentic envelopes around an
// arbitrary padded plaintext (first byte odd), so the checks after authentication are reached.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sync/crypto.hpp"
#include "sync/envelope.hpp"

using namespace orb::sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SyncKeys keys = [] {
        Key nk;
        for (size_t i = 0; i < 32; ++i) nk.bytes[i] = static_cast<uint8_t>(i);
        return derive_sync_keys(nk);
    }();
    static const std::string id = path_id(keys.path_key, "Journal/a.md");
    if (size == 0) return 0;
    std::span<const uint8_t> input(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        (void)open_envelope(keys.content_key, id, input);
        return 0;
    }
    const std::array<uint8_t, kXNonceBytes> nonce{};
    const uint8_t kind = data[0];
    Bytes env(kEnvelopeMagic.begin(), kEnvelopeMagic.end());
    env.push_back(kind);
    env.insert(env.end(), nonce.begin(), nonce.end());
    const Bytes boxed = xchacha_seal(keys.content_key, nonce, envelope_aad(id, kind), input, "seal");
    env.insert(env.end(), boxed.begin(), boxed.end());
    auto opened = open_envelope(keys.content_key, id, env);
    if (opened.ok() && sha256_hex(opened->content) != opened->header.sha256) std::abort();
    return 0;
}
