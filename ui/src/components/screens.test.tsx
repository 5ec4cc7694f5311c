import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import i18next from "i18next";
import type { Recorded } from "../testing/page";
import { eventNames, startPage, type Page } from "../testing/page";
import { productConfig } from "../config";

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

async function start(options: Omit<Parameters<typeof startPage>[0], "recorded"> = {}): Promise<Page> {
  recorded.events.length = 0;
  recorded.failLogs = 0;
  page = await startPage({ recorded, ...options });
  await screen.findByRole("combobox");
  return page;
}

afterEach(async () => {
  vi.useRealTimers();
  await page?.stop();
  page = undefined;
});

const installButton = () => screen.getByRole("button", { name: "Install" });
const closeButton = () => screen.queryByRole("button", { name: "close" });

describe("config screen", () => {
  it("runs Config, Installing, Finish in order, with the title bar only when idle or finished", async () => {
    const { shell } = await start();
    expect(closeButton()).toBeInTheDocument();
    const release = shell.hold("download");
    await userEvent.click(installButton());
    expect(await screen.findByText("Downloading...")).toBeInTheDocument();
    expect(closeButton()).not.toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Install" })).not.toBeInTheDocument();
    release();
    expect(await screen.findByText("Installation complete!")).toBeInTheDocument();
    expect(screen.getByText("Welcome to Corlumo")).toBeInTheDocument();
    expect(closeButton()).toBeEnabled();
    expect(eventNames(recorded)).toEqual([
      "OpenInstallationPackage",
      "FirstOpenInstallationPackage",
      "StartInstall",
      "InstallSuccess",
    ]);
    expect(recorded.events[2]![1]).toEqual({ eventInfo: "/Applications", eventInfo1: "no" });
    expect(shell.callsOf("download")[0]).toMatchObject({ url: `${productConfig.update_servers[0]}/Corlumo-2.8.5-mac.zip` });
  });

  it("disables Install while consent is off; the row's text toggles it", async () => {
    await start();
    const box = screen.getByRole("checkbox");
    expect(box).toBeChecked();
    await userEvent.click(box);
    expect(installButton()).toBeDisabled();
    await userEvent.click(screen.getByText(/I agree to the Corlumo End User/));
    expect(box).toBeChecked();
    expect(installButton()).toBeEnabled();
  });

  it.each([
    { available: 524288000, dialog: false },
    { available: 524287999, dialog: true },
  ])("with $available bytes free the disk-space dialog shows: $dialog", async ({ available, dialog }) => {
    const p = await start();
    p.disk.available = available;
    p.shell.hold("download");
    await userEvent.click(installButton());
    if (dialog) {
      const alert = await screen.findByRole("alertdialog");
      expect(alert).toHaveTextContent("at least 500 MB of available space");
      expect(screen.getByRole("button", { name: "Install", hidden: true })).toBeInTheDocument();
    } else {
      expect(await screen.findByText("Downloading...")).toBeInTheDocument();
      expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument();
    }
    expect(eventNames(recorded)).toEqual(
      dialog ? ["OpenInstallationPackage", "FirstOpenInstallationPackage"] : expect.arrayContaining(["StartInstall"]),
    );
  });

  it.each(["OK", "Escape"])("the disk-space dialog closes with %s and leaves the screen as it was", async (how) => {
    const p = await start();
    p.disk.available = 1;
    await userEvent.click(installButton());
    await screen.findByRole("alertdialog");
    if (how === "OK") await userEvent.click(screen.getByRole("button", { name: "OK" }));
    else await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("alertdialog")).not.toBeInTheDocument());
    expect(installButton()).toBeEnabled();
    expect(screen.getByRole("checkbox")).toBeChecked();
  });

  it("opens the consent links in the browser and reports them, also when the browser fails", async () => {
    const { shell } = await start();
    await userEvent.click(screen.getByRole("link", { name: "License Agreement" }));
    shell.browserBroken = true;
    await userEvent.click(screen.getByRole("link", { name: "Privacy Policy" }));
    await waitFor(() => expect(eventNames(recorded)).toContain("ClickPrivacyPolicy"));
    expect(shell.opened).toEqual(["https://www.corlumo.example/terms.html"]);
    expect(shell.callsOf("plugin:shell|open").map((a) => a.path)).toEqual([
      "https://www.corlumo.example/terms.html",
      "https://www.corlumo.example/privacy.html",
    ]);
    expect(recorded.events.slice(2)).toEqual([
      ["ClickLicenseAgreement", { eventInfo: "https://www.corlumo.example/terms.html" }],
      ["ClickPrivacyPolicy", { eventInfo: "https://www.corlumo.example/privacy.html" }],
    ]);
    // The links do not toggle the check box.
    expect(screen.getByRole("checkbox")).toBeChecked();
  });

  it("changes every text at once when a language is chosen, and stores the choice", async () => {
    await start();
    const user = userEvent.setup();
    await user.click(screen.getByRole("combobox"));
    const options = await screen.findAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual([
      "English", "日本語", "繁体中文", "Deutsch", "Français", "Русский", "español", "Italiano", "Português", "Nederlands",
    ]);
    await user.click(screen.getByRole("option", { name: "Deutsch" }));
    expect(await screen.findByRole("button", { name: "Installieren" })).toBeInTheDocument();
    expect(screen.getByRole("combobox")).toHaveTextContent("Deutsch");
    expect(window.localStorage.getItem("lang")).toBe("de");
    expect(recorded.events.at(-1)).toEqual(["SelectLanguage", { eventInfo: "de" }]);
  });

  it("shows a current language outside the offered ten by its name, with no item selected", async () => {
    await start({ storage: { lang: "ko" } });
    expect(screen.getByRole("combobox")).toHaveTextContent("한국인");
    await userEvent.click(screen.getByRole("combobox"));
    const options = await screen.findAllByRole("option");
    expect(options.filter((o) => o.getAttribute("aria-selected") === "true")).toEqual([]);
  });
});

describe("installing screen", () => {
  const stepCases = [
    { step: "info", hold: "plugin:http|fetch_send", text: "Retrieving installation info...", speed: false },
    { step: "download", hold: "download", text: "Downloading...", speed: true },
    { step: "verify_file", hold: "verify_file", text: "Verifying file integrity...", speed: false },
    { step: "install", hold: "install_mac", text: "Installing...", speed: false },
    { step: "clean", hold: "fs_remove", text: "Cleaning up...", speed: false },
  ];

  it.each(stepCases)("at step $step shows its text, an indeterminate bar, speed: $speed", async ({ hold, text, speed }) => {
    const { shell } = await start({ setup: (s) => s.on("download", () => null) });
    const release = shell.hold(hold);
    await userEvent.click(installButton());
    expect(await screen.findByText(text)).toBeInTheDocument();
    const bar = screen.getByRole("progressbar");
    expect(bar).toHaveAttribute("data-state", "indeterminate");
    expect(bar).not.toHaveAttribute("aria-valuenow");
    if (speed) expect(screen.getByText("0 B/s")).toBeInTheDocument();
    else expect(screen.queryByText(/\/s$/)).not.toBeInTheDocument();
    release();
    await screen.findByText("Installation complete!");
  });

  it.each([
    { messages: [{ progressTotal: 25, total: 100, transferSpeed: 1536 }], value: 25, speed: "1.5 KB/s" },
    { messages: [{ progressTotal: 1, total: 8, transferSpeed: 0 }], value: 13, speed: "0 B/s" },
    { messages: [{ progressTotal: 2, total: 3, transferSpeed: 1048576 }], value: 67, speed: "1.0 MB/s" },
    { messages: [{ progressTotal: 100, total: 100, transferSpeed: 512 }], value: 100, speed: "512.0 B/s" },
    { messages: [{ progressTotal: 4096, total: 0, transferSpeed: 4096 }], value: undefined, speed: "4.0 KB/s" },
    {
      messages: [
        { progressTotal: 50, total: 100, transferSpeed: 1024 },
        { progressTotal: 150, total: 100, transferSpeed: 2048 },
      ],
      value: undefined,
      speed: "2.0 KB/s",
    },
  ])("download progress $messages gives value $value and speed $speed", async ({ messages, value, speed }) => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { shell } = await start({
      setup: (s) =>
        s.on("download", async (a) => {
          for (const m of messages) s.deliver(a.onProgress, { progress: 1, ...m });
          await gate;
          return null;
        }),
    });
    await userEvent.click(installButton());
    expect(await screen.findByText(speed)).toBeInTheDocument();
    const bar = screen.getByRole("progressbar");
    if (value === undefined) {
      expect(bar).toHaveAttribute("data-state", "indeterminate");
    } else {
      expect(bar).toHaveAttribute("aria-valuenow", String(value));
    }
    release();
    await screen.findByText("Installation complete!");
    expect(shell.callsOf("download")).toHaveLength(1);
  });
});

describe("carousel", () => {
  it("advances every 2 s with a cross-fade and wraps to the first slide", async () => {
    const { initI18n } = await import("../i18n");
    initI18n();
    vi.useFakeTimers();
    const { Carousel } = await import("./Carousel");
    const { container, unmount } = render(<Carousel />);
    const active = () => container.querySelector('[data-active="true"]')?.getAttribute("data-slide");
    const slide = (i: string) => container.querySelector<HTMLElement>(`[data-slide="${i}"]`)!;
    expect(active()).toBe("1");
    expect(slide("1").style.transition).toBe("opacity 1s cubic-bezier(0.4, 0, 0.2, 1)");
    expect([slide("1").style.opacity, slide("2").style.opacity]).toEqual(["1", "0"]);
    act(() => vi.advanceTimersByTime(1999));
    expect(active()).toBe("1");
    act(() => vi.advanceTimersByTime(1));
    expect(active()).toBe("2");
    expect([slide("1").style.opacity, slide("2").style.opacity]).toEqual(["0", "1"]);
    act(() => vi.advanceTimersByTime(4000));
    expect(active()).toBe("1");
    expect(within(container).getByText(i18next.t("hint_install_carousel_3"))).toBeInTheDocument();
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("finish screen", () => {
  it("Start Now waits one second, then hides, starts the product, opens the page and closes", async () => {
    const { shell } = await start();
    await userEvent.click(installButton());
    const startNow = await screen.findByRole("button", { name: "Start Now" });
    vi.useFakeTimers();
    fireEvent.click(startNow);
    fireEvent.click(startNow);
    await act(async () => vi.advanceTimersByTime(999));
    expect(shell.window.hidden).toBe(false);
    expect(eventNames(recorded)).not.toContain("OpenApp");
    await act(async () => vi.advanceTimersByTime(1));
    vi.useRealTimers();
    await waitFor(() => expect(shell.window.destroyed).toBe(true));
    expect(shell.window.hidden).toBe(true);
    expect(shell.callsOf("mac_open_app")).toEqual([{ path: "/Applications/Corlumo.app", lang: "en" }]);
    expect(shell.opened).toEqual(["https://www.corlumo.example/music-converter/installed.html"]);
    expect(eventNames(recorded).filter((e) => e === "OpenApp")).toHaveLength(1);
    const order = shell.calls.map((c) => c.cmd);
    const at = (cmd: string) => order.indexOf(cmd);
    expect(at("plugin:window|hide")).toBeLessThan(at("mac_open_app"));
    expect(at("mac_open_app")).toBeLessThan(at("plugin:window|close"));
    expect(at("plugin:shell|open")).toBeLessThan(at("plugin:window|destroy"));
  });

  it("a failed launch leaves the window hidden and the installer running", async () => {
    const { shell } = await start({ setup: (s) => s.on("mac_open_app", () => Promise.reject("launch failed")) });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await userEvent.click(installButton());
    await userEvent.click(await screen.findByRole("button", { name: "Start Now" }), { delay: null });
    await waitFor(() => expect(shell.callsOf("mac_open_app")).toHaveLength(1), { timeout: 3000 });
    await new Promise((r) => setTimeout(r, 50));
    expect(shell.window).toEqual({ hidden: true, destroyed: false });
    expect(shell.callsOf("plugin:window|close")).toEqual([]);
  });
});
