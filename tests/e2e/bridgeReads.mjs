// Counting the page's file reads at the bridge, for the tests and benchmarks that drive the
// real program (not a test file itself: run.mjs loads only *.e2e.mjs).
import { waitFor } from "./webdriver.mjs";

// Counts every file read the page asks of the host: one entry per path, with its command.
// The handler object is held so that the patched method stays on it.
export const countReads = (s) =>
  s.execute(`
    const handler = window.webkit.messageHandlers.orbelin;
    if (window.__readWrapper && handler.postMessage === window.__readWrapper) return true;
    const original = handler.postMessage.bind(handler);
    window.__reads = [];
    window.__pending = 0;
    window.__calls = 0;
    const wrapper = (message) => {
      const cmd = (message && message.cmd) || "";
      const args = (message && message.args) || {};
      window.__calls += 1;
      if (cmd === "plugin:fs|read_text_files") for (const path of args.paths || []) window.__reads.push([cmd, path]);
      else if (/\\|read_(text_)?file$|^read_local_file$/.test(cmd)) window.__reads.push([cmd, args.path]);
      window.__pending += 1;
      // A benchmark that sets window.__callTrace to a list gets every call with its start and end.
      const trace = Array.isArray(window.__callTrace) ? { cmd, path: args.path || (args.paths || []).length, start: performance.now() } : null;
      if (trace) window.__callTrace.push(trace);
      const done = () => {
        window.__pending -= 1;
        if (trace) trace.end = performance.now();
      };
      const answer = Promise.resolve(original(message));
      answer.then(done, done);
      return answer;
    };
    Object.defineProperty(handler, "postMessage", { value: wrapper, configurable: true });
    window.__readKeep = [window.webkit.messageHandlers, handler];
    window.__readWrapper = wrapper;
    return window.webkit.messageHandlers.orbelin.postMessage === wrapper;`);

// Waits until no bridge call is open and none came for a while, then hands back the reads
// counted since the last call and starts counting afresh.
export async function takeReads(s, { timeout = 30000 } = {}) {
  let last = -1;
  let quiet = 0;
  await waitFor(
    async () => {
      const { calls, pending } = await s.execute("return { calls: window.__calls, pending: window.__pending }");
      quiet = pending === 0 && calls === last ? quiet + 1 : 0;
      last = calls;
      return quiet >= 6;
    },
    { timeout, interval: 250, what: "the page's file calls to settle" },
  );
  return s.execute("const r = window.__reads; window.__reads = []; return r;");
}
