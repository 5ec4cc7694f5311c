// The product's settings, fixed when the page is built. Server addresses come
// from build-time variables (see env.d.ts); without them the page talks to
// the maker's production hosts.

function setting(value: string | undefined, fallback: string): string {
  const v = (value ?? "").trim();
  return v === "" ? fallback : v;
}

/** Addresses are kept without a closing "/", so that paths can be appended. */
function withoutClosingSlash(address: string): string {
  return address.replace(/\/+$/, "");
}

const DEFAULT_UPDATE_SERVER = "https://download.corlumo.example/new/bundlewide";

/** A comma-separated list of download servers; never empty. */
function serverList(value: string | undefined): string[] {
  const list = (value ?? "")
    .split(",")
    .map((s) => withoutClosingSlash(s.trim()))
    .filter((s) => s !== "");
  return list.length > 0 ? list : [DEFAULT_UPDATE_SERVER];
}

const env = import.meta.env;

export const productConfig = Object.freeze({
  app_name: "Corlumo",
  feedback_server: withoutClosingSlash(
    setting(env.VITE_CORLUMO_FEEDBACK_SERVER, "https://feedback.corlumo.example"),
  ),
  parse_server: withoutClosingSlash(
    setting(env.VITE_CORLUMO_PARSE_SERVER, "https://analytics.corlumo.example/parse"),
  ),
  official_website: setting(env.VITE_CORLUMO_OFFICIAL_WEBSITE, "https://www.corlumo.example"),
  parse_event_name: "VsqEvent",
  update_servers: Object.freeze(serverList(env.VITE_CORLUMO_UPDATE_SERVERS)) as readonly string[],
  languages: Object.freeze(["en", "ja", "hk", "de", "fr", "ru", "es", "it", "pt", "nl"]) as readonly string[],
  resource_link: "https://www.corlumo.example/resource",
  brand: "Corlumo",
  software_tag: "cl-vsq",
  uninstall_get_coupon_link: "https://www.corlumo.example/coupon",
});

export type ProductConfig = typeof productConfig;

/** The second Parse endpoint of the usage-event reporter. */
export const fallbackParseServer = withoutClosingSlash(
  setting(env.VITE_CORLUMO_FALLBACK_PARSE_SERVER, "https://analytics-backup.corlumo.example/parse"),
);

/** The analytics application id, shared by both Parse endpoints. */
export const analyticsAppId = setting(
  env.VITE_CORLUMO_ANALYTICS_APP_ID,
  "cLvSq7Ins4ller0Ana1yt1csApp1d8Xq2Wm5Tz9K",
);
