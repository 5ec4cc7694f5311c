import { describe, expect, it } from "vitest";
import { commonLocales, productLocales } from "./resources";
import { languageCodes } from "./languages";

// The keys that the installer reads, with their English texts.
const englishReadTexts: Record<string, string> = {
  install: "Install",
  ok: "OK",
  quit: "Quit",
  continue: "Continue",
  hint_quit_install: "Are you sure you want to exit the installation? This will stop the process.",
  quit_install: "Exit Installation",
  retry: "Retry",
  install_faild: "Installation Failed",
  hint_installer_step_info: "Retrieving installation info...",
  hint_installer_step_download: "Downloading...",
  hint_installer_step_verify_file: "Verifying file integrity...",
  hint_installer_step_install: "Installing...",
  hint_installer_step_clean: "Cleaning up...",
  hint_error_step_info: "Unable to get installation info.",
  hint_error_step_download: "Failed to download the installer.",
  hint_error_step_verify_file: "File integrity check failed.",
  hint_error_step_install: "Program installation failed.",
  hint_error_step_unkonw: "Unknown error.",
  hint_user_license_policy:
    "I agree to the $t(app_domain) End User <0>License Agreement</0> \u00b7 <1>Privacy Policy</1>",
  hint_install_carousel_1: "Convert and download high\u2011quality music from all major platforms.",
  hint_install_carousel_2: "100% safe: no viruses, no malware.",
  hint_install_carousel_3: "Fast & reliable: up to 35\u00d7 faster download speeds",
  hint_install_finished: "Welcome to $t(app_name)",
  start_now: "Start Now",
  install_complete: "Installation complete!",
  hint_error_sapce: "The device's disk space is insufficient. Please clean up unnecessary files.",
  hint_error_sapce_mb:
    "Please ensure that the device has at least {{size}} of available space and the write permissions required for installation.",
};

// Keys carried so that every common table has the same set; nothing reads them.
const unreadCommonKeys = [
  "app_installer", "app_uninstaller", "app_description", "my_agree", "user_license",
  "custom_install", "install_path", "browse", "create_desktop_shortcuts", "startup",
  "hint_delete_app_data", "cancel", "uninstall", "uninstall_faild", "hint_installer_step_uninstall",
  "hint_installer_step_delete_app_data", "hint_error_step_uninstall", "finished", "buy_now",
  "hint_uninstall_title", "hint_uninstall_reason_price", "hint_uninstall_reason_price_subtitle",
  "hint_uninstall_reason_unable_download", "hint_uninstall_reason_app_poor",
  "hint_uninstall_reason_app_poor_subtitle", "hint_uninstall_reason_convert_speed",
  "hint_uninstall_reason_features", "hint_uninstall_reason_no_specific", "hint_uninstall_reason_other",
  "hint_uninstall_reason_user_input", "hint_uninstall_dialog_message", "hint_uninstall_start_title",
  "uninstall_complete", "hint_uninstall_message", "hint_uninstall_send_email",
  "hint_uninstall_email_declare", "input_email", "hint_version", "hint_fetch_install_info",
  "hint_fetch_info_fail", "hint_uninstall_discount", "hint_uninstall_anyway", "hint_uninstall_later",
  "coupon_code", "hint_limited_time",
];

const commonKeys = [...Object.keys(englishReadTexts), ...unreadCommonKeys].sort();

const productKeys = [
  "app_name", "app_domain", "app_name_nodomain", "link_terms", "link_privacy",
  "link_installed", "link_uninstalled", "link_buy", "link_guide", "copyright",
].sort();

const productCodes = ["de", "en", "es", "fr", "hk", "it", "ja", "nl", "pt", "ru"];
const nestable = new Set(["app_name", "app_domain", "app_name_nodomain"]);

/** Nestings, placeholders and numbered tags of a text, in a comparable form. */
function markup(text: string): string[] {
  return (text.match(/\$t\([^)]*\)|\{\{[^}]*\}\}|<\/?\d+>/g) ?? []).sort();
}

describe("text tables", () => {
  it("has one common table per language and product tables for ten of them", () => {
    expect(Object.keys(commonLocales).sort()).toEqual([...languageCodes].sort());
    expect(Object.keys(productLocales).sort()).toEqual(productCodes);
  });

  it.each(Object.keys(commonLocales))("common table %s holds exactly the 72 keys", (code) => {
    expect(commonKeys).toHaveLength(72);
    expect(Object.keys(commonLocales[code]).sort()).toEqual(commonKeys);
    for (const text of Object.values(commonLocales[code])) expect(text.trim()).not.toBe("");
  });

  it.each(Object.keys(productLocales))("product table %s holds exactly the 10 keys", (code) => {
    expect(Object.keys(productLocales[code]).sort()).toEqual(productKeys);
  });

  it("shares no key between the common and the product set", () => {
    expect(commonKeys.filter((k) => productKeys.includes(k))).toEqual([]);
  });

  it("carries the English texts of every key the installer reads", () => {
    const en = commonLocales.en;
    expect(Object.fromEntries(Object.keys(englishReadTexts).map((k) => [k, en[k]]))).toEqual(englishReadTexts);
    // Only the three special characters leave ASCII.
    for (const key of Object.keys(englishReadTexts)) {
      expect(en[key].replace(/[\u2011\u00b7\u00d7]/g, "")).toMatch(/^[\x20-\x7e]*$/);
    }
  });

  it.each(Object.keys(commonLocales))("%s keeps the nestings, placeholders and tags of English", (code) => {
    const table = commonLocales[code];
    for (const [key, english] of Object.entries(commonLocales.en)) {
      expect({ key, markup: markup(table[key]) }).toEqual({ key, markup: markup(english) });
      for (const [, nested] of table[key].matchAll(/\$t\(([^)]*)\)/g)) expect(nestable).toContain(nested);
    }
  });

  it.each(Object.keys(commonLocales))("%s consent text has one tag 0, one tag 1 and the brand nesting", (code) => {
    const text = commonLocales[code].hint_user_license_policy;
    expect(text.match(/<0>[^<]+<\/0>/g)).toHaveLength(1);
    expect(text.match(/<1>[^<]+<\/1>/g)).toHaveLength(1);
    expect(text.indexOf("<0>")).toBeLessThan(text.indexOf("<1>"));
    expect(text).toContain("</0> \u00b7 <1>");
    expect(text.split("$t(app_domain)")).toHaveLength(2);
  });

  it("places the brand where each language needs it", () => {
    expect(commonLocales.de.hint_user_license_policy).toMatch(/\$t\(app_domain\)\.$/);
    expect(commonLocales.sv.hint_user_license_policy).toContain("$t(app_domain)s ");
  });

  it.each(Object.keys(commonLocales).filter((c) => c !== "en"))("%s is translated, not English", (code) => {
    // Words that read the same in the language are allowed.
    const sameAsEnglish = new Set(["ok", "hint_version"]);
    const untranslated = Object.keys(commonLocales.en).filter(
      (key) => !sameAsEnglish.has(key) && commonLocales[code][key] === commonLocales.en[key],
    );
    expect(untranslated).toEqual([]);
    expect(commonLocales[code].hint_install_carousel_3).toContain("35\u00d7");
  });

  it.each(productCodes)("product table %s keeps the brand words", (code) => {
    const table = productLocales[code];
    expect([table.app_name, table.app_domain, table.app_name_nodomain]).toEqual(["Corlumo", "Corlumo", "Corlumo"]);
    expect(table.copyright).toContain("Corlumo");
  });

  it("lays out the maker's pages per language", () => {
    const links = ["link_terms", "link_privacy", "link_installed", "link_uninstalled", "link_buy", "link_guide"];
    const en = productLocales.en;
    const enOrigin = new URL(en.link_terms).origin;
    expect(new URL(en.link_terms).pathname).toBe("/terms.html");
    expect(new URL(en.link_privacy).pathname).toBe("/privacy.html");

    const separateOrigins = new Set<string>();
    for (const code of productCodes.filter((c) => c !== "en")) {
      for (const key of links) {
        const url = new URL(productLocales[code][key]);
        const english = new URL(en[key]);
        expect(url.protocol).toBe("https:");
        if (["es", "it", "nl", "pt", "ru"].includes(code)) {
          expect(url.origin).toBe(enOrigin);
          expect(url.pathname).toBe(`/${code}${english.pathname}`);
        } else {
          expect(url.origin).not.toBe(enOrigin);
          expect(url.pathname).toBe(english.pathname);
          separateOrigins.add(`${code} ${url.origin}`);
        }
      }
    }
    // One site of its own for each of de, fr, hk and ja.
    expect(new Set([...separateOrigins].map((s) => s.split(" ")[1])).size).toBe(4);
  });
});
