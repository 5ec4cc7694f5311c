import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { Trans } from "react-i18next";
import i18next from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  buildResources,
  detectLanguage,
  i18nResources,
  initI18n,
  languageNames,
  loadLocaleModules,
  supportedLanguages,
} from "./index";

function setBrowserLanguage(language: string) {
  vi.spyOn(window.navigator, "language", "get").mockReturnValue(language);
}

beforeEach(() => window.localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("loadLocaleModules", () => {
  it("keys each table by its file name without extension", () => {
    const a = { k: "a" };
    const b = { k: "b" };
    const c = { k: "c" };
    expect(
      loadLocaleModules({
        "../../locales/en.json": a,
        "/products/x/locales/de.json": b,
        "fr": c,
        "locales/": { k: "skipped" },
        "": { k: "skipped" },
      }),
    ).toEqual({ en: a, de: b, fr: c });
  });
});

describe("resource set", () => {
  it("merges product tables into common ones, the product value winning", () => {
    const merged = buildResources(
      { de: { a: "common-de", b: "b-de" }, pl: { a: "common-pl" } },
      { de: { a: "product-de", c: "c-de" }, xx: { a: "unused" } },
    );
    expect(merged).toEqual({
      de: { translation: { a: "product-de", b: "b-de", c: "c-de" } },
      pl: { translation: { a: "common-pl" } },
    });
  });

  it("supports the fourteen languages in the common set's order", () => {
    expect(supportedLanguages).toEqual(["de", "en", "es", "fr", "hk", "it", "ja", "ko", "nl", "pl", "pt", "ru", "sv", "tr"]);
    for (const code of ["pl", "ko", "tr", "sv"]) expect(Object.keys(i18nResources[code].translation)).toHaveLength(72);
    for (const code of ["en", "ja", "hk", "de", "fr", "ru", "es", "it", "pt", "nl"]) {
      expect(Object.keys(i18nResources[code].translation)).toHaveLength(82);
    }
  });

  it("names every language in detection order", () => {
    expect(Object.entries(languageNames)).toEqual([
      ["en", "English"], ["ja", "日本語"], ["hk", "繁体中文"], ["de", "Deutsch"], ["fr", "Français"],
      ["ru", "Русский"], ["es", "español"], ["pl", "Polski"], ["ko", "한국인"], ["it", "Italiano"],
      ["pt", "Português"], ["nl", "Nederlands"], ["tr", "Turkish"], ["sv", "Svenska"],
    ]);
  });
});

describe("detectLanguage", () => {
  it.each([
    ["de-DE", "de"],
    ["zh-CN", "hk"],
    ["zh-TW", "hk"],
    ["zh-Hant-HK", "hk"],
    ["gl-ES", "es"],
    ["ca-ES", "es"],
    ["de-IT", "de"],
    ["en-DE", "en"],
    ["ko-KR", "ko"],
    ["PT-br", "pt"],
    ["sv", "sv"],
    ["uk-UA", "en"],
    ["", "en"],
  ])("%j gives %s", (language, expected) => {
    setBrowserLanguage(language);
    expect(detectLanguage()).toBe(expected);
  });
});

describe("initI18n", () => {
  it("starts in the detected language without storing it", () => {
    setBrowserLanguage("de-DE");
    initI18n();
    expect(i18next.language).toBe("de");
    expect(i18next.t("install")).toBe("Installieren");
    expect(window.localStorage.getItem("lang")).toBeNull();
  });

  it.each([
    ["fr", "de-DE", "fr"],
    ["", "de-DE", "de"],
    ["de-CH", "en-US", "de"],
    ["xx-YY", "de-DE", "en"],
  ])("stored %j on a %s system gives %s", (stored, system, expected) => {
    window.localStorage.setItem("lang", stored);
    setBrowserLanguage(system);
    initI18n();
    expect(i18next.language).toBe(expected);
    expect(window.localStorage.getItem("lang")).toBe(stored);
  });

  it("stores a picked language at once, and a second start keeps it", () => {
    setBrowserLanguage("en-US");
    initI18n();
    void i18next.changeLanguage("ja");
    expect(i18next.language).toBe("ja");
    expect(window.localStorage.getItem("lang")).toBe("ja");
    expect(i18next.t("start_now")).toBe("今すぐ起動");

    initI18n();
    expect(i18next.language).toBe("ja");
  });

  it("does not store the start-up language of a later start", () => {
    setBrowserLanguage("de-DE");
    initI18n();
    setBrowserLanguage("fr-FR");
    initI18n();
    expect(i18next.language).toBe("fr");
    expect(window.localStorage.getItem("lang")).toBeNull();
  });
});

describe("lookups", () => {
  beforeEach(() => {
    setBrowserLanguage("en-US");
    initI18n();
  });

  it("fills nestings, placeholders and contexts", () => {
    expect(i18next.t("hint_user_license_policy")).toBe(
      "I agree to the Corlumo End User <0>License Agreement</0> \u00b7 <1>Privacy Policy</1>",
    );
    expect(i18next.t("hint_install_finished")).toBe("Welcome to Corlumo");
    expect(i18next.t("hint_error_sapce_mb", { size: "500 MB" })).toBe(
      "Please ensure that the device has at least 500 MB of available space and the write permissions required for installation.",
    );
    expect(i18next.t("hint_installer_step", { context: "verify_file" })).toBe("Verifying file integrity...");
    expect(i18next.t("hint_error_step", { context: "download" })).toBe("Failed to download the installer.");
    expect(i18next.t("hint_install_carousel", { context: "3" })).toBe("Fast & reliable: up to 35\u00d7 faster download speeds");
    expect(i18next.t("hint_error_step", { context: "clean" })).toBe("hint_error_step");
    expect(i18next.t("no_such_key")).toBe("no_such_key");
  });

  it("inserts values without HTML escaping", () => {
    expect(i18next.t("hint_error_sapce_mb", { size: "<b>&" })).toContain("at least <b>& of");
  });

  it.each(["pl", "ko", "tr", "sv"])("%s falls back to the English brand words and pages", (code) => {
    void i18next.changeLanguage(code);
    expect(i18next.language).toBe(code);
    expect(i18next.t("install")).toBe(i18nResources[code].translation.install);
    expect(i18next.t("install")).not.toBe("Install");
    for (const key of ["app_domain", "link_terms", "link_privacy", "link_installed"]) {
      expect(i18next.t(key)).toBe(i18nResources.en.translation[key]);
    }
    expect(i18next.t("hint_install_finished")).toContain("Corlumo");
  });

  it("uses the language's own pages where it has a product table", () => {
    void i18next.changeLanguage("de");
    expect(i18next.t("link_terms")).toBe(i18nResources.de.translation.link_terms);
    expect(i18next.t("link_terms")).not.toBe(i18nResources.en.translation.link_terms);
  });

  it.each(supportedLanguages)("%s renders the consent text as two links", (code) => {
    void i18next.changeLanguage(code);
    const html = renderToStaticMarkup(
      createElement(Trans, {
        i18nKey: "hint_user_license_policy",
        components: [createElement("a", { href: "#terms" }), createElement("a", { href: "#privacy" })],
      }),
    );
    const links = [...html.matchAll(/<a href="(#\w+)">([^<]+)<\/a>/g)].map((m) => m[1]);
    expect(links).toEqual(["#terms", "#privacy"]);
    expect(html).toContain("Corlumo");
    expect(html).not.toMatch(/<\/?\d>|\$t\(/);
    if (code === "en") {
      expect(html).toBe(
        'I agree to the Corlumo End User <a href="#terms">License Agreement</a> \u00b7 <a href="#privacy">Privacy Policy</a>',
      );
    }
  });
});
