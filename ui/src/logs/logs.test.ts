import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { startServer, waitFor, type TestServer } from "../testing/servers";
import { InstallError } from "../installer/errors";

type Logs = typeof import(".");

const REPORT = { host_name: "mac", os_version: "14.2.1", disks: [] };
const ENTRY = /^\[\d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2}:\d{1,3}\]\[(\w+)\] (.*)$/s;

let feedback: TestServer;
let shell: FakeShell;
let m: Logs;
/** What the console itself received, below the capture. */
const printed: Record<string, unknown[][]> = {};

let resetSystemCaches: () => void;

async function loadPage(): Promise<Logs> {
  vi.resetModules();
  vi.stubEnv("VITE_CORLUMO_FEEDBACK_SERVER", feedback.origin);
  const page = await import(".");
  resetSystemCaches = (await import("../api/system")).resetSystemCaches;
  return page;
}

beforeAll(async () => {
  feedback = await startServer((_req, res) => {
    res.statusCode = 500;
    res.end("stored anyway");
  });
  for (const level of ["log", "error", "info", "warn", "debug"] as const) {
    printed[level] = [];
    console[level] = (...args: unknown[]) => {
      printed[level]!.push(args);
    };
  }
  m = await loadPage();
  m.captureConsole();
});

afterAll(async () => {
  vi.unstubAllEnvs();
  await feedback.close();
});

beforeEach(() => {
  m.resetLogState();
  resetSystemCaches();
  feedback.received.length = 0;
  for (const list of Object.values(printed)) list.length = 0;
  window.os = "mac";
  shell?.uninstall();
  shell = new FakeShell().install();
  shell.on("get_system_info", () => REPORT).on("machine_uid", () => "abcd-1234");
});

function lastEntry(): { level: string; text: string } {
  const match = ENTRY.exec(m.logs[m.logs.length - 1]!);
  expect(match).not.toBeNull();
  return { level: match![1]!, text: match![2]! };
}

describe("page log", () => {
  it("starts with its title line and is reachable from the console", () => {
    expect(m.logs).toEqual(["installer log"]);
    expect((console as unknown as { logs: string[] }).logs).toBe(m.logs);
  });

  it("prints first, then appends one entry per call with its level", () => {
    console.warn("proxy test error", new Error("timeout"));
    expect(printed.warn).toHaveLength(1);
    expect(printed.warn![0]![1]).toBeInstanceOf(Error);
    expect(lastEntry()).toEqual({ level: "warn", text: "proxy test error [Error: timeout]" });
    for (const level of ["log", "error", "info", "debug"] as const) {
      console[level]("x");
      expect(lastEntry()).toEqual({ level, text: "x" });
    }
    console.log();
    expect(m.logs.at(-1)).toMatch(/\]\[log\] $/);
    console.log("a", undefined);
    expect(lastEntry().text).toBe("a ");
    expect(m.logs).toHaveLength(8);
  });

  it("writes the time without leading zeros", () => {
    expect(m.formatLogTime(new Date(2026, 2, 5, 9, 5, 3, 42))).toBe("2026-3-5 9:5:3:42");
    expect(m.formatLogTime(new Date(2026, 11, 31, 23, 59, 59, 999))).toBe("2026-12-31 23:59:59:999");
  });

  it("captures uncaught errors as level global, without marking them handled", () => {
    const earlier = vi.fn();
    window.onerror = earlier;
    m.captureConsole();
    expect(window.onerror!("Uncaught Error: bad thing", "corlumo://localhost/a.js", 1, 2, new Error("bad thing"))).toBe(false);
    expect(lastEntry()).toEqual({ level: "global", text: "[Error: bad thing]" });
    window.onerror!("Script error.", "", 0, 0, undefined);
    expect(m.logs.at(-1)).toMatch(/\]\[global\] $/);
    expect(earlier).not.toHaveBeenCalled();
    // Capturing again does not hook the console twice.
    console.info("once");
    expect(m.logs.filter((e) => e.endsWith("] once"))).toHaveLength(1);
  });

  it("never breaks a console call on a value it cannot write as JSON", () => {
    const cyclic: Record<string, unknown> = { name: "c" };
    cyclic.self = cyclic;
    const map = new Map<string, unknown>();
    map.set("me", map);
    expect(() => console.log(cyclic, map)).not.toThrow();
    expect(printed.log).toHaveLength(1);
    expect(lastEntry().text).toBe('{"name":"c","self":"[Circular]"} {"me":"[Circular]"}');
  });
});

describe("formatLogValue", () => {
  const buffer = new ArrayBuffer(8);
  function anonymous() {
    return () => 0;
  }
  it.each<[string, unknown, string]>([
    ["a big integer", 10n, "10n"],
    ["an error", new Error("x"), "[Error: x]"],
    ["an installer error", new InstallError("m", "info"), "[Error: m]"],
    ["a type error", new TypeError("t"), "[Error: t]"],
    ["a map", new Map([["k", 1]]), '{"k":1}'],
    ["a set", new Set([1, 2]), "[1,2]"],
    ["an array buffer", buffer, '{"type":"ArrayBuffer","byteLength":8}'],
    ["a named function", function named() {}, "[Function: named]"],
    ["a function without a name", anonymous(), "[Function: λ]"],
    ["an object with a set inside", { b: new Set([1, 2]) }, '{"b":[1,2]}'],
    ["values nested at depth", [{ e: new Error("in"), n: 5n, f: anonymous(), m: new Map([[1, [buffer]]]) }], '[{"e":"[Error: in]","n":"5n","f":"[Function: λ]","m":{"1":[{"type":"ArrayBuffer","byteLength":8}]}}]'],
    ["members without a value", { a: undefined, b: 1 }, '{"b":1}'],
    ["a date", new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)), '"2026-01-02T03:04:05.006Z"'],
    ["null", null, "null"],
    ["a text", 'say "hi"', 'say "hi"'],
    ["a number", 1.5, "1.5"],
    ["a boolean", false, "false"],
    ["undefined", undefined, ""],
  ])("writes %s", (_name, value, text) => {
    expect(m.formatLogValue(value)).toBe(text);
  });

  it("joins the texts of several values with one blank", () => {
    expect(m.formatLogArgs("a", { b: new Set([1, 2]) })).toBe('a {"b":[1,2]}');
    expect(m.formatLogArgs()).toBe("");
  });
});

describe("failure log", () => {
  it("uploads the form once, fields in order, URL-encoded", async () => {
    console.info("install info", { version: "2.8.5" });
    const failure = new InstallError("No space left on device (os error 28) & +more", "download");
    console.error("installer fail", String(failure));
    const entries = [...m.logs];
    await m.sendInstallerFailLog();
    expect(feedback.received).toHaveLength(1);
    const [req] = feedback.received;
    expect([req!.method, req!.url]).toEqual(["POST", "/feedback/software/"]);
    expect(req!.headers["content-type"]).toBe("application/x-www-form-urlencoded;charset=UTF-8");
    const form = new URLSearchParams(req!.body);
    expect([...form.keys()]).toEqual(["userID", "product", "event", "content", "file", "version", "os", "os_version", "attachment"]);
    expect(Object.fromEntries(form)).toEqual({
      userID: "abcd-1234",
      product: "Corlumo",
      event: "installer",
      content: `installer fail\n${entries.at(-1)}`,
      file: `${entries.join("\n")}\n${JSON.stringify(REPORT)}`,
      version: "0.1.3",
      os: "mac",
      os_version: "14.2.1",
      attachment: "[]",
    });
    expect(form.get("content")!.split("\n")[1]).toMatch(
      /\]\[error\] installer fail InstallError \{step: download, message: No space left on device \(os error 28\) & \+more\}$/,
    );
    expect(req!.body).toContain("event=installer&");
    expect(req!.body).toContain("attachment=%5B%5D");
  });

  it("only prints the log at a later failure, also while the first upload is under way", async () => {
    console.error("installer fail", "first");
    const first = m.sendInstallerFailLog();
    const before = [...m.logs];
    await m.sendInstallerFailLog();
    await first;
    expect(feedback.received).toHaveLength(1);
    expect(printed.log!.at(-1)).toEqual(["[SEND_INSTALLER_FAIL_LOG]", before.join("\n")]);
    expect(lastEntry()).toEqual({ level: "log", text: `[SEND_INSTALLER_FAIL_LOG] ${before.join("\n")}` });
  });

  it("sends nothing, and never again, when the report cannot be had", async () => {
    shell.on("get_system_info", () => {
      throw "JSON error: path contains invalid UTF-8 characters";
    });
    await expect(m.sendInstallerFailLog()).resolves.toBeUndefined();
    shell.on("get_system_info", () => REPORT);
    await m.sendInstallerFailLog();
    expect(feedback.received).toHaveLength(0);
    expect(printed.log!.at(-1)![0]).toBe("[SEND_INSTALLER_FAIL_LOG]");
  });

  it("uploads again after a reload, with the fallback identifier and no OS version when unknown", async () => {
    await m.sendInstallerFailLog();
    await waitFor(() => feedback.received.length === 1);
    const reloaded = await loadPage();
    shell.on("machine_uid", () => {
      throw "ioreg failed";
    });
    shell.on("get_system_info", () => ({ host_name: "x" }));
    await reloaded.sendInstallerFailLog();
    expect(feedback.received).toHaveLength(2);
    const form = new URLSearchParams(feedback.received[1]!.body);
    expect([form.get("userID"), form.get("os_version"), form.get("content")]).toEqual([
      "0000-0000-0000-0000",
      "",
      "installer fail\ninstaller log",
    ]);
  });

  it("resolves when the server cannot be reached", async () => {
    vi.stubEnv("VITE_CORLUMO_FEEDBACK_SERVER", "http://127.0.0.1:9");
    vi.resetModules();
    const unreachable: Logs = await import(".");
    await expect(unreachable.sendInstallerFailLog()).resolves.toBeUndefined();
  });
});
