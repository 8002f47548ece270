// Test fakes for the sync panel and the device list: the desktop commands (answered by a
// table of handlers, a handler may throw a command's error text) and the cloud account
// service's device routes over fetch.
import { vi } from "vitest";
import { setAccountServices } from "./services";
import type { AccountDevice } from "./cloudAccount";
import { setServiceEndpoints } from "../services/endpoints";

/** The address the fake cloud service answers at. */
export const fakeCloudBase = "https://cloud.test";

export type Call = { cmd: string; args?: Record<string, unknown> };
export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export function fakeCommands(handlers: Record<string, Handler>) {
  const calls: Call[] = [];
  const updates: Record<string, unknown>[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const handler = handlers[cmd];
    if (!handler) throw `no fake for ${cmd}`;
    return handler(args);
  });
  setAccountServices({
    invoke: invoke as never,
    inDesktopShell: () => true,
    updateSettings: (patch) => void updates.push(patch as Record<string, unknown>),
  });
  const named = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  return { handlers, calls, updates, named };
}

export type Request = { method: string; path: string; body: unknown; auth: string | null };

export interface FakeAccount {
  devices: AccountDevice[];
  thisDeviceId: number | null;
  /** Status and body for the next answers of a route, keyed "METHOD /path". */
  failures: Record<string, { status: number; body?: unknown }>;
  requests: Request[];
}

export function fakeAccount(devices: AccountDevice[] = [], thisDeviceId: number | null = null): FakeAccount {
  const account: FakeAccount = { devices, thisDeviceId, failures: {}, requests: [] };
  setServiceEndpoints({ cloudApiBase: fakeCloudBase });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: string, init: RequestInit = {}) => {
      const url = new URL(input);
      const method = init.method ?? "GET";
      const headers = (init.headers ?? {}) as Record<string, string>;
      const body = typeof init.body === "string" ? JSON.parse(init.body) : null;
      account.requests.push({ method, path: url.pathname, body, auth: headers.Authorization ?? null });
      const failure = account.failures[`${method} ${url.pathname}`];
      if (failure) return new Response(JSON.stringify(failure.body ?? {}), { status: failure.status });
      if (method === "GET" && url.pathname === "/devices") {
        return Response.json({ this_device_id: account.thisDeviceId, devices: account.devices });
      }
      const rename = /^\/devices\/(\d+)$/.exec(url.pathname);
      if (method === "PATCH" && rename) return Response.json({ device: (body as { name: string }).name });
      if (method === "POST" && /^\/devices\/\d+\/revoke$/.test(url.pathname)) return Response.json({ ok: true });
      return new Response("{}", { status: 404 });
    }),
  );
  return account;
}

export const deviceLists = (account: FakeAccount) => account.requests.filter((r) => r.method === "GET" && r.path === "/devices").length;

/** A promise with its settle functions, for answers that arrive when a test says so. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
