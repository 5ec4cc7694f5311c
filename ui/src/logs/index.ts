// The page's own log: every console call and uncaught script error becomes
// one time-stamped line in memory. After the first failed installation of a
// page's life the log goes to the feedback server.
import { productConfig } from "../config";
import { getMachineId, getSystemInfo } from "../api";
import { getVersion } from "../ipc/app";

export type LogLevel = "log" | "error" | "info" | "warn" | "debug";
export const logLevels: readonly LogLevel[] = ["log", "error", "info", "warn", "debug"];

/** The page log; its first entry carries no time stamp. */
export const logs: string[] = ["installer log"];

let sended = false;

/** Local time as "Y-M-D h:m:s:ms", every number without leading zeros. */
export function formatLogTime(moment: Date = new Date()): string {
  return (
    `${moment.getFullYear()}-${moment.getMonth() + 1}-${moment.getDate()} ` +
    `${moment.getHours()}:${moment.getMinutes()}:${moment.getSeconds()}:${moment.getMilliseconds()}`
  );
}

function isError(value: unknown): value is Error {
  return value instanceof Error || Object.prototype.toString.call(value) === "[object Error]";
}

function constructorName(value: object): string | undefined {
  try {
    const name = (value as { constructor?: { name?: unknown } }).constructor?.name;
    return typeof name === "string" ? name : undefined;
  } catch {
    return undefined;
  }
}

/** Rules for values that are not written as themselves: the text or object that stands for them. */
function substitute(value: unknown): unknown {
  if (typeof value === "bigint") return `${value.toString()}n`;
  if (isError(value)) return `[Error: ${value.message}]`;
  if (value instanceof Map) {
    const out: Record<string, unknown> = {};
    value.forEach((v, k) => {
      out[String(k)] = v;
    });
    return out;
  }
  if (value instanceof Set) return Array.from(value);
  if (value !== null && typeof value === "object" && constructorName(value) === "ArrayBuffer") {
    return { type: "ArrayBuffer", byteLength: (value as ArrayBuffer).byteLength };
  }
  if (typeof value === "function") return `[Function: ${value.name || "λ"}]`;
  return value;
}

/** Compact JSON with every value, at every depth, first passed through `substitute`. */
function toJson(value: unknown): string {
  try {
    return JSON.stringify(value, (_key, raw: unknown) => substitute(raw)) ?? "";
  } catch {
    return JSON.stringify(value, cycleSafeReplacer()) ?? "";
  }
}

/** Like `substitute`, but writes a reference back to an enclosing value as "[Circular]". */
function cycleSafeReplacer(): (this: unknown, key: string, raw: unknown) => unknown {
  const stack: { raw: unknown; written: unknown }[] = [];
  return function (this: unknown, _key: string, raw: unknown) {
    const written = substitute(raw);
    if (written === null || typeof written !== "object") return written;
    while (stack.length > 0 && stack[stack.length - 1]!.written !== this) stack.pop();
    if (stack.some((entry) => entry.raw === raw)) return "[Circular]";
    stack.push({ raw, written });
    return written;
  };
}

/** The text of one logged value. */
export function formatLogValue(value: unknown): string {
  if (typeof value === "bigint" || isError(value) || typeof value === "function") {
    return substitute(value) as string;
  }
  if (value === null || typeof value === "object") {
    try {
      return toJson(value);
    } catch {
      try {
        return String(value);
      } catch {
        return "[object]";
      }
    }
  }
  if (value === undefined) return "";
  return String(value);
}

/** The texts of the values, joined by one blank. */
export function formatLogArgs(...values: unknown[]): string {
  return values.map(formatLogValue).join(" ");
}

function append(level: string, text: string): void {
  logs.push(`[${formatLogTime()}][${level}] ${text}`);
}

/** Replaces a console method by one that prints as before, then hands the text to `sink`. */
export function hookConsoleMethod(level: LogLevel, sink: (text: string) => void): void {
  const previous = console[level];
  console[level] = (...args: unknown[]) => {
    previous.apply(console, args);
    try {
      sink(formatLogArgs(...args));
    } catch {
      // The log never breaks a console call.
    }
  };
}

let captured = false;

/** Starts the page log: the five console levels and uncaught errors. */
export function captureConsole(): void {
  if (!captured) {
    captured = true;
    for (const level of logLevels) hookConsoleMethod(level, (text) => append(level, text));
  }
  window.onerror = (_message, _source, _line, _column, error) => {
    try {
      append("global", formatLogArgs(error));
    } catch {
      // ignored
    }
    return false;
  };
  (console as Console & { logs?: string[] }).logs = logs;
}

/** Uploads the page log after the first failed installation; later failures only print it. */
export async function sendInstallerFailLog(): Promise<void> {
  if (sended) {
    console.log("[SEND_INSTALLER_FAIL_LOG]", logs.join("\n"));
    return;
  }
  sended = true;
  try {
    const report = await getSystemInfo();
    const version = await getVersion();
    const userID = await getMachineId();
    const osVersion = report !== null && typeof report === "object" ? report.os_version : undefined;
    const form = new URLSearchParams();
    form.append("userID", userID);
    form.append("product", productConfig.app_name);
    form.append("event", "installer");
    form.append("content", `installer fail\n${logs[logs.length - 1]}`);
    form.append("file", `${logs.join("\n")}\n${JSON.stringify(report)}`);
    form.append("version", String(version));
    form.append("os", String(window.os ?? ""));
    form.append("os_version", osVersion === undefined || osVersion === null ? "" : String(osVersion));
    form.append("attachment", "[]");
    const address = new URL("feedback/software/", productConfig.feedback_server).toString();
    await fetch(address, { method: "POST", body: form });
  } catch {
    // One attempt per page life; its outcome is not looked at.
  }
}

/** Starts a new page life for the log. For tests only. */
export function resetLogState(): void {
  logs.splice(1);
  sended = false;
}
