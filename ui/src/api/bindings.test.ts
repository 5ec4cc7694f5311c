import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { startServer, type TestServer } from "../testing/servers";
import {
  assertDiskSize,
  downloadFile,
  fetchWithProxyFallback,
  fsMkdir,
  getMachineId,
  getSystemInfo,
  getSystemProxy,
  probeProxy,
  type DownloadProgress,
} from ".";
import { resetSystemCaches } from "./system";
import { Channel, invoke } from "../ipc/core";
import { getCurrentWindow } from "../ipc/window";
import { fetch as shellFetch } from "../ipc/http";

let shell: FakeShell;

beforeEach(() => {
  shell = new FakeShell().install();
  resetSystemCaches();
});

afterEach(() => {
  shell.uninstall();
  vi.restoreAllMocks();
});

describe("invoke and channels", () => {
  it("sends the command and its arguments as JSON and resolves the value", async () => {
    shell.on("fs_exists", (a) => a.path === "/x");
    await expect(invoke("fs_exists", { path: "/x", skipped: undefined })).resolves.toBe(true);
    expect(shell.calls).toEqual([{ cmd: "fs_exists", args: { path: "/x" } }]);
  });

  it("rejects with the error value itself", async () => {
    shell.on("fs_mkdir", () => {
      throw "Permission denied (os error 13)";
    });
    await expect(fsMkdir("/root/x", true)).rejects.toBe("Permission denied (os error 13)");
    await expect(invoke("no_such")).rejects.toBe("Command no_such not found");
  });

  it("leaves out absent keys and keeps given ones", async () => {
    shell.on("fs_mkdir", () => null);
    await fsMkdir("/a");
    await fsMkdir("/b", false);
    expect(shell.callsOf("fs_mkdir")).toEqual([{ path: "/a" }, { path: "/b", recursive: false }]);
  });

  it("delivers channel messages in order and drops those of unknown or closed channels", async () => {
    const seen: unknown[] = [];
    const channel = new Channel<number>((m) => seen.push(m));
    window.__corlumoIpc!.deliver([
      { channel: channel.id, message: 1 },
      { channel: channel.id + 1000, message: "other" },
      { channel: channel.id, message: 2 },
    ]);
    channel.close();
    window.__corlumoIpc!.deliver([{ channel: channel.id, message: 3 }]);
    window.__corlumoIpc!.deliver("not a batch");
    window.__corlumoIpc!.deliver([null, { channel: "x" }]);
    expect(seen).toEqual([1, 2]);
    expect(JSON.stringify({ c: channel })).toBe(`{"c":{"$channel":${channel.id}}}`);
  });

  it("rejects when the answer is no envelope", async () => {
    (window as any).webkit.messageHandlers.corlumo.postMessage = async () => "not json";
    await expect(invoke("machine_uid")).rejects.toMatch(/invalid IPC answer/);
  });
});

describe("window close requests", () => {
  it("destroys the window only when the handler does not refuse", async () => {
    let refuse = true;
    const unlisten = await getCurrentWindow().onCloseRequested((e) => {
      if (refuse) e.preventDefault();
    });
    const [listen] = shell.callsOf("plugin:event|listen");
    expect(listen).toMatchObject({
      event: "corlumo://close-requested",
      target: { kind: "Window", label: "main" },
      handler: { $channel: expect.any(Number) },
    });

    shell.emit("corlumo://close-requested");
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.callsOf("plugin:window|destroy")).toHaveLength(0);

    refuse = false;
    shell.emit("corlumo://close-requested");
    await vi.waitFor(() => expect(shell.callsOf("plugin:window|destroy")).toHaveLength(1));

    await unlisten();
    expect(shell.listenerCount("corlumo://close-requested")).toBe(0);
  });

  it("leaves the window alone when the handler fails", async () => {
    await getCurrentWindow().onCloseRequested(async () => {
      throw "cannot open the browser";
    });
    shell.emit("corlumo://close-requested");
    await new Promise((r) => setTimeout(r, 10));
    expect(shell.callsOf("plugin:window|destroy")).toHaveLength(0);
  });
});

describe("shell HTTP fetch", () => {
  let server: TestServer;
  beforeEach(async () => {
    server = await startServer((req, res) => {
      res.writeHead(req.url === "/missing" ? 404 : 200, { "X-Echo": req.method });
      res.end(req.body === "" ? "héllo" : `got ${req.body}`);
    });
  });
  afterEach(() => server.close());

  it("answers like a fetch response and sends headers and body", async () => {
    const r = await shellFetch(`${server.origin}/ok`, { method: "POST", headers: { "X-A": "1" }, body: "ping" });
    expect([r.status, r.ok, r.url, r.headers.get("x-echo")]).toEqual([200, true, `${server.origin}/ok`, "POST"]);
    expect(await r.text()).toBe("got ping");
    expect(server.received[0]!.headers["x-a"]).toBe("1");
    expect(server.received[0]!.headers["content-type"]).toBe("text/plain;charset=UTF-8");
    const plain = await shellFetch(`${server.origin}/missing`);
    expect([plain.status, plain.ok, plain.statusText]).toEqual([404, false, "Not Found"]);
    expect(await plain.text()).toBe("héllo");
    expect(shell.httpRequests()[1]).toEqual({
      method: "GET",
      url: `${server.origin}/missing`,
      headers: [],
      data: null,
      proxy: null,
    });
  });
});

describe("fetchWithProxyFallback", () => {
  let server: TestServer;
  beforeEach(async () => {
    server = await startServer((req, res) => {
      res.statusCode = req.url === "/missing" ? 404 : 200;
      res.end("body");
    });
  });
  afterEach(() => server.close());

  it("retries once directly when the system proxy cannot send the request", async () => {
    shell.systemProxyBroken = true;
    const r = await fetchWithProxyFallback(`${server.origin}/a`, { method: "POST", headers: { "X-K": "v" }, body: "b" });
    expect(r.status).toBe(200);
    const [first, second] = shell.httpRequests();
    expect(first!.proxy).toBeNull();
    expect(second).toEqual({
      ...first,
      proxy: { all: { url: "http://127.0.0.1:8080", noProxy: `127.0.0.1:${server.port}` } },
    });
    expect(server.received).toHaveLength(1);
  });

  it("answers an error status without a retry", async () => {
    const r = await fetchWithProxyFallback(`${server.origin}/missing`);
    expect(r.status).toBe(404);
    expect(shell.httpRequests()).toHaveLength(1);
  });

  it("never retries a request that names a proxy, nor another kind of failure", async () => {
    shell.systemProxyBroken = true;
    const proxied = fetchWithProxyFallback("http://unreachable.example/x", {
      proxy: { all: { url: "http://127.0.0.1:1" } },
    });
    await expect(proxied).rejects.toBe("error sending request for url (http://unreachable.example/x)");
    expect(shell.httpRequests()).toHaveLength(1);

    shell.on("plugin:http|fetch", () => {
      throw "url not allowed on the configured scope";
    });
    await expect(fetchWithProxyFallback(`${server.origin}/a`)).rejects.toBe("url not allowed on the configured scope");
    expect(shell.callsOf("plugin:http|fetch")).toHaveLength(2);
  });

  it("gives the second attempt's failure when both fail", async () => {
    shell.systemProxyBroken = true;
    await expect(fetchWithProxyFallback("http://download.corlumo.example/latest-mac.yml")).rejects.toBe(
      "error sending request for url (http://download.corlumo.example/latest-mac.yml)",
    );
    expect(shell.httpRequests().map((c) => c.proxy)).toEqual([
      null,
      { all: { url: "http://127.0.0.1:8080", noProxy: "download.corlumo.example" } },
    ]);
  });
});

describe("downloadFile", () => {
  const sendFailure = "error sending request for url (https://dl.example/a.zip)";

  it("sends the call's keys, feeds progress to the handler and closes the channel", async () => {
    const progress: DownloadProgress[] = [];
    shell.on("download", (a, ctx) => {
      ctx.send(a.onProgress, { progress: 5, progressTotal: 5, total: 10, transferSpeed: 0 });
      ctx.send(a.onProgress, { progress: 5, progressTotal: 10, total: 10, transferSpeed: 2048 });
      return null;
    });
    await downloadFile("https://dl.example/a.zip", "/c/installer-1.zip", {
      progressHandler: (p) => progress.push(p),
      headers: new Map([["User-Agent", "UA"]]),
    });
    expect(progress.map((p) => p.progressTotal)).toEqual([5, 10]);
    const [args] = shell.callsOf("download");
    expect(Object.keys(args!)).toEqual(["id", "url", "filePath", "onProgress", "headers"]);
    expect(args!.id).toBeGreaterThanOrEqual(0);
    expect(args!.id).toBeLessThan(2 ** 32);
    expect(args!.headers).toEqual({ "User-Agent": "UA" });
    // The channel is gone once the call has answered.
    window.__corlumoIpc!.deliver([{ channel: args!.onProgress.$channel, message: { progressTotal: 99 } }]);
    expect(progress).toHaveLength(2);
  });

  it.each([
    ["a send failure without noProxy", sendFailure, {}, 2, [undefined, true]],
    ["a send failure with noProxy false", sendFailure, { noProxy: false }, 1, [false]],
    ["a send failure with noProxy true", sendFailure, { noProxy: true }, 1, [true]],
    ["a status failure", "request failed with status code 404: Not Found", {}, 1, [undefined]],
    ["a full disk", "No space left on device (os error 28)", {}, 1, [undefined]],
  ])("on %s makes %#", async (_name, error, options, calls, noProxies) => {
    shell.on("download", () => {
      throw error;
    });
    await expect(downloadFile("https://dl.example/a.zip", "/f", options)).rejects.toBe(error);
    const made = shell.callsOf("download");
    expect(made).toHaveLength(calls);
    expect(made.map((a) => a.noProxy)).toEqual(noProxies);
  });

  it("retries with a fresh id and channel that feed the same handler", async () => {
    const seen: number[] = [];
    let attempt = 0;
    shell.on("download", (a, ctx) => {
      attempt++;
      ctx.send(a.onProgress, { progress: 1, progressTotal: attempt, total: 2, transferSpeed: 0 });
      if (attempt === 1) throw sendFailure;
      return null;
    });
    await downloadFile("https://dl.example/a.zip", "/f", { progressHandler: (p) => seen.push(p.progressTotal), body: "q" });
    const [first, second] = shell.callsOf("download");
    expect(seen).toEqual([1, 2]);
    expect(second!.onProgress.$channel).not.toBe(first!.onProgress.$channel);
    expect(second!.id).not.toBe(first!.id);
    expect([first!.body, second!.body, second!.noProxy]).toEqual(["q", "q", true]);
  });
});

describe("system proxy and probe", () => {
  it("gives no value and warns when the query fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.on("get_system_proxy", () => {
      throw "boom";
    });
    await expect(getSystemProxy()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("get_system_proxy", "boom");
  });

  it("with no system proxy writes only its first line and sends nothing", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    shell.on("get_system_proxy", () => null);
    await probeProxy();
    expect(log.mock.calls).toEqual([["system proxy", null]]);
    expect(shell.httpRequests()).toHaveLength(0);
  });

  it("sends one HEAD through the named proxy and logs the status", async () => {
    const proxy = await startServer((_req, res) => {
      res.statusCode = 407;
      res.end();
    });
    try {
      const log = vi.spyOn(console, "log").mockImplementation(() => {});
      shell.on("get_system_proxy", () => proxy.origin);
      shell.systemProxyBroken = true;
      await probeProxy();
      const url = "https://download.corlumo.example/new/bundlewide/latest-mac.yml";
      expect(shell.httpRequests()).toEqual([
        {
          method: "HEAD",
          url,
          headers: [["User-Agent", navigator.userAgent]],
          data: null,
          proxy: { all: { url: proxy.origin } },
        },
      ]);
      expect(proxy.received.map((r) => [r.method, r.url])).toEqual([["HEAD", url]]);
      expect(log.mock.calls).toEqual([
        ["system proxy", proxy.origin],
        ["proxy test end, url", url, "response code", 407],
      ]);
    } finally {
      await proxy.close();
    }
  });

  it("logs a warning when the probe cannot be sent", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.on("get_system_proxy", () => "http://proxy.corp.example:3128");
    await probeProxy();
    expect(shell.httpRequests()).toHaveLength(1);
    expect(warn.mock.calls).toEqual([
      ["proxy test error", "error sending request for url (https://download.corlumo.example/new/bundlewide/latest-mac.yml)"],
    ]);
  });
});

describe("machine identifier and system report", () => {
  it("falls back and asks again after a failure; caches the first success", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const answers: (() => string)[] = [
      () => {
        throw "ioreg failed";
      },
      () => "",
      () => "abcd-ef",
      () => "other",
    ];
    shell.on("machine_uid", () => answers.shift()!());
    expect(await getMachineId()).toBe("0000-0000-0000-0000");
    expect(warn).toHaveBeenCalledWith("machine_uid", "ioreg failed");
    expect(await getMachineId()).toBe("0000-0000-0000-0000");
    expect(await getMachineId()).toBe("abcd-ef");
    expect(await getMachineId()).toBe("abcd-ef");
    expect(shell.callsOf("machine_uid")).toHaveLength(3);
  });

  it("caches the report until a fresh one is asked for; a failure keeps the cache", async () => {
    let n = 0;
    shell.on("get_system_info", () => {
      n++;
      if (n === 3) throw "JSON error: path contains invalid UTF-8 characters";
      return { os_version: `14.${n}` };
    });
    expect((await getSystemInfo()).os_version).toBe("14.1");
    expect((await getSystemInfo()).os_version).toBe("14.1");
    expect((await getSystemInfo(true)).os_version).toBe("14.2");
    await expect(getSystemInfo(true)).rejects.toMatch(/JSON error/);
    expect((await getSystemInfo()).os_version).toBe("14.2");
    expect(n).toBe(3);
  });
});

describe("assertDiskSize", () => {
  const disk = (mount_point: string, available_space: number) => ({ mount_point, available_space });

  it.each([
    ["exactly the minimum on /", [disk("/", 524288000)], "/Applications", true],
    ["one byte less", [disk("/", 524287999)], "/Applications", false],
    ["no disks", [], "/Applications", false],
    ["no matching disk", [disk("/Volumes/X", 1e12)], "/Applications", false],
    ["the first match, not the longest", [disk("/", 10), disk("/Volumes/Data", 1e12)], "/Volumes/Data/x", false],
    ["letter case aside", [disk("/APPLICATIONS", 1e12)], "/Applications", true],
    ["a mount point ending inside a folder name", [disk("/App", 1e12)], "/Applications", true],
  ])("%s", async (_name, disks, path, expected) => {
    shell.on("get_system_info", () => ({ os_version: "14.0", disks }));
    expect(await assertDiskSize(path)).toBe(expected);
  });

  it("asks for a fresh report every time", async () => {
    shell.on("get_system_info", () => ({ disks: [disk("/", 1e12)] }));
    await getSystemInfo();
    await assertDiskSize("/Applications");
    await assertDiskSize("/Applications", 1);
    expect(shell.callsOf("get_system_info")).toHaveLength(3);
  });

  it.each([
    ["the command rejects", () => {
      throw "boom";
    }],
    ["a disk lacks its mount point", () => ({ disks: [{ available_space: 1e12 }] })],
    ["the report has no disk list", () => ({ disks: 3 })],
  ])("gives false and warns when %s", async (_name, answer) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.on("get_system_info", answer);
    expect(await assertDiskSize("/Applications")).toBe(false);
    expect(warn.mock.calls[0]![0]).toBe("assertDiskSize");
  });
});
