// The transport between the page and the native side.
//
// Page -> native: the page posts {"cmd": <name>, "args": <object>} to the script-message
// handler "orbelin" (window.webkit.messageHandlers.orbelin.postMessage, which returns a
// promise). The transport answers with {"ok": true, "value": <json>} or
// {"ok": false, "error": <string>}. Calls that do not come from app://localhost in the
// main frame of the window "main" are refused before any handler sees them.
//
// Native -> page: events. The transport evaluates
//   window.__orbelinEvent && window.__orbelinEvent({"event": <name>, "payload": <json>})
// in the page; web/host installs that function and fans events out to its listeners.
//
// Window close: the shell sends "window://close-requested" and waits (at most about a
// second) until the page posts {"cmd": "__orbelin_close_ready"} after its close listeners
// have finished, and until no ExitBlocker (see app.hpp) is held, then exits.
// Window events the shell sends: "window://resized" {width, height},
// "window://close-requested" {}, "window://drag-enter" / "window://drag-over"
// {paths, position: {x, y}}, "window://drag-drop" {paths, position}, "window://drag-leave" {}.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace orb::platform {

struct BridgeCall {
    std::string cmd;
    nlohmann::json args;  // an object, or null when the page sent none
};

// Answers one call. May be invoked from any thread, exactly once; the transport carries the
// answer back to the event-loop thread before it reaches the page.
// ordered_json: a record's keys reach the page in the order of its fields.
using BridgeReply = std::function<void(bool ok, nlohmann::ordered_json value)>;
using BridgeHandler = std::function<void(BridgeCall call, BridgeReply reply)>;

// The script that hands one event to the page (see above).
std::string event_script(const std::string& event, const nlohmann::json& payload);

// Sends an event to every listener of the page. Safe from any thread.
void emit_event(const std::string& event, const nlohmann::json& payload);

}  // namespace orb::platform
