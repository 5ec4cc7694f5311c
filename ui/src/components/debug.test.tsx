import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { Recorded } from "../testing/page";
import { startPage, type Page } from "../testing/page";
import type { FakeShell } from "../testing/fakeShell";

const recorded = vi.hoisted((): Recorded => ({ events: [], order: [], failLogs: 0 }));
vi.mock("../analytics", () => ({
  initAnalytics: () => {},
  sendParse: async (event: string, extra: Record<string, unknown> = {}) => {
    recorded.events.push([event, extra]);
  },
}));
vi.mock("../logs", () => ({
  captureConsole: () => {},
  sendInstallerFailLog: async () => {},
  logs: [],
}));

let page: Page | undefined;
let reload: ReturnType<typeof vi.fn>;

async function start(storage?: Record<string, string>, setup?: (shell: FakeShell) => void): Promise<Page> {
  recorded.events.length = 0;
  page = await startPage({ recorded, storage, setup });
  await screen.findByRole("combobox");
  const { page: reloader } = await import("../app/reload");
  reload = vi.fn();
  reloader.reload = reload as () => void;
  return page;
}

afterEach(async () => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  await page?.stop();
  page = undefined;
});

const debugButton = () => screen.queryByRole("button", { name: "Debug" });
const productIcon = () => document.querySelector("main img")!;

describe("hidden test mode", () => {
  // Each click: whether Shift is held and the milliseconds since the previous click.
  it.each([
    { name: "five quick Shift-clicks", clicks: [[true, 0], [true, 100], [true, 100], [true, 199], [true, 199]], on: true },
    { name: "four, a plain click, one more", clicks: [[true, 0], [true, 50], [true, 50], [true, 50], [false, 50], [true, 50]], on: false },
    { name: "a 250 ms pause before the fourth", clicks: [[true, 0], [true, 50], [true, 50], [true, 250], [true, 50]], on: false },
    { name: "a pause of exactly 200 ms", clicks: [[true, 0], [true, 50], [true, 200], [true, 50], [true, 50]], on: false },
    { name: "start over after a pause, then five", clicks: [[true, 0], [true, 300], [true, 50], [true, 50], [true, 50], [true, 50]], on: true },
    { name: "five plain clicks", clicks: [[false, 0], [false, 10], [false, 10], [false, 10], [false, 10]], on: false },
  ] as { name: string; clicks: [boolean, number][]; on: boolean }[])("$name: on = $on", async ({ clicks, on }) => {
    await start();
    vi.useFakeTimers();
    for (const [shiftKey, wait] of clicks) {
      act(() => vi.advanceTimersByTime(wait));
      fireEvent.click(productIcon(), { shiftKey });
    }
    vi.useRealTimers();
    expect(window.localStorage.getItem("debug_test")).toBe(on ? "true" : null);
    if (on) {
      // The dialog opens at once, with the button, and nothing reloads.
      expect(await screen.findByRole("heading", { name: "测试" })).toBeInTheDocument();
      expect(screen.getByText("Debug", { selector: "button" })).toHaveClass(
        "fixed", "left-32", "top-2", "z-40", "pointer-events-auto", "hover:underline",
      );
      expect(screen.getByText("Debug", { selector: "button" }).parentElement).toBe(document.body);
      await waitFor(() => expect(screen.getByText(/^UserID: /)).toHaveTextContent("UserID: 4c4c4544-0042-3510-8052-b4c04f4e3332"));
    } else {
      expect(debugButton()).not.toBeInTheDocument();
      expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    }
    expect(reload).not.toHaveBeenCalled();
  });

  it("a sixth Shift-click after the fifth switches nothing and restarts the count", async () => {
    await start();
    const { useDebugStore } = await import("../stores/debug");
    vi.useFakeTimers();
    const setDebugTest = vi.spyOn(useDebugStore.getState(), "setDebugTest");
    useDebugStore.setState({ setDebugTest });
    for (let i = 0; i < 6; i++) fireEvent.click(productIcon(), { shiftKey: true });
    expect(setDebugTest).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(200));
    for (let i = 0; i < 4; i++) fireEvent.click(productIcon(), { shiftKey: true });
    expect(setDebugTest).toHaveBeenCalledTimes(1);
    fireEvent.click(productIcon(), { shiftKey: true });
    expect(setDebugTest).toHaveBeenCalledTimes(2);
  });

  it("a stored mode shows the button but opens nothing by itself; the field holds the stored URL", async () => {
    await start({ debug_test: "true", debug_server_url: "http://127.0.0.1:9/test" });
    expect(debugButton()).toBeInTheDocument();
    expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    await userEvent.click(debugButton()!);
    expect(await screen.findByPlaceholderText("测试服务器URL")).toHaveValue("http://127.0.0.1:9/test");
  });

  it("Escape closes the dialog without a change; the typed text stays for the next opening", async () => {
    await start({ debug_test: "true" });
    await userEvent.click(debugButton()!);
    await userEvent.type(await screen.findByPlaceholderText("测试服务器URL"), " http://x ");
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument());
    expect(reload).not.toHaveBeenCalled();
    expect(window.localStorage.getItem("debug_server_url")).toBeNull();
    await userEvent.click(debugButton()!);
    expect(await screen.findByPlaceholderText("测试服务器URL")).toHaveValue(" http://x ");
  });

  it("a click outside does not close the dialog", async () => {
    await start({ debug_test: "true" });
    await userEvent.click(debugButton()!);
    await screen.findByRole("alertdialog");
    fireEvent.pointerDown(document.body);
    fireEvent.click(document.body);
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();
  });

  it.each([
    { typed: "http://127.0.0.1:9/srv ", stored: "http://127.0.0.1:9/srv " },
    { typed: "", stored: null },
  ])("确定 with “$typed” stores $stored, keeps the mode and reloads", async ({ typed, stored }) => {
    await start({ debug_test: "true", debug_server_url: "http://old" });
    await userEvent.click(debugButton()!);
    const field = await screen.findByPlaceholderText("测试服务器URL");
    await userEvent.clear(field);
    if (typed) await userEvent.type(field, typed);
    await userEvent.click(screen.getByRole("button", { name: "确定" }));
    expect(window.localStorage.getItem("debug_server_url")).toBe(stored);
    expect(window.localStorage.getItem("debug_test")).toBe("true");
    expect(reload).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument());
  });

  it("退出测试 removes both keys and reloads; the installer uses its own servers again", async () => {
    await start({ debug_test: "true", debug_server_url: "http://127.0.0.1:9" });
    const { platformInstaller } = await import("../installer");
    expect(platformInstaller.serverUrls).toEqual(["http://127.0.0.1:9"]);
    await userEvent.click(debugButton()!);
    await userEvent.click(await screen.findByRole("button", { name: "退出测试" }));
    expect(window.localStorage.getItem("debug_test")).toBeNull();
    expect(window.localStorage.getItem("debug_server_url")).toBeNull();
    expect(reload).toHaveBeenCalledTimes(1);
    expect(debugButton()).not.toBeInTheDocument();
    const { productConfig } = await import("../config");
    expect(platformInstaller.serverUrls).toEqual([...productConfig.update_servers]);
  });

  it("the button hides while an installation runs and shows again after a failure", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    const p = await start({ debug_test: "true", debug_server_url: "" }, (s) =>
      s.on("verify_file", () => !fail),
    );
    // The stored test server (here: none) replaces the download servers.
    p.shell.routes.clear();
    const release = p.shell.hold("plugin:http|fetch_send");
    await userEvent.click(screen.getByRole("button", { name: "Install" }));
    await screen.findByText("Retrieving installation info...");
    expect(debugButton()).not.toBeInTheDocument();
    release();
    await screen.findByRole("heading", { name: "Installation Failed" });
    expect(screen.getByText("Debug", { selector: "button" })).toBeInTheDocument();
    expect(p.shell.httpRequests()[0]!.url).toBe("/latest-mac.yml");
    fail = false;
  });
});
