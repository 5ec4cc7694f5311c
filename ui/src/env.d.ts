/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Feedback server: scheme and host, no path. */
  readonly VITE_CORLUMO_FEEDBACK_SERVER?: string;
  /** Analytics Parse endpoint (path "/parse"). */
  readonly VITE_CORLUMO_PARSE_SERVER?: string;
  /** Second Parse endpoint, used after the first one failed. */
  readonly VITE_CORLUMO_FALLBACK_PARSE_SERVER?: string;
  /** Analytics application id (40 letters and digits). */
  readonly VITE_CORLUMO_ANALYTICS_APP_ID?: string;
  /** Download servers, comma-separated, tried in order. */
  readonly VITE_CORLUMO_UPDATE_SERVERS?: string;
  /** The maker's web site. */
  readonly VITE_CORLUMO_OFFICIAL_WEBSITE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}

interface CorlumoMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

interface Window {
  /** Set by the shell's start-up script: always "mac". */
  os?: string;
  /** Set by the shell's start-up script: answers its second argument. */
  byOs?: <T>(win: T, mac: T) => T;
  webkit?: { messageHandlers?: { corlumo?: CorlumoMessageHandler } };
  __corlumoIpc?: { deliver(batch: unknown): void };
  /** The usage-event sender, published at start-up. */
  sendParse?: (event: string, extra?: Record<string, unknown>) => Promise<void>;
}
