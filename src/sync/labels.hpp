// The fixed ASCII labels of the sync protocol. Every device uses the same bytes, so these can
// never change once a notebook has been synced: they key the HKDF expansions and bind the
// associated data of every sealed box.
#pragma once

#include <string_view>

namespace orb::sync {

// HKDF info of content_key (seals envelopes).
inline constexpr std::string_view content_label = "orbelin-sync-content-v1";
// HKDF info of path_key (keys the path identifiers).
inline constexpr std::string_view path_label = "orbelin-sync-path-key-v1";
// HKDF info of the recovery-escrow key.
inline constexpr std::string_view escrow_key_label = "orbelin-recovery-key-v01";
// Associated data of every recovery escrow.
inline constexpr std::string_view escrow_label = "orbelin-recovery-escrow-aead-v1";
// Associated data of an enrollment message carrying an EnrollRequest.
inline constexpr std::string_view enroll_request_label = "enroll-req-v1";
// Associated data of an enrollment message carrying an EnrollGrant.
inline constexpr std::string_view enroll_grant_label = "enroll-grant-v1";
// First part of the associated data of every envelope.
inline constexpr std::string_view envelope_label = "orbelin-seal-v1";

static_assert(content_label.size() == 23);
static_assert(path_label.size() == 24);
static_assert(escrow_key_label.size() == 24);
static_assert(escrow_label.size() == 31);
static_assert(enroll_request_label.size() == 13);
static_assert(enroll_grant_label.size() == 15);
static_assert(envelope_label.size() == 15);

}  // namespace orb::sync
