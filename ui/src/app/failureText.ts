import i18next from "i18next";
import type { InstallError } from "../installer";

const STEPS_WITH_TEXT = new Set(["info", "download", "verify_file", "install"]);

/** The failure dialog's text for a failed run, in the current language. */
export function failureText(error: InstallError): string {
  if (error.getSystemError() === "space") return i18next.t("hint_error_sapce");
  if (STEPS_WITH_TEXT.has(error.step)) return i18next.t("hint_error_step", { context: error.step });
  return i18next.t("hint_error_step_unkonw");
}
