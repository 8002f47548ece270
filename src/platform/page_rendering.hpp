// How the web view draws its pages, chosen once before anything else starts.
//
// The web view paints with the GPU through GL. On a machine without a GPU (a virtual machine,
// a remote desktop, a session told to use software GL), GL itself is emulated on the CPU, and
// the web view's GPU painting threads then hold up the first frames of a page for a second and
// more, while clicks and keys wait. The web view's own CPU painting is much cheaper there. So
// is leaving out its GPU compositing: on emulated GL, compositing the page's first frames (its
// shaders compiled on the CPU) held the page's frames up for another second.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orb::platform {

// What the choice looks at: an environment variable by name (null when unset) and whether
// the folder of GPU render nodes holds one.
struct RenderingProbe {
    std::function<const char*(const char*)> env;
    std::function<bool()> has_render_node;
};

// True when the pages should be painted on the CPU: GL is a software one, because the session
// asks for it (LIBGL_ALWAYS_SOFTWARE) or because no GPU render node exists. A choice the
// user made (WEBKIT_SKIA_ENABLE_CPU_RENDERING set, to anything) is never overridden.
bool pages_painted_on_cpu(const RenderingProbe& probe);

// Makes the choice for this process and the web processes it starts. Call before any thread
// starts: it may set an environment variable.
void choose_page_rendering();

// After choose_page_rendering: whether web views should composite their pages on the GPU
// (false where the pages are painted on the CPU by that choice).
bool pages_composited();

// The painting choice is for the web view's processes alone. When choose_page_rendering set
// the variable itself, its name (else null): every other program the program starts (gh, the
// browser a link opens, the program itself again after an update) is started without it, so
// that a relaunch makes the choice afresh and never takes it for the user's.
const char* own_painting_variable();

// Opens `uri` with the system's handler for it (a browser, a mail program), started without
// the painting variable when it is ours. False, with the system's reason in `error` when it
// gives one, when nothing could be started.
bool launch_default_for_uri(const std::string& uri, std::string* error = nullptr);

// This process's environment as the programs it starts get it: without the painting variable
// when it is ours, the rest as it is. `get()` is an `envp` for the exec and spawn calls.
class ChildEnvironment {
public:
    ChildEnvironment();
    char** get() { return pointers_.data(); }
    const std::vector<std::string>& entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace orb::platform
