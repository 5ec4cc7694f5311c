import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import i18next from "i18next";
import type { Recorded } from "../testing/page";
import { eventNames, startPage, type Page } from "../testing/page";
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
  sendInstallerFailLog: async () => void recorded.failLogs++,
  logs: [],
}));

let page: Page | undefined;

async function start(setup?: (shell: FakeShell) => void, storage?: Record<string, string>): Promise<Page> {
  recorded.events.length = 0;
  recorded.failLogs = 0;
  page = await startPage({ recorded, setup, storage });
  await screen.findByRole("combobox");
  await waitFor(() => expect(eventNames(recorded)).toContain("FirstOpenInstallationPackage"));
  recorded.events.length = 0;
  return page;
}

afterEach(async () => {
  vi.restoreAllMocks();
  await page?.stop();
  page = undefined;
});

const byName = (name: string) => screen.getByRole("button", { name });
const dialogs = () => screen.queryAllByRole("alertdialog");
const quietConsole = () => vi.spyOn(console, "error").mockImplementation(() => {});

/** Starts an installation that fails as `fail` makes it; answers once the failure dialog shows. */
async function failInstall(fail: (shell: FakeShell) => void): Promise<Page> {
  const p = await start(fail);
  quietConsole();
  await userEvent.click(byName("Install"));
  await screen.findByRole("heading", { name: "Installation Failed" });
  return p;
}

describe("failure dialog", () => {
  it.each([
    { step: "info", fail: (s: FakeShell) => s.on("plugin:http|fetch_send", () => Promise.reject("request failed with status code 503: busy")), text: "Unable to get installation info." },
    { step: "download", fail: (s: FakeShell) => s.on("download", () => Promise.reject("request failed with status code 404: gone")), text: "Failed to download the installer." },
    { step: "verify_file", fail: (s: FakeShell) => s.on("verify_file", () => false), text: "File integrity check failed." },
    { step: "install", fail: (s: FakeShell) => s.on("install_mac", () => Promise.reject("7z ended with 2")), text: "Program installation failed." },
    { step: "download", fail: (s: FakeShell) => s.on("download", () => Promise.reject("No space left on device (os error 28)")), text: "The device's disk space is insufficient. Please clean up unnecessary files." },
    { step: "install", fail: (s: FakeShell) => s.on("install_mac", () => Promise.reject("write: No space left on device (os error 28)")), text: "The device's disk space is insufficient. Please clean up unnecessary files." },
  ])("a failure at $step reads “$text”", async ({ step, fail, text }) => {
    await failInstall(fail);
    expect(screen.getByRole("alertdialog")).toHaveTextContent(text);
    const [name, detail] = recorded.events.at(-1)!;
    expect(name).toBe("InstallFail");
    expect(detail.setp).toBe(step);
    expect(typeof detail.error).toBe("string");
    expect(eventNames(recorded)[0]).toBe("StartInstall");
    expect(eventNames(recorded).filter((e) => e.startsWith("Install"))).toEqual(["InstallFail"]);
    expect(console.error).toHaveBeenCalledWith("installer fail", expect.stringMatching(new RegExp(`^InstallError \\{step: ${step}, message: `)));
    expect(recorded.failLogs).toBe(1);
    // Back at step "none": the title bar is there again, behind the dialog.
    expect(screen.getByRole("button", { name: "close", hidden: true })).toBeEnabled();
  });

  it("ignores Escape and clicks outside; Retry clears the error and installs again", async () => {
    let failures = 1;
    const p = await failInstall((s) =>
      s.on("verify_file", () => (failures-- > 0 ? false : true)),
    );
    await userEvent.keyboard("{Escape}");
    fireEvent.pointerDown(document.body);
    fireEvent.click(document.body);
    expect(dialogs()).toHaveLength(1);
    // The text is the language's of the failure, not changed later.
    await i18next.changeLanguage("de");
    expect(screen.getByRole("alertdialog")).toHaveTextContent("File integrity check failed.");
    await i18next.changeLanguage("en");
    const release = p.shell.hold("download");
    await userEvent.click(byName("Retry"));
    await waitFor(() => expect(dialogs()).toHaveLength(0));
    expect(eventNames(recorded)).toEqual(["StartInstall", "InstallFail", "StartInstall"]);
    release();
    expect(await screen.findByText("Installation complete!")).toBeInTheDocument();
    expect(eventNames(recorded).at(-1)).toBe("InstallSuccess");
  });

  it("Quit closes the window at once, without the quit dialog or its events", async () => {
    const p = await failInstall((s) => s.on("verify_file", () => false));
    await userEvent.click(byName("Quit"));
    await waitFor(() => expect(p.shell.window.destroyed).toBe(true));
    expect(screen.queryByRole("heading", { name: "Exit Installation" })).not.toBeInTheDocument();
    expect(eventNames(recorded)).toEqual(["StartInstall", "InstallFail"]);
  });

  it("a close request from the back end opens the quit dialog above it; Continue returns to it", async () => {
    const p = await failInstall((s) => s.on("verify_file", () => false));
    p.shell.requestClose();
    expect(await screen.findByRole("heading", { name: "Exit Installation" })).toBeInTheDocument();
    expect(dialogs()).toHaveLength(1); // the failure dialog behind is hidden from the pointer and the reader
    await userEvent.click(byName("Continue"));
    await waitFor(() => expect(screen.queryByRole("heading", { name: "Exit Installation" })).not.toBeInTheDocument());
    expect(screen.getByRole("heading", { name: "Installation Failed" })).toBeInTheDocument();
    expect(p.shell.window.destroyed).toBe(false);
    expect(eventNames(recorded).at(-1)).toBe("QuitDialogClickCnacel");
  });
});

describe("quit dialog", () => {
  it("opens from the title bar's close button; Continue closes it and the installer stays", async () => {
    const p = await start();
    await userEvent.click(byName("close"));
    expect(await screen.findByRole("heading", { name: "Exit Installation" })).toBeInTheDocument();
    expect(screen.getByRole("alertdialog")).toHaveTextContent(
      "Are you sure you want to exit the installation? This will stop the process.",
    );
    // A second request leaves one dialog open.
    p.shell.requestClose();
    await new Promise((r) => setTimeout(r, 20));
    expect(dialogs()).toHaveLength(1);
    await userEvent.click(byName("Continue"));
    await waitFor(() => expect(dialogs()).toHaveLength(0));
    expect(eventNames(recorded)).toEqual(["QuitDialogClickCnacel"]);
    expect(p.shell.window.destroyed).toBe(false);
  });

  it.each([
    { how: "the cross", act: () => userEvent.click(screen.getAllByRole("button", { name: "close" }).at(-1)!) },
    { how: "Escape", act: () => userEvent.keyboard("{Escape}") },
  ])("closes with $how, sending only the cancel event", async ({ act }) => {
    const p = await start();
    p.shell.requestClose();
    await screen.findByRole("heading", { name: "Exit Installation" });
    await act();
    await waitFor(() => expect(dialogs()).toHaveLength(0));
    expect(eventNames(recorded)).toEqual(["QuitDialogClickCnacel"]);
    expect(p.shell.window.destroyed).toBe(false);
  });

  it("Quit sends its event, then the cancel event, and the window closes", async () => {
    const p = await start();
    await userEvent.click(byName("close"));
    await screen.findByRole("heading", { name: "Exit Installation" });
    await userEvent.click(byName("Quit"));
    await waitFor(() => expect(p.shell.window.destroyed).toBe(true));
    expect(eventNames(recorded)).toEqual(["QuitDialogClickQuit", "QuitDialogClickCnacel"]);
  });
});

describe("close requests", () => {
  it("during the download: refused, reported, and the download goes on", async () => {
    const p = await start();
    const release = p.shell.hold("download");
    await userEvent.click(byName("Install"));
    await screen.findByText("Downloading...");
    p.shell.requestClose();
    await waitFor(() => expect(eventNames(recorded)).toContain("InstallingClickQuit"));
    expect(dialogs()).toHaveLength(0);
    release();
    expect(await screen.findByText("Installation complete!")).toBeInTheDocument();
    expect(p.shell.window.destroyed).toBe(false);
  });

  it.each([false, true])("on the finish screen: the page opens (browser fails: %s) and the window closes", async (broken) => {
    const p = await start();
    await userEvent.click(byName("Install"));
    await screen.findByText("Installation complete!");
    p.shell.browserBroken = broken;
    p.shell.requestClose();
    await waitFor(() => expect(p.shell.window.destroyed).toBe(true));
    expect(p.shell.callsOf("plugin:shell|open").map((a) => a.path)).toEqual([
      "https://www.corlumo.example/music-converter/installed.html",
    ]);
    expect(eventNames(recorded)).not.toContain("InstallingClickQuit");
  });
});

describe("the keyboard in the dialogs", () => {
  const focusedName = () => {
    const el = document.activeElement as HTMLElement | null;
    return el?.getAttribute("aria-label") || el?.textContent || el?.tagName.toLowerCase();
  };
  const topDialog = () => dialogs().at(-1)!;
  // This WebKit reports Shift+Tab (the key symbol of a shifted Tab) with the
  // key "Unidentified"; its code is still "Tab".
  const shiftTabAsWebKitSendsIt = () =>
    fireEvent.keyDown(document.activeElement!, { key: "Unidentified", code: "Tab", shiftKey: true });

  it.each([
    {
      dialog: "disk-space dialog",
      open: async () => {
        const p = await start();
        p.disk.available = 1;
        await userEvent.click(byName("Install"));
        await screen.findByRole("alertdialog");
      },
      first: "OK",
      tab: ["OK", "OK"],
    },
    {
      dialog: "failure dialog",
      open: () => failInstall((s) => s.on("verify_file", () => false)),
      first: "Retry",
      tab: ["Quit", "Retry", "Quit", "Retry"],
    },
    {
      dialog: "quit dialog",
      open: async () => {
        await start();
        await userEvent.click(byName("close"));
        await screen.findByRole("alertdialog");
      },
      first: "Continue",
      tab: ["close", "Quit", "Continue", "close", "Quit", "Continue"],
    },
  ])("the $dialog takes the focus, keeps Tab and Shift+Tab inside and leaves the page behind it inert", async ({ open, first, tab }) => {
    await open();
    await waitFor(() => expect(topDialog()).toContainElement(document.activeElement as HTMLElement));
    expect(focusedName()).toBe(first);
    const root = document.getElementById("root")!;
    expect(root).toHaveAttribute("inert");
    const forward: (string | undefined)[] = [];
    for (let i = 0; i < tab.length; i++) {
      await userEvent.tab();
      forward.push(focusedName());
    }
    expect(forward).toEqual(tab);
    // Back again, by both forms of Shift+Tab.
    const backward: (string | undefined)[] = [];
    for (let i = 0; i < tab.length; i++) {
      if (i % 2) shiftTabAsWebKitSendsIt();
      else await userEvent.tab({ shift: true });
      backward.push(focusedName());
    }
    expect(backward).toEqual([...tab].reverse().slice(1).concat(tab.at(-1)!));
    expect(topDialog()).toContainElement(document.activeElement as HTMLElement);
  });

  it("the quit dialog above the failure dialog keeps the keyboard; closing it gives the focus back to the failure dialog", async () => {
    const p = await failInstall((s) => s.on("verify_file", () => false));
    await waitFor(() => expect(focusedName()).toBe("Retry"));
    p.shell.requestClose();
    await screen.findByRole("heading", { name: "Exit Installation" });
    await waitFor(() => expect(focusedName()).toBe("Continue"));
    // The failure dialog behind it is as inert as the page.
    const failure = screen.getByRole("heading", { name: "Installation Failed", hidden: true }).closest("[inert]");
    expect(failure).not.toBeNull();
    shiftTabAsWebKitSendsIt();
    shiftTabAsWebKitSendsIt();
    shiftTabAsWebKitSendsIt();
    expect(focusedName()).toBe("Continue");
    await userEvent.keyboard("{Enter}");
    await waitFor(() => expect(screen.queryByRole("heading", { name: "Exit Installation" })).not.toBeInTheDocument());
    await waitFor(() => expect(focusedName()).toBe("Retry"));
    expect(screen.getByRole("heading", { name: "Installation Failed" }).closest("[inert]")).toBeNull();
    expect(document.getElementById("root")).toHaveAttribute("inert");
    // Shift+Tab from Retry goes round to the dialog's own Quit, never to the
    // title bar's close button behind it.
    shiftTabAsWebKitSendsIt();
    expect(focusedName()).toBe("Quit");
    expect(p.shell.window.destroyed).toBe(false);
  });

  it("gives the page back when the last dialog closes", async () => {
    const p = await start();
    p.disk.available = 1;
    await userEvent.click(byName("Install"));
    await screen.findByRole("alertdialog");
    await userEvent.keyboard("{Enter}");
    await waitFor(() => expect(dialogs()).toHaveLength(0));
    expect(document.querySelectorAll("[inert]")).toHaveLength(0);
    // The focus goes back to Install, which opens the dialog again.
    await waitFor(() => expect(focusedName()).toBe("Install"));
    await userEvent.keyboard("{Enter}");
    expect(await screen.findByRole("alertdialog")).toBeInTheDocument();
  });
});

describe("line breaks in the dialogs", () => {
  /** The texts that the dialog keeps on one line each. */
  const unbroken = (el: Element) =>
    Array.from(el.querySelectorAll(".whitespace-nowrap"), (span) => span.textContent);

  it("in Japanese, keeps each word of the failure dialog's title and text on one line; lines break between words", async () => {
    await start((s) => s.on("download", () => Promise.reject("request failed with status code 404: gone")), { lang: "ja" });
    quietConsole();
    await userEvent.click(screen.getByRole("button", { name: "インストール" }));
    const title = await screen.findByRole("heading", { name: "インストールに失敗しました" });
    expect(unbroken(title)).toEqual(expect.arrayContaining(["インストール", "失敗"]));
    expect(title).toHaveTextContent(/^インストールに失敗しました$/);
    const text = screen.getByText((_, el) => el?.tagName === "P" && el.textContent === "インストーラーのダウンロードに失敗しました。");
    expect(unbroken(text)).toEqual(expect.arrayContaining(["インストーラー", "ダウンロード", "失敗"]));
    expect(unbroken(text).join("")).toBe("インストーラーのダウンロードに失敗しました。");
  });

  it("leaves the texts of other languages to the engine's own breaks", async () => {
    await start((s) => s.on("download", () => Promise.reject("request failed with status code 404: gone")), { lang: "de" });
    quietConsole();
    await userEvent.click(screen.getByRole("button", { name: "Installieren" }));
    const title = await screen.findByRole("heading", { name: "Installation fehlgeschlagen" });
    expect(unbroken(screen.getByRole("alertdialog"))).toEqual([]);
    expect(title).toHaveClass("text-balance");
  });
});
