import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { startServer, closedPort, type TestServer } from "../testing/servers";
import { resetSystemCaches } from "../api/system";
import { BaseInstallError, InstallError, MacInstaller, archiveFileName, createPlatformInstaller, platformInstaller, type InstallStep } from ".";

const SHA = "A".repeat(86) + "==";
const CACHE = "/tmp/fake-cache/com.corlumo-example.installer/corlumo-installer";

class TestInstaller extends MacInstaller {
  constructor(public servers: string[]) {
    super();
  }
  override get serverUrls(): string[] {
    return this.servers;
  }
}

let shell: FakeShell;
let events: [string, Record<string, unknown>][];
let manifestServer: TestServer;
let manifest: { status: number; body: string };

function installerFor(servers: string[]) {
  const installer = new TestInstaller(servers);
  const steps: InstallStep[] = [];
  installer.setOnInstallerStep((s) => {
    steps.push(s);
  });
  return { installer, steps };
}

beforeEach(async () => {
  resetSystemCaches();
  events = [];
  window.sendParse = async (event, extra = {}) => {
    events.push([event, extra]);
  };
  manifest = { status: 200, body: `version: 2.8.5\npath: /Corlumo-2.8.5-mac.zip\nsha512: ${SHA}\n` };
  manifestServer = await startServer((req, res) => {
    res.statusCode = manifest.status;
    res.end(manifest.body);
  });
  shell = new FakeShell().install();
  shell
    .on("fs_mkdir", () => null)
    .on("download", () => null)
    .on("verify_file", () => true)
    .on("install_mac", () => "/Applications/Corlumo.app")
    .on("fs_remove", () => null)
    .on("mac_open_app", () => null);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(async () => {
  shell.uninstall();
  delete window.sendParse;
  window.localStorage.clear();
  vi.restoreAllMocks();
  await manifestServer.close();
});

describe("installer run", () => {
  it("passes every step in order, each reported before its work", async () => {
    const { installer, steps } = installerFor([manifestServer.origin]);
    const stepAtCall: Record<string, InstallStep> = {};
    for (const cmd of ["download", "verify_file", "install_mac", "fs_remove"]) {
      const previous = cmd;
      shell.on(cmd, () => {
        stepAtCall[previous] = installer.step;
        return cmd === "verify_file" ? true : cmd === "install_mac" ? "/Applications/Corlumo.app" : null;
      });
    }
    const progress: unknown[] = [];
    shell.on("download", (a, ctx) => {
      stepAtCall.download = installer.step;
      ctx.send(a.onProgress, { progress: 1, progressTotal: 1, total: 1, transferSpeed: 0 });
      return null;
    });
    await installer.installer({ installerLang: "de", downloadProgress: (p) => progress.push(p) });
    expect(steps).toEqual(["info", "download", "verify_file", "install", "clean", "installed"]);
    expect(stepAtCall).toEqual({ download: "download", verify_file: "verify_file", install_mac: "install", fs_remove: "clean" });
    expect(progress).toHaveLength(1);
    expect(shell.callsOf("fs_mkdir")).toEqual([{ path: CACHE, recursive: true }]);
    const [download] = shell.callsOf("download");
    expect(download).toMatchObject({
      url: `${manifestServer.origin}/Corlumo-2.8.5-mac.zip`,
      filePath: `${CACHE}/installer-2.8.5.zip`,
      headers: { "User-Agent": navigator.userAgent },
    });
    expect(shell.callsOf("verify_file")).toEqual([{ filepath: `${CACHE}/installer-2.8.5.zip`, sha512: SHA }]);
    expect(shell.callsOf("install_mac")).toEqual([{ zipPath: `${CACHE}/installer-2.8.5.zip` }]);
    expect(shell.callsOf("fs_remove")).toEqual([{ dir: CACHE }]);
    expect(manifestServer.received.map((r) => [r.method, r.url, r.headers["user-agent"]])).toEqual([
      ["GET", "/latest-mac.yml", navigator.userAgent],
    ]);
    expect(console.log).toHaveBeenCalledWith("install info", { version: "2.8.5", path: "/Corlumo-2.8.5-mac.zip", sha512: SHA });
    expect(console.log).toHaveBeenCalledWith("download output", `${CACHE}/installer-2.8.5.zip`);
    expect(console.log).toHaveBeenCalledWith("install path", "/Applications/Corlumo.app");
    expect(events).toEqual([]);

    await installer.open();
    expect(shell.callsOf("mac_open_app")).toEqual([{ path: "/Applications/Corlumo.app", lang: "de" }]);
  });

  it("builds the error before going back to none, and the step is the failed one", async () => {
    const { installer, steps } = installerFor([manifestServer.origin]);
    shell.on("verify_file", () => false);
    let stepWhenNone: InstallStep | undefined;
    installer.setOnInstallerStep((s) => {
      steps.push(s);
      if (s === "none") stepWhenNone = installer.step;
    });
    const error = await installer.installer().catch((e) => e);
    expect(error).toBeInstanceOf(InstallError);
    expect([error.step, error.message]).toEqual(["verify_file", "File validation failed, data inconsistent"]);
    expect(String(error)).toBe("InstallError {step: verify_file, message: File validation failed, data inconsistent}");
    expect(error.getSystemError()).toBeUndefined();
    expect(steps).toEqual(["info", "download", "verify_file", "none"]);
    expect([stepWhenNone, installer.step]).toEqual(["none", "none"]);
  });

  it.each([
    ["download", "download", "No space left on device (os error 28)", "space"],
    ["install_mac", "install", "Permission denied (os error 13)", undefined],
    ["fs_mkdir", "download", "Read-only file system (os error 30)", undefined],
  ])("a rejection of %s fails at %s with its text", async (cmd, step, text, systemError) => {
    const { installer } = installerFor([manifestServer.origin]);
    shell.on(cmd, () => {
      throw text;
    });
    const error: InstallError = await installer.installer().catch((e) => e);
    expect([error.step, error.message, error.getSystemError()]).toEqual([step, text, systemError]);
  });

  it("goes on to installed when the clean-up fails", async () => {
    const { installer, steps } = installerFor([manifestServer.origin]);
    shell.on("fs_remove", () => {
      throw "Directory not empty (os error 39)";
    });
    await installer.installer();
    expect(steps.at(-1)).toBe("installed");
    expect(console.warn).toHaveBeenCalledWith("clean cache", "Directory not empty (os error 39)");
  });

  it("on Retry reuses the manifest and downloads again", async () => {
    const { installer, steps } = installerFor([manifestServer.origin]);
    let installs = 0;
    shell.on("install_mac", () => {
      if (++installs === 1) throw "7z exited with 2";
      return "/Applications/Corlumo.app";
    });
    await expect(installer.installer({ installerLang: "fr" })).rejects.toMatchObject({ step: "install" });
    await installer.installer({ installerLang: "ja" });
    expect(manifestServer.received).toHaveLength(1);
    expect(shell.callsOf("download")).toHaveLength(2);
    expect(steps).toEqual([
      "info", "download", "verify_file", "install", "none",
      "info", "download", "verify_file", "install", "clean", "installed",
    ]);
    await installer.open();
    expect(shell.callsOf("mac_open_app")[0]!.lang).toBe("ja");
  });

  it("keeps a manifest that parsed but cannot be used, so every Retry fails the same way", async () => {
    manifest.body = "version: 1\nsha512: x\n";
    const { installer } = installerFor([manifestServer.origin]);
    for (let i = 0; i < 2; i++) {
      const error: InstallError = await installer.installer().catch((e) => e);
      expect(error.step).toBe("download");
      expect(error.message).toMatch(/latest-mac\.yml has no usable path/);
    }
    expect(manifestServer.received).toHaveLength(1);
    expect(shell.callsOf("download")).toHaveLength(0);
  });

  it("fetches an empty manifest document again at download and fails there", async () => {
    manifest.body = "";
    const { installer, steps } = installerFor([manifestServer.origin]);
    const error: InstallError = await installer.installer().catch((e) => e);
    expect(error.step).toBe("download");
    expect(steps).toEqual(["info", "download", "none"]);
    expect(manifestServer.received).toHaveLength(2);
  });

  it("names the archive after the version as YAML 1.2 reads it", async () => {
    manifest.body = `version: 1.10\npath: a.zip\nsha512: ${SHA}\n`;
    const { installer } = installerFor([manifestServer.origin]);
    await installer.installer();
    expect(shell.callsOf("download")[0]!.filePath).toBe(`${CACHE}/installer-1.1.zip`);
  });

  it.each([
    ["without a digest", "", "invalid args `sha512` for command `verify_file`: command verify_file missing required key sha512"],
    ["with a digest that is no text", "sha512: 12\n", "invalid args `sha512` for command `verify_file`: invalid type: integer `12`, expected a string"],
  ])("lets the back end reject a manifest %s", async (_name, digestLine, rejection) => {
    manifest.body = `version: 3\npath: a.zip\n${digestLine}`;
    shell.on("verify_file", (a) => {
      if (!("sha512" in a) || typeof a.sha512 !== "string") throw rejection;
      return true;
    });
    const { installer } = installerFor([manifestServer.origin]);
    const error: InstallError = await installer.installer().catch((e) => e);
    expect([error.step, error.message]).toEqual(["verify_file", rejection]);
    expect(shell.callsOf("verify_file")[0]!.sha512).toBe(digestLine === "" ? undefined : 12);
  });
});

describe("manifest and server queue", () => {
  it("fails a 404 with the status, the address and the status text", async () => {
    manifest.status = 404;
    const { installer } = installerFor([manifestServer.origin]);
    const error: InstallError = await installer.installer().catch((e) => e);
    expect([error.step, error.message]).toEqual([
      "info",
      `fetch info fail code 404 url ${manifestServer.origin}/latest-mac.yml message Not Found`,
    ]);
    expect(events).toEqual([
      ["ServerRequestFailed", { eventInfo: manifestServer.origin, eventInfo1: "fetch_info", eventInfo2: error.message }],
    ]);
  });

  it("moves on to the spare server and reports both events", async () => {
    const dead = `http://127.0.0.1:${await closedPort()}`;
    const { installer } = installerFor([dead, manifestServer.origin]);
    await installer.fetchInfo();
    expect(events).toEqual([
      ["ServerRequestFailed", { eventInfo: dead, eventInfo1: "fetch_info", eventInfo2: `error sending request for url (${dead}/latest-mac.yml)` }],
      ["UseSpareServerRequestSuccess", { eventInfo: manifestServer.origin, eventInfo1: "fetch_info" }],
    ]);
    // The unreachable server was tried once more without the system proxy.
    expect(shell.httpRequests().filter((r) => r.url.startsWith(dead))).toHaveLength(2);
  });

  it("fails with the last server's error when every server fails", async () => {
    manifest.status = 500;
    const dead = `http://127.0.0.1:${await closedPort()}`;
    const { installer } = installerFor([dead, manifestServer.origin]);
    const error: InstallError = await installer.installer().catch((e) => e);
    expect(error.message).toBe(`fetch info fail code 500 url ${manifestServer.origin}/latest-mac.yml message Internal Server Error`);
    expect(events.map(([e, x]) => [e, x.eventInfo])).toEqual([
      ["ServerRequestFailed", dead],
      ["ServerRequestFailed", manifestServer.origin],
    ]);
  });

  it.each([
    ["duplicate keys", "version: 1\nversion: 2\n"],
    ["a syntax error", "version: [1\n"],
    ["a second document", "version: 1\n---\nversion: 2\n"],
  ])("fails at info on %s", async (_name, body) => {
    manifest.body = body;
    const { installer } = installerFor([manifestServer.origin]);
    const error: InstallError = await installer.installer().catch((e) => e);
    expect(error.step).toBe("info");
    expect(error.message).not.toBe("");
    expect(installer.info).toBeNull();
  });

  it("writes the parser's warnings to the console", async () => {
    manifest.body = `%FOO bar\n---\nversion: 1\npath: a.zip\nsha512: ${SHA}\n`;
    const { installer } = installerFor([manifestServer.origin]);
    await installer.fetchInfo();
    expect(vi.mocked(console.warn).mock.calls[0]![0]).toMatch(/^Unknown directive %FOO/);
  });

  it("reads the manifest under the YAML 1.2 core schema even when it declares YAML 1.1", async () => {
    manifest.body = `%YAML 1.1\n---\nversion: 010\npath: a.zip\nsha512: ${SHA}\nbeta: yes\n`;
    const { installer } = installerFor([manifestServer.origin]);
    const info = await installer.fetchInfo();
    // YAML 1.1 would read 010 as the octal 8 and yes as true.
    expect([info.version, info.beta]).toEqual([10, "yes"]);
  });

  it.each([
    ["/new/Corlumo.zip", (s: string) => `${s}/new/Corlumo.zip`],
    ["new/Corlumo.zip", (s: string) => `${s}/new/Corlumo.zip`],
    ["https://cdn.example/Corlumo.zip", () => "https://cdn.example/Corlumo.zip"],
  ])("downloads the path %s from the right address", async (path, expected) => {
    manifest.body = `version: 2\npath: ${path}\nsha512: ${SHA}\n`;
    const { installer } = installerFor([manifestServer.origin]);
    await installer.installer();
    expect(shell.callsOf("download").map((a) => a.url)).toEqual([expected(manifestServer.origin)]);
  });

  it("queues an absolute path through no server, a relative one through every server", async () => {
    const second = "http://127.0.0.1:9";
    shell.on("download", (a) => {
      if (a.url.startsWith(manifestServer.origin)) throw "request failed with status code 404: gone";
      return null;
    });
    const { installer } = installerFor([manifestServer.origin, second]);
    await installer.installer();
    expect(shell.callsOf("download").map((a) => a.url)).toEqual([
      `${manifestServer.origin}/Corlumo-2.8.5-mac.zip`,
      `${second}/Corlumo-2.8.5-mac.zip`,
    ]);
    expect(events).toEqual([
      ["ServerRequestFailed", { eventInfo: manifestServer.origin, eventInfo1: "download_zip", eventInfo2: "request failed with status code 404: gone" }],
      ["UseSpareServerRequestSuccess", { eventInfo: second, eventInfo1: "download_zip" }],
    ]);
  });
});

describe("installer state", () => {
  it("launches the default bundle when nothing was installed, in the last language", async () => {
    const { installer } = installerFor([manifestServer.origin]);
    await installer.open();
    expect(shell.callsOf("mac_open_app")).toEqual([{ path: "/Applications/Corlumo.app", lang: "en" }]);
    manifest.status = 404;
    await installer.installer({ installerLang: "de" }).catch(() => {});
    await installer.installer({ installerLang: "" }).catch(() => {});
    await installer.open();
    expect(shell.callsOf("mac_open_app")[1]!.lang).toBe("de");
  });

  it("takes the test server in place of the configured ones", () => {
    const installer = new MacInstaller();
    expect(installer.serverUrls).toEqual(["https://download.corlumo.example/new/bundlewide"]);
    localStorage.setItem("debug_test", "true");
    expect(installer.serverUrls).toEqual([""]);
    localStorage.setItem("debug_server_url", "http://127.0.0.1:1234/x");
    expect(installer.serverUrls).toEqual(["http://127.0.0.1:1234/x"]);
    localStorage.setItem("debug_test", "yes");
    expect(installer.serverUrls).toEqual(["https://download.corlumo.example/new/bundlewide"]);
  });

  it("calls the start-up callback at init, or at once when already inited", async () => {
    const installer = new MacInstaller();
    const seen: string[] = [];
    installer.setOnInited(() => seen.push("first"));
    expect(installer.inited).toBe(false);
    await installer.init();
    expect(installer.inited).toBe(true);
    installer.setOnInited(() => seen.push("late"));
    expect(seen).toEqual(["first", "late"]);
    expect([installer.isUninstaller, installer.defaultInstallerPath, installer.step]).toEqual([false, "/Applications", "none"]);
  });

  it("has one macOS installer for the page", () => {
    expect(platformInstaller).toBeInstanceOf(MacInstaller);
    expect(createPlatformInstaller("mac")).toBeInstanceOf(MacInstaller);
  });

  it.each([
    [2, "installer-2.zip"],
    ["1.2.3-beta", "installer-1.2.3-beta.zip"],
    ["../../evil", "installer-.._.._evil.zip"],
    [undefined, "installer.zip"],
  ])("names the archive for version %s as %s", (version, name) => {
    expect(archiveFileName(version)).toBe(name);
  });

  it("reports a full disk by its text", () => {
    expect(new BaseInstallError("write failed: No space left on device (os error 28)").getSystemError()).toBe("space");
    expect(new BaseInstallError("(os error 2)").getSystemError()).toBeUndefined();
  });
});
