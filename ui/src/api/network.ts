// The page's requests to the network and the archive download, each with
// its one retry that leaves the system proxy aside.
import { Channel, invoke } from "../ipc/core";
import { fetch, type FetchOptions, type HttpResponse } from "../ipc/http";
import { productConfig } from "../config";
import { errorMessage } from "./errors";

/** Stand-in proxy for the retry; never contacted for the request's own host. */
export const LOOPBACK_PLACEHOLDER_PROXY = "http://127.0.0.1:8080";

const SEND_FAILURE = "sending request for url";

/** The download command's progress message. */
export interface DownloadProgress {
  progress: number;
  progressTotal: number;
  total: number;
  transferSpeed: number;
}

/**
 * The shell's HTTP request; a request that could not be sent through the
 * system proxy is sent once more directly to its host.
 */
export async function fetchWithProxyFallback(url: string, options: FetchOptions = {}): Promise<HttpResponse> {
  try {
    return await fetch(url, options);
  } catch (e) {
    if (options.proxy || !errorMessage(e).includes(SEND_FAILURE)) throw e;
    const host = url.split("/")[2] ?? "";
    return await fetch(url, {
      ...options,
      proxy: { all: { url: LOOPBACK_PLACEHOLDER_PROXY, noProxy: host } },
    });
  }
}

export interface DownloadOptions {
  progressHandler?: (progress: DownloadProgress) => void;
  headers?: Map<string, string> | Record<string, string>;
  body?: string;
  noProxy?: boolean;
}

function randomId(): number {
  const a = new Uint32Array(1);
  crypto.getRandomValues(a);
  return a[0]!;
}

/** Downloads `url` into `filePath` through the back end. */
export async function downloadFile(url: string, filePath: string, options: DownloadOptions = {}): Promise<void> {
  const channel = new Channel<DownloadProgress>((message) => options.progressHandler?.(message));
  const headers = options.headers instanceof Map ? Object.fromEntries(options.headers) : (options.headers ?? {});
  try {
    await invoke("download", {
      id: randomId(),
      url,
      filePath,
      onProgress: channel,
      headers,
      body: options.body,
      noProxy: options.noProxy,
    });
  } catch (e) {
    channel.close();
    if (options.noProxy == null && errorMessage(e).includes(SEND_FAILURE)) {
      return downloadFile(url, filePath, { ...options, noProxy: true });
    }
    throw e;
  } finally {
    channel.close();
  }
}

/** The system proxy's address, null when none is set, undefined when the query failed. */
export async function getSystemProxy(): Promise<string | null | undefined> {
  try {
    return await invoke<string | null>("get_system_proxy");
  } catch (e) {
    console.warn("get_system_proxy", e);
    return undefined;
  }
}

/** Start-up check of the system proxy; its outcome only goes to the log. */
export async function probeProxy(): Promise<void> {
  const proxy = await getSystemProxy();
  console.log("system proxy", proxy);
  if (!proxy) return;
  const url = `${productConfig.update_servers[0]}/latest-mac.yml`;
  try {
    const response = await fetchWithProxyFallback(url, {
      method: "HEAD",
      headers: { "User-Agent": navigator.userAgent },
      proxy: { all: { url: proxy } },
    });
    console.log("proxy test end, url", url, "response code", response.status);
  } catch (e) {
    console.warn("proxy test error", e);
  }
}
