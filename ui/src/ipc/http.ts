import { invoke } from "./core";

/** A proxy setting that replaces the system's proxy settings for one request. */
export interface ProxyConfig {
  all: { url: string; noProxy?: string };
}

export type HeadersInit = Record<string, string> | Map<string, string> | [string, string][] | Headers;

export interface FetchOptions {
  method?: string;
  headers?: HeadersInit;
  body?: string;
  proxy?: ProxyConfig;
}

function headerPairs(headers: HeadersInit | undefined): [string, string][] {
  if (!headers) return [];
  if (Array.isArray(headers)) return headers.map(([k, v]) => [String(k), String(v)]);
  if (headers instanceof Map || (typeof Headers !== "undefined" && headers instanceof Headers)) {
    const out: [string, string][] = [];
    (headers as Map<string, string>).forEach((v, k) => out.push([String(k), String(v)]));
    return out;
  }
  return Object.entries(headers).map(([k, v]) => [k, String(v)]);
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The answer of the shell's HTTP request, read like a fetch response. */
export class HttpResponse {
  readonly ok: boolean;
  readonly headers: Headers;

  constructor(
    readonly status: number,
    readonly statusText: string,
    readonly url: string,
    headers: [string, string][],
    private readonly bytes: Uint8Array,
  ) {
    this.ok = status >= 200 && status <= 299;
    this.headers = new Headers();
    for (const [k, v] of headers) {
      try {
        this.headers.append(k, v);
      } catch {
        // A header that the web platform cannot hold is left out.
      }
    }
  }

  async text(): Promise<string> {
    return new TextDecoder().decode(this.bytes);
  }

  async json(): Promise<unknown> {
    return JSON.parse(await this.text());
  }

  async arrayBuffer(): Promise<ArrayBuffer> {
    return this.bytes.slice().buffer;
  }
}

interface SendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

/**
 * An HTTP request carried out by the back end's HTTP client. Without `proxy`
 * it follows the system's proxy settings. A request that fails before any
 * response rejects with the client's error text.
 */
export async function fetch(url: string | URL, options: FetchOptions = {}): Promise<HttpResponse> {
  const headers = headerPairs(options.headers);
  const body = options.body ?? null;
  if (body !== null && !headers.some(([k]) => k.toLowerCase() === "content-type")) {
    // What the web platform sends for a text body.
    headers.push(["Content-Type", "text/plain;charset=UTF-8"]);
  }
  const clientConfig = {
    method: (options.method ?? "GET").toUpperCase(),
    url: String(url),
    headers,
    data: body,
    proxy: options.proxy ?? null,
  };
  const rid = await invoke<number>("plugin:http|fetch", { clientConfig });
  const answer = await invoke<SendAnswer>("plugin:http|fetch_send", { rid });
  const read = await invoke<{ base64?: string }>("plugin:http|fetch_read_body", { rid: answer.rid ?? rid });
  return new HttpResponse(
    answer.status,
    answer.statusText ?? "",
    answer.url ?? String(url),
    Array.isArray(answer.headers) ? answer.headers : [],
    decodeBase64(read?.base64 ?? ""),
  );
}
