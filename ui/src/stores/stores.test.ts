import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CloseRequestedEvent } from "../ipc/window";
import { InstallError, type InstallStep } from "../installer";

let events: string[];

beforeEach(() => {
  events = [];
  window.sendParse = async (event) => void events.push(event);
  vi.resetModules();
});

afterEach(() => {
  delete window.sendParse;
});

async function freshStores() {
  const { platformInstaller } = await import("../installer");
  const installerStore = await import("./installer");
  const quit = await import("./quit");
  return { platformInstaller, ...installerStore, ...quit };
}

describe("quit guard", () => {
  const running: InstallStep[] = ["info", "download", "verify_file", "install", "clean"];
  const cases = [
    ...running.flatMap((step) =>
      [false, true].map((confirmed) => ({ step, confirmed, refused: true, event: "InstallingClickQuit", dialog: false })),
    ),
    { step: "none" as InstallStep, confirmed: false, refused: true, event: undefined, dialog: true },
    { step: "none" as InstallStep, confirmed: true, refused: false, event: undefined, dialog: false },
    { step: "installed" as InstallStep, confirmed: false, refused: false, event: undefined, dialog: false },
    { step: "installed" as InstallStep, confirmed: true, refused: false, event: undefined, dialog: false },
  ];

  it.each(cases)("step $step, confirmed $confirmed: refused $refused", async ({ step, confirmed, refused, event, dialog }) => {
    const { platformInstaller, useInstallerStore, useQuitStore, quitGuard } = await freshStores();
    await platformInstaller.onInstallerStep(step);
    expect(useInstallerStore.getState().step).toBe(step);
    if (confirmed) useQuitStore.getState().quit();
    const request = new CloseRequestedEvent();
    quitGuard(request);
    expect(request.isPreventDefault()).toBe(refused);
    expect(useQuitStore.getState().openQuitDialog).toBe(dialog);
    expect(events).toEqual(event ? [event] : []);
  });
});

describe("failure texts", () => {
  it.each([
    { step: "info", message: "fetch info fail code 404", text: "Unable to get installation info." },
    { step: "download", message: "error sending request for url (x)", text: "Failed to download the installer." },
    { step: "verify_file", message: "File validation failed, data inconsistent", text: "File integrity check failed." },
    { step: "install", message: "7z failed", text: "Program installation failed." },
    { step: "clean", message: "odd", text: "Unknown error." },
    { step: "none", message: "odd", text: "Unknown error." },
    { step: "info", message: "open: No space left on device (os error 28)", text: "The device's disk space is insufficient. Please clean up unnecessary files." },
    { step: "clean", message: "(os error 28)", text: "The device's disk space is insufficient. Please clean up unnecessary files." },
    { step: "download", message: "(os error 280)", text: "Failed to download the installer." },
  ] as { step: InstallStep; message: string; text: string }[])("$step / $message", async ({ step, message, text }) => {
    const { initI18n } = await import("../i18n");
    const i18next = (await import("i18next")).default;
    initI18n();
    await i18next.changeLanguage("en");
    const { failureText } = await import("../app/failureText");
    expect(failureText(new InstallError(message, step))).toBe(text);
  });

  it("names 500 MB in the disk-space dialog's text of every language", async () => {
    const { initI18n, languageCodes } = await import("../i18n");
    const { formatSize } = await import("../api");
    const i18next = (await import("i18next")).default;
    initI18n();
    const size = formatSize(524288000, { fixed: 0 });
    expect(size).toBe("500 MB");
    for (const lng of languageCodes) {
      const text = i18next.t("hint_error_sapce_mb", { lng, size });
      expect(text, lng).toContain("500 MB");
      expect(text, lng).not.toContain("{{");
    }
  });
});
