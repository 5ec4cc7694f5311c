import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { closedPort, json, startServer, waitFor, type Received, type TestServer } from "../testing/servers";

type Analytics = typeof import(".");

const APP_ID = "T3stApp1d0000000000000000000000000000040";
const REPORT = { host_name: "mac", os_version: "14.2.1", disks: [{ mount_point: "/", available_space: 1 }], kernel_version: "23" };
const STANDARD = ["event", "name", "os", "osVersion", "version", "installerVersion", "userID", "language", "device", "eventTime"];

let parse1: TestServer;
let parse2: TestServer;
let feedback: TestServer;
let shell: FakeShell;
let analytics: Analytics;
let installer: typeof import("../installer");

/** A Parse REST create answer, or a Parse error for `fail`. */
function parseServer(fail: () => boolean) {
  return (req: Received, res: import("node:http").ServerResponse) => {
    if (fail()) return json(res, 400, { code: 141, error: "rejected by test" });
    json(res, 201, { objectId: `o${Math.random().toString(36).slice(2, 8)}`, createdAt: new Date().toISOString() });
  };
}

let fail1 = false;
let fail2 = false;

function saves(server: TestServer) {
  return server.received.filter((r) => r.method === "POST" && r.url.includes("/classes/"));
}

function fields(r: Received): Record<string, unknown> {
  return JSON.parse(r.body);
}

beforeAll(async () => {
  parse1 = await startServer(parseServer(() => fail1));
  parse2 = await startServer(parseServer(() => fail2));
  feedback = await startServer((_req, res) => json(res, 200, { ok: true }));
});

afterAll(async () => {
  await Promise.all([parse1.close(), parse2.close(), feedback.close()]);
});

async function loadPage(parseServerUrl = `${parse1.origin}/parse`) {
  vi.resetModules();
  vi.stubEnv("VITE_CORLUMO_PARSE_SERVER", parseServerUrl);
  vi.stubEnv("VITE_CORLUMO_FALLBACK_PARSE_SERVER", `${parse2.origin}/parse`);
  vi.stubEnv("VITE_CORLUMO_FEEDBACK_SERVER", feedback.origin);
  vi.stubEnv("VITE_CORLUMO_ANALYTICS_APP_ID", APP_ID);
  analytics = await import(".");
  installer = await import("../installer");
  analytics.initAnalytics();
  analytics.setLanguageSource(() => "de");
}

beforeEach(async () => {
  fail1 = false;
  fail2 = false;
  for (const s of [parse1, parse2, feedback]) s.received.length = 0;
  window.os = "mac";
  shell = new FakeShell().install();
  shell.on("get_system_info", () => REPORT).on("machine_uid", () => "5f2c0d1e-aaaa-bbbb-cccc-0123456789ab");
  vi.spyOn(console, "warn").mockImplementation(() => {});
  // The SDK notes at set-up that the test runner is no browser.
  vi.spyOn(console, "log").mockImplementation(() => {});
  await loadPage();
});

afterEach(() => {
  shell.uninstall();
  vi.unstubAllEnvs();
  vi.restoreAllMocks();
});

describe("saved events", () => {
  it("saves the standard fields in order, then the non-empty details", async () => {
    const before = Date.now();
    await analytics.sendParse("StartInstall", { eventInfo: "/Applications", eventInfo1: "no", eventInfo2: "", error: 0, x: null });
    const [save] = saves(parse1);
    expect(save!.url).toBe("/parse/classes/VsqEvent");
    const body = fields(save!);
    expect(body._ApplicationId).toBe(APP_ID);
    expect(body).not.toHaveProperty("_JavaScriptKey");
    expect(body).not.toHaveProperty("_MasterKey");
    expect(body).not.toHaveProperty("_SessionToken");
    const own = Object.keys(body).filter((k) => !k.startsWith("_"));
    expect(own).toEqual([...STANDARD, "eventInfo", "eventInfo1"]);
    expect(body).toMatchObject({
      event: "StartInstall",
      name: "Corlumo",
      os: "mac",
      osVersion: "14.2.1",
      version: "",
      installerVersion: "0.1.3",
      userID: "5f2c0d1e-aaaa-bbbb-cccc-0123456789ab",
      language: "de",
      device: JSON.stringify(REPORT),
      eventInfo: "/Applications",
      eventInfo1: "no",
    });
    expect(body.eventTime).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(Date.parse(body.eventTime as string)).toBeGreaterThanOrEqual(before - 1);
    expect(typeof body._InstallationId).toBe("string");
    // One report serves every event.
    await analytics.sendParse("OpenInstallationPackage");
    expect(shell.callsOf("get_system_info")).toHaveLength(1);
    expect(parse2.received).toHaveLength(0);
  });

  it("carries the manifest's version once one has been read", async () => {
    (installer.platformInstaller as unknown as { _info: unknown })._info = { version: 1.1 };
    const record = await analytics.buildEvent("InstallSuccess");
    expect(record.get("version")).toBe("1.1");
  });

  it.each([
    ["901 characters are cut to 900", "y".repeat(901), "y".repeat(900)],
    ["900 characters are kept", "z".repeat(900), "z".repeat(900)],
    ["a number is sent as text", 42, "42"],
    ["true is sent as text", true, "true"],
    ["an error as its text form", new Error("boom"), "Error: boom"],
  ])("detail: %s", async (_name, value, expected) => {
    const record = await analytics.buildEvent("InstallFail", { error: value });
    expect(record.get("error")).toBe(expected);
  });

  it("lets a detail replace a standard field; an absent report version is empty", async () => {
    shell.on("get_system_info", () => ({ host_name: "x" }));
    shell.on("machine_uid", () => {
      throw "ioreg: not found";
    });
    const record = await analytics.buildEvent("SelectLanguage", { eventInfo: "ja", language: "ja" });
    expect([record.get("language"), record.get("osVersion"), record.get("userID")]).toEqual(["ja", "", "0000-0000-0000-0000"]);
  });
});

describe("server fallback", () => {
  it("moves to the second server for good after a failed save, and reports a failure there", async () => {
    fail1 = true;
    await analytics.sendParse("OpenInstallationPackage");
    expect(saves(parse1)).toHaveLength(1);
    expect(saves(parse2).map((r) => fields(r).event)).toEqual(["OpenInstallationPackage"]);
    expect(analytics.currentParseServer()).toBe(`${parse2.origin}/parse`);

    fail1 = false;
    await analytics.sendParse("SelectLanguage", { eventInfo: "fr" });
    expect(saves(parse1)).toHaveLength(1);
    expect(saves(parse2)).toHaveLength(2);
    expect(feedback.received).toHaveLength(0);

    fail2 = true;
    shell.on("machine_uid", () => {
      throw "ioreg failed";
    });
    await analytics.sendParse("InstallFail", { error: "x", setp: "download" });
    await waitFor(() => feedback.received.length > 0);
    expect(saves(parse2)).toHaveLength(3);
    const [report] = feedback.received;
    expect([report!.method, report!.url, report!.headers["content-type"]]).toEqual([
      "POST",
      "/parse/error/",
      "text/plain;charset=UTF-8",
    ]);
    const body = JSON.parse(report!.body);
    expect(Object.keys(body)).toEqual(["data", "error", "userID", "os", "os_version", "product", "version", "installerVersion", "event"]);
    const data = JSON.parse(body.data);
    expect(Object.keys(data)).toEqual([...STANDARD, "error", "setp"]);
    expect(data).toMatchObject({ event: "InstallFail", userID: "5f2c0d1e-aaaa-bbbb-cccc-0123456789ab", setp: "download" });
    expect(body).toMatchObject({
      error: "ParseError: 141 rejected by test",
      userID: data.userID,
      os: "mac",
      os_version: "14.2.1",
      product: "Corlumo",
      version: "",
      installerVersion: "0.1.3",
      event: "InstallFail",
    });
    await new Promise((r) => setTimeout(r, 50));
    expect(feedback.received).toHaveLength(1);
  });

  it("reports a failure on the second server with the fallback identifier and a null OS version", async () => {
    fail1 = true;
    fail2 = true;
    shell.on("machine_uid", () => {
      throw "ioreg failed";
    });
    shell.on("get_system_info", () => ({ os_version: null }));
    await analytics.sendParse("OpenApp");
    await waitFor(() => feedback.received.length > 0);
    const body = JSON.parse(feedback.received[0]!.body);
    expect([body.userID, JSON.parse(body.data).userID, body.os_version]).toEqual([
      "0000-0000-0000-0000",
      "0000-0000-0000-0000",
      null,
    ]);
  });

  it("reports nothing when the record cannot be built on either server", async () => {
    shell.on("get_system_info", () => {
      throw "JSON error: path contains invalid UTF-8 characters";
    });
    await expect(analytics.sendParse("OpenApp")).resolves.toBeUndefined();
    expect(analytics.currentParseServer()).toBe(`${parse2.origin}/parse`);
    await new Promise((r) => setTimeout(r, 50));
    expect([parse1.received, parse2.received, feedback.received].map((l) => l.length)).toEqual([0, 0, 0]);
  });

  it("reports, without a second save, an event whose first save failed after the switch", async () => {
    // Hold both saves on the first server, then fail them one after the other.
    const held: (() => void)[] = [];
    parse1.respond = (_req, res) =>
      new Promise<void>((resolve) => {
        held.push(() => {
          json(res, 400, { code: 141, error: "rejected by test" });
          resolve();
        });
      });
    try {
      const a = analytics.sendParse("ClickLicenseAgreement", { eventInfo: "a" });
      const b = analytics.sendParse("ClickPrivacyPolicy", { eventInfo: "b" });
      await waitFor(() => held.length === 2);
      held[0]!();
      await a;
      held[1]!();
      await b;
      await waitFor(() => feedback.received.length > 0);
      expect(saves(parse2).map((r) => fields(r).event)).toEqual(["ClickLicenseAgreement"]);
      expect(feedback.received.map((r) => JSON.parse(r.body).event)).toEqual(["ClickPrivacyPolicy"]);
    } finally {
      parse1.respond = parseServer(() => fail1);
    }
  });

  it("sends the same event again to the second server when the first cannot be reached", async () => {
    await loadPage(`http://127.0.0.1:${await closedPort()}/parse`);
    await analytics.sendParse("FirstOpenInstallationPackage");
    expect(saves(parse2).map((r) => fields(r).event)).toEqual(["FirstOpenInstallationPackage"]);
    expect(feedback.received).toHaveLength(0);
  });
});
