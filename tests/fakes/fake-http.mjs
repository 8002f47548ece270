// A scriptable HTTP server on 127.0.0.1 for tests: it answers from a script of routes and
// records every request. The same server runs in-process (startFakeServer) or as its own
// process (serve.mjs and the named entries); see README.md for the script format.
import http from "node:http";
import { chatPayloads, messagesPayloads, sseText } from "./wire.mjs";

const controlPrefix = "/__fake/";

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function normalizeRoutes(routes) {
  return (routes ?? []).map((route) => ({
    method: route.method ? String(route.method).toUpperCase() : undefined,
    path: route.path ?? "*",
    responses: route.responses ?? (route.response !== undefined ? [route.response] : [{ status: 200, body: "" }]),
    hits: 0,
  }));
}

function bodyOf(response) {
  if (response.sse) {
    const sse = response.sse;
    if (typeof sse.raw === "string") return Buffer.from(sse.raw, "utf8");
    let payloads = sse.payloads ?? [];
    let eventNames = sse.eventNames ?? false;
    let done = sse.done ?? false;
    if (sse.messages) {
      payloads = messagesPayloads(sse.messages);
      eventNames = sse.eventNames ?? true;
    } else if (sse.chat) {
      payloads = chatPayloads(sse.chat);
      done = sse.done ?? true;
    }
    return Buffer.from(sseText(payloads, { eventNames, done, crlf: sse.crlf ?? false }), "utf8");
  }
  if (response.json !== undefined) return Buffer.from(JSON.stringify(response.json), "utf8");
  if (response.repeat) return Buffer.from(String(response.repeat.text ?? "a").repeat(response.repeat.count ?? 1), "utf8");
  if (typeof response.bodyBase64 === "string") return Buffer.from(response.bodyBase64, "base64");
  return Buffer.from(response.body ?? "", "utf8");
}

function defaultContentType(response) {
  if (response.sse) return "text/event-stream; charset=utf-8";
  if (response.json !== undefined) return "application/json";
  return "text/plain; charset=utf-8";
}

/** Ends the connection with a TCP reset, as a crashed or killed server's does. */
function resetConnection(socket) {
  if (typeof socket.resetAndDestroy === "function") socket.resetAndDestroy();
  else socket.destroy();
}

/** Splits a body at the given byte offsets, or into pieces of `chunkSize` bytes. */
function chunksOf(body, response) {
  const options = response.sse ?? {};
  const splitAt = response.splitAt ?? options.splitAt;
  const chunkSize = response.chunkSize ?? options.chunkSize;
  const cuts = new Set();
  if (Array.isArray(splitAt)) for (const at of splitAt) if (at > 0 && at < body.length) cuts.add(at);
  if (chunkSize > 0) for (let at = chunkSize; at < body.length; at += chunkSize) cuts.add(at);
  const sorted = [...cuts].sort((a, b) => a - b);
  const chunks = [];
  let start = 0;
  for (const at of sorted) {
    chunks.push(body.subarray(start, at));
    start = at;
  }
  chunks.push(body.subarray(start));
  return chunks.filter((c) => c.length > 0);
}

async function answer(req, res, response, record, openSockets) {
  if (typeof response === "function") response = await response(record);
  if (response.delayMs) await sleep(response.delayMs);
  if (response.reset) {
    resetConnection(req.socket);
    return;
  }
  if (response.hang) {
    openSockets.add(req.socket);
    return; // never answered; the server's close ends it
  }
  const status = response.status ?? (response.redirect ? 302 : 200);
  const headers = { "Content-Type": defaultContentType(response), ...(response.headers ?? {}) };
  if (response.redirect) headers.Location = response.redirect;
  const body = response.redirect && response.body === undefined ? Buffer.alloc(0) : bodyOf(response);
  const chunks = chunksOf(body, response);
  const delay = response.chunkDelayMs ?? response.sse?.chunkDelayMs ?? (chunks.length > 1 ? 5 : 0);
  res.socket?.setNoDelay(true);
  res.writeHead(status, headers);
  if (response.hangAfterHeaders) {
    res.flushHeaders();
    openSockets.add(req.socket);
    return;
  }
  for (let i = 0; i < chunks.length; i++) {
    if (i > 0 && delay > 0) await sleep(delay);
    if (res.destroyed) return;
    await new Promise((resolve) => res.write(chunks[i], resolve));
  }
  if (response.abortAfterBody) {
    req.socket.destroy();
    return;
  }
  if (response.resetAfterBody) {
    // A reset throws away what the peer has not read yet: give it the body first.
    await sleep(100);
    resetConnection(req.socket);
    return;
  }
  if (response.hangAfterBody) {
    openSockets.add(req.socket);
    return;
  }
  res.end();
}

/**
 * Starts a fake server.
 * options: { port?: number (0 = any free port), routes?: Route[], name?: string }
 * Returns { url, port, requests, script(routes), addRoute(route), reset(), close() }.
 */
export async function startFakeServer(options = {}) {
  let routes = normalizeRoutes(options.routes);
  const initialRoutes = options.routes ?? [];
  const requests = [];
  const openSockets = new Set();

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", async () => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      const body = Buffer.concat(chunks).toString("utf8");

      if (url.pathname.startsWith(controlPrefix)) {
        control(url.pathname.slice(controlPrefix.length), body, res);
        return;
      }

      let json;
      try {
        json = body === "" ? undefined : JSON.parse(body);
      } catch {
        json = undefined;
      }
      const record = {
        method: req.method ?? "GET",
        path: url.pathname,
        query: url.search,
        headers: { ...req.headers },
        rawHeaders: [...req.rawHeaders],
        body,
        json,
      };
      requests.push(record);

      const route = routes.find(
        (r) => (r.method === undefined || r.method === record.method) && (r.path === "*" || r.path === record.path),
      );
      if (!route) {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: `no scripted response for ${record.method} ${record.path}` } }));
        return;
      }
      const response = route.responses[Math.min(route.hits, route.responses.length - 1)];
      route.hits++;
      try {
        await answer(req, res, response, record, openSockets);
      } catch (error) {
        if (!res.headersSent) res.writeHead(500, { "Content-Type": "text/plain" });
        res.end(String(error));
      }
    });
  });

  function control(command, body, res) {
    const reply = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    try {
      if (command === "requests") return reply(200, requests);
      if (command === "script") {
        const script = body === "" ? {} : JSON.parse(body);
        api.script(script.routes ?? []);
        return reply(200, { ok: true });
      }
      if (command === "reset") {
        api.reset();
        return reply(200, { ok: true });
      }
      if (command === "clear-requests") {
        requests.length = 0;
        return reply(200, { ok: true });
      }
      return reply(404, { error: `unknown control command ${command}` });
    } catch (error) {
      return reply(400, { error: String(error) });
    }
  }

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, "127.0.0.1", () => resolve());
  });
  const port = server.address().port;

  const api = {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    /** Replaces the routes (and their response queues). */
    script(nextRoutes) {
      routes = normalizeRoutes(nextRoutes);
    },
    /** Adds a route in front of the others. */
    addRoute(route) {
      routes.unshift(...normalizeRoutes([route]));
    },
    /** Back to the routes the server started with, and no recorded requests. */
    reset() {
      routes = normalizeRoutes(initialRoutes);
      requests.length = 0;
    },
    async close() {
      for (const socket of openSockets) socket.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
  return api;
}
