// Usage events: one Parse object per event, saved through the Parse REST API
// on the analytics server. After a failure the reporter moves to the second
// server for the rest of the page's life; a failure there is posted to the
// feedback server.
import Parse from "parse";
import { analyticsAppId, fallbackParseServer, productConfig } from "../config";
import { fetchWithProxyFallback, getMachineId, getSystemInfo } from "../api";
import { getVersion } from "../ipc/app";
import { platformInstaller } from "../installer";
import { currentLanguage } from "./language";

export { setLanguageSource, currentLanguage } from "./language";

export const DETAIL_LIMIT = 900;

type EventClass = new () => Parse.Object;

let AnalyticsEvent: EventClass | undefined;
/** The standard and detail fields of each record built here, in the order set. */
const recordFields = new WeakMap<Parse.Object, Record<string, string>>();

/** Sets up the Parse client: application id alone, first analytics server. */
export function initAnalytics(): void {
  if (AnalyticsEvent) return;
  Parse.initialize(analyticsAppId);
  Parse.serverURL = productConfig.parse_server;
  AnalyticsEvent = Parse.Object.extend(productConfig.parse_event_name) as unknown as EventClass;
}

/** The Parse client's current server. */
export function currentParseServer(): string {
  return Parse.serverURL;
}

function manifestVersion(): string {
  const info = platformInstaller.info;
  if (info === null || typeof info !== "object" || info.version === undefined || info.version === null) return "";
  return String(info.version);
}

function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return String(value);
  } catch {
    try {
      return JSON.stringify(value) ?? "";
    } catch {
      return "";
    }
  }
}

function osVersionOf(report: unknown): string | null {
  const v = report !== null && typeof report === "object" ? (report as { os_version?: unknown }).os_version : undefined;
  return v === undefined || v === null ? null : textOf(v);
}

/** A new, unsaved record for the event. */
export async function buildEvent(event: string, extra: Record<string, unknown> = {}): Promise<Parse.Object> {
  initAnalytics();
  const record = new AnalyticsEvent!();
  const report = await getSystemInfo();
  const installerVersion = await getVersion();
  const userID = await getMachineId();
  const fields: Record<string, string> = {
    event,
    name: productConfig.app_name,
    os: textOf(window.os ?? ""),
    osVersion: osVersionOf(report) ?? "",
    version: manifestVersion(),
    installerVersion: textOf(installerVersion),
    userID,
    language: currentLanguage(),
    device: JSON.stringify(report) ?? "",
    eventTime: new Date().toISOString(),
  };
  for (const [key, value] of Object.entries(extra ?? {})) {
    if (!value) continue;
    const text = textOf(value);
    fields[key] = text.length > DETAIL_LIMIT ? text.slice(0, DETAIL_LIMIT) : text;
  }
  for (const [key, value] of Object.entries(fields)) record.set(key, value);
  recordFields.set(record, fields);
  return record;
}

/** Posts the report of a record that could not be saved to the feedback server. */
export async function reportEventError(record: Parse.Object, error: string): Promise<void> {
  const report = await getSystemInfo();
  const installerVersion = await getVersion();
  const fields = recordFields.get(record) ?? (record.attributes as Record<string, string>);
  const body = {
    data: JSON.stringify(fields),
    error,
    userID: fields.userID,
    os: window.os,
    os_version: osVersionOf(report),
    product: productConfig.app_name,
    version: manifestVersion(),
    installerVersion,
    event: fields.event ?? "",
  };
  await fetchWithProxyFallback(`${productConfig.feedback_server}/parse/error/`, {
    method: "POST",
    body: JSON.stringify(body),
  });
}

/** Sends one usage event; never fails and is never waited for by its senders. */
export async function sendParse(event: string, extra: Record<string, unknown> = {}): Promise<void> {
  let record: Parse.Object | undefined;
  try {
    initAnalytics();
    record = await buildEvent(event, extra);
    await record.save();
  } catch (e) {
    if (Parse.serverURL !== fallbackParseServer) {
      Parse.serverURL = fallbackParseServer;
      return sendParse(event, extra);
    }
    if (record) void reportEventError(record, textOf(e)).catch(() => {});
  }
}
