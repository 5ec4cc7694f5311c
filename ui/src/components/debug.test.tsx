import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent, { PointerEventsCheckLevel } from "@testing-library/user-event";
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

describe("the test dialog and the Debug button with the dialogs", () => {
  const STORED = "http://127.0.0.1:9/test";
  const field = () => screen.getByPlaceholderText("测试服务器URL");
  // The Debug button by its text: a dialog hides the page from assistive
  // technology, and the button with it.
  const debug = () => screen.getByText("Debug", { selector: "button" });
  const focusedName = () => {
    const el = document.activeElement as HTMLElement | null;
    return el?.getAttribute("aria-label") || el?.getAttribute("placeholder") || el?.textContent || el?.tagName.toLowerCase();
  };
  const inert = (el: Element) => el.closest("[inert]") !== null;
  const failureDialog = () =>
    screen.getByRole("heading", { name: "Installation Failed", hidden: true }).closest<HTMLElement>('[role="alertdialog"]')!;
  // This WebKit reports Shift+Tab with the key "Unidentified"; its code is still "Tab".
  const shiftTabAsWebKitSendsIt = () =>
    fireEvent.keyDown(document.activeElement!, { key: "Unidentified", code: "Tab", shiftKey: true });
  // In the window the button takes the pointer above the dialogs' overlays
  // ("pointer-events-auto"); this document has no style sheet for it.
  const user = () => userEvent.setup({ pointerEventsCheck: PointerEventsCheckLevel.Never });

  async function tabs(keys: ("Tab" | "shift+Tab" | "Unidentified")[]) {
    const seen: (string | undefined)[] = [];
    for (const key of keys) {
      if (key === "Unidentified") shiftTabAsWebKitSendsIt();
      else await userEvent.tab({ shift: key === "shift+Tab" });
      seen.push(focusedName());
    }
    return seen;
  }

  /** The mode on, with a stored test server that does not answer: the installation fails at "info". */
  async function failed() {
    await start({ debug_test: "true", debug_server_url: STORED }, (s) =>
      s.on("plugin:http|fetch_send", () => Promise.reject("request failed with status code 503: busy")),
    );
    vi.spyOn(console, "error").mockImplementation(() => {});
    await userEvent.click(screen.getByRole("button", { name: "Install" }));
    await screen.findByRole("heading", { name: "Installation Failed" });
    await waitFor(() => expect(focusedName()).toBe("Retry"));
  }

  it("above the failure dialog the Debug button stays reachable by Tab and Shift+Tab; the page behind stays inert", async () => {
    await failed();
    expect(document.getElementById("root")).toHaveAttribute("inert");
    expect(inert(failureDialog())).toBe(false);
    expect(inert(debug())).toBe(false);
    // The dialog's own buttons and the test mode's button, round and back.
    expect(await tabs(["Tab", "Tab", "Tab", "Tab"])).toEqual(["Quit", "Debug", "Retry", "Quit"]);
    expect(await tabs(["shift+Tab", "Unidentified", "shift+Tab", "Unidentified"])).toEqual(["Retry", "Debug", "Quit", "Retry"]);
    // Nothing of the page behind the dialog is ever reached.
    expect(document.getElementById("root")).not.toContainElement(document.activeElement as HTMLElement);
  });

  it.each([
    { where: "the config screen", how: "a click" },
    { where: "the failure dialog", how: "a click" },
    { where: "the failure dialog", how: "the keyboard" },
  ])("opened above $where by $how, the test dialog takes the focus, keeps Tab inside, leaves the rest inert and gives the focus back", async ({ where, how }) => {
    const overFailure = where === "the failure dialog";
    if (overFailure) await failed();
    else await start({ debug_test: "true", debug_server_url: STORED });
    if (how === "a click") {
      await user().click(debug());
    } else {
      await tabs(["shift+Tab"]);
      expect(focusedName()).toBe("Debug");
      await userEvent.keyboard("{Enter}");
    }
    await screen.findByRole("heading", { name: "测试" });
    await waitFor(() => expect(document.activeElement).toBe(field()));
    expect(field()).toHaveValue(STORED);
    const testDialog = screen.getByRole("alertdialog");
    expect(inert(testDialog)).toBe(false);
    expect(document.getElementById("root")).toHaveAttribute("inert");
    expect(inert(debug())).toBe(true);
    if (overFailure) expect(inert(failureDialog())).toBe(true);
    expect(await tabs(["Tab", "Tab", "Tab", "Tab"])).toEqual(["退出测试", "确定", "测试服务器URL", "退出测试"]);
    expect(await tabs(["Unidentified", "shift+Tab", "Unidentified", "shift+Tab"])).toEqual(["测试服务器URL", "确定", "退出测试", "测试服务器URL"]);
    // Escape closes it; the focus goes back to the button that opened it.
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("heading", { name: "测试" })).not.toBeInTheDocument());
    await waitFor(() => expect(focusedName()).toBe("Debug"));
    expect(inert(debug())).toBe(false);
    if (overFailure) {
      expect(inert(failureDialog())).toBe(false);
      expect(document.getElementById("root")).toHaveAttribute("inert");
    } else {
      expect(document.querySelectorAll("[inert]")).toHaveLength(0);
    }
    expect(reload).not.toHaveBeenCalled();
  });
});
