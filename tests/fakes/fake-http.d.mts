export interface RecordedRequest {
  method: string;
  /** Path without the query. */
  path: string;
  /** The query with its "?", or "". */
  query: string;
  /** Header names in lower case. */
  headers: Record<string, string | string[] | undefined>;
  /** Names and values in the order they arrived. */
  rawHeaders: string[];
  body: string;
  /** The body parsed as JSON, when it is JSON. */
  json: any;
}

export interface SseSpec {
  payloads?: unknown[];
  messages?: import("./wire.mjs").MessagesSpec;
  chat?: import("./wire.mjs").ChatSpec;
  raw?: string;
  eventNames?: boolean;
  done?: boolean;
  crlf?: boolean;
  splitAt?: number[];
  chunkSize?: number;
  chunkDelayMs?: number;
}

export interface ScriptedResponse {
  status?: number;
  headers?: Record<string, string>;
  json?: unknown;
  body?: string;
  bodyBase64?: string;
  repeat?: { text?: string; count?: number };
  sse?: SseSpec;
  redirect?: string;
  splitAt?: number[];
  chunkSize?: number;
  chunkDelayMs?: number;
  delayMs?: number;
  hang?: boolean;
  reset?: boolean;
  hangAfterHeaders?: boolean;
  abortAfterBody?: boolean;
  resetAfterBody?: boolean;
  hangAfterBody?: boolean;
}

export type ResponseSource = ScriptedResponse | ((request: RecordedRequest) => ScriptedResponse | Promise<ScriptedResponse>);

export interface Route {
  method?: string;
  /** Exact path, or "*" for any. */
  path?: string;
  response?: ResponseSource;
  /** Answered in order; the last one repeats. */
  responses?: ResponseSource[];
}

export interface FakeServer {
  port: number;
  url: string;
  requests: RecordedRequest[];
  script(routes: Route[]): void;
  addRoute(route: Route): void;
  reset(): void;
  close(): Promise<void>;
}

export function startFakeServer(options?: { port?: number; routes?: Route[] }): Promise<FakeServer>;
