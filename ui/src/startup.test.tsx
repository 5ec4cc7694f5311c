import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, waitFor } from "@testing-library/react";
import type { Recorded } from "./testing/page";
import { eventNames, startPage, type Page } from "./testing/page";

const recorded = vi.hoisted((): Recorded => ({ events: [], order: [], failLogs: 0 }));
vi.mock("./analytics", () => ({
  initAnalytics: () => void recorded.order.push("initAnalytics"),
  sendParse: async (event: string, extra: Record<string, unknown> = {}) => {
    recorded.events.push([event, extra]);
    recorded.order.push(`event ${event}`);
  },
}));
vi.mock("./logs", () => ({
  captureConsole: () => void recorded.order.push("captureConsole"),
  sendInstallerFailLog: async () => void recorded.failLogs++,
  logs: [],
}));

let page: Page | undefined;

async function start(storage?: Record<string, string>, inShell = true): Promise<Page> {
  recorded.events.length = 0;
  recorded.order.length = 0;
  page = await startPage({ recorded, storage, inShell });
  return page;
}

afterEach(async () => {
  await page?.stop();
  page = undefined;
});

describe("page start-up", () => {
  it("wires the page in its fixed order and sends the start-up events after the module body", async () => {
    const { shell } = await start();
    await waitFor(() => expect(eventNames(recorded)).toContain("FirstOpenInstallationPackage"));
    const o = recorded.order;
    const at = (entry: string) => o.indexOf(entry);
    expect(at("initAnalytics")).toBe(0);
    expect(at("ipc plugin:event|listen")).toBeGreaterThan(at("initAnalytics"));
    expect(at("captureConsole")).toBeGreaterThan(at("ipc plugin:event|listen"));
    expect(at("ipc get_system_proxy")).toBeGreaterThan(at("captureConsole"));
    expect(at("event OpenInstallationPackage")).toBeGreaterThan(at("ipc get_system_proxy"));
    expect(eventNames(recorded)).toEqual(["OpenInstallationPackage", "FirstOpenInstallationPackage"]);
    // The quit guard listens to the window "main".
    expect(shell.callsOf("plugin:event|listen")[0]).toMatchObject({
      event: "corlumo://close-requested",
      target: { kind: "Window", label: "main" },
    });
    const { sendParse } = await import("./analytics");
    expect(window.sendParse).toBe(sendParse);
    expect(await screen.findByRole("button", { name: "Install" })).toBeEnabled();
  });

  it.each([
    { stored: undefined, events: ["OpenInstallationPackage", "FirstOpenInstallationPackage"] },
    { stored: "yes", events: ["OpenInstallationPackage"] },
    { stored: "no", events: ["OpenInstallationPackage", "FirstOpenInstallationPackage"] },
    { stored: "", events: ["OpenInstallationPackage", "FirstOpenInstallationPackage"] },
  ])("first-open marker stored as $stored", async ({ stored, events }) => {
    await start(stored === undefined ? {} : { first_open_uninstaller: stored });
    await waitFor(() => expect(eventNames(recorded)).toContain("OpenInstallationPackage"));
    await new Promise((r) => setTimeout(r, 20));
    expect(eventNames(recorded)).toEqual(events);
    expect(window.localStorage.getItem("first_open_uninstaller")).toBe("yes");
    expect(window.localStorage.getItem("first_open_installer")).toBeNull();
  });

  it("registers no close guard outside the application's web view", async () => {
    const { shell } = await start({}, false);
    await screen.findByRole("button", { name: "Install" });
    expect(shell.callsOf("plugin:event|listen")).toEqual([]);
  });

  it("prevents the context menu and native dragging everywhere", async () => {
    await start();
    const icon = (await screen.findByRole("button", { name: "Install" })).ownerDocument.querySelector("img")!;
    for (const type of ["contextmenu", "dragstart"]) {
      const event = new MouseEvent(type, { bubbles: true, cancelable: true });
      icon.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
    }
  });

  it("moves the window on a primary press directly on a drag region only", async () => {
    const { shell } = await start();
    const install = await screen.findByRole("button", { name: "Install" });
    const main = document.querySelector("main")!;
    const press = (el: Element, button = 0) =>
      el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button }));
    press(install);
    press(main, 2);
    await new Promise((r) => setTimeout(r, 10));
    expect(shell.callsOf("plugin:window|start_dragging")).toHaveLength(0);
    press(main);
    press(document.querySelector("header")!);
    await waitFor(() => expect(shell.callsOf("plugin:window|start_dragging")).toHaveLength(2));
  });
});
