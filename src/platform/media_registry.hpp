// The web view's media framework (GStreamer) set up ahead of the page's first sound.
//
// The first sound a page plays (the completion chime) makes the web view open its sound
// output, which starts GStreamer in the page's process. In an account whose cache holds no
// plugin registry yet (a new user's; or after the installed plugins changed), GStreamer then
// scans every installed plugin before it answers, and the page's main thread waits for it:
// a second and more on a desktop with many plugins. Started in this process, in the
// background, right after the window is made, the scan has written the registry
// ($XDG_CACHE_HOME/gstreamer-1.0, shared by every GStreamer program of the user) long before
// the page asks for sound, and the page only loads it.
#pragma once

namespace orb::platform {

// Brings GStreamer's plugin registry up to date on a background thread of low priority and
// returns at once. Does nothing where the web view's library came without GStreamer.
void prepare_media_registry_in_background();

// The same on the calling thread: true when GStreamer was found and started. Only the
// GStreamer library the web view has loaded already is used; none is loaded for it.
bool prepare_media_registry();

}  // namespace orb::platform
