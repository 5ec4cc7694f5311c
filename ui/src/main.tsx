// The page's start-up. Module evaluation order is the start-up order: the
// installer, the analytics client, the texts, the test mode's store, the
// installer's store, the quit store with its close guard; then the body below.
import { platformInstaller } from "./startup/platform";
import "./startup/texts";
import "./stores/debug";
import "./stores/installer";
import "./stores/quit";
import { createRoot, type Root } from "react-dom/client";
import { sendParse } from "./analytics";
import { initI18n } from "./i18n";
import { captureConsole } from "./logs";
import { probeProxy } from "./api";
import { installDragRegions } from "./app/dragRegion";
import { readStorage, writeStorage } from "./app/storage";
import { track } from "./app/events";
import { App } from "./components/App";
import "./styles/index.css";
import "./assets/fonts.css";

const FIRST_OPEN_KEY = "first_open_uninstaller";

window.sendParse = sendParse;

const inited = platformInstaller.init();

initI18n();

document.addEventListener("contextmenu", (e) => e.preventDefault());
document.addEventListener("dragstart", (e) => e.preventDefault());
installDragRegions();

captureConsole();

void probeProxy().catch(() => {});

const element = document.getElementById("root");
/** The page's React root. */
export const root: Root | undefined = element ? createRoot(element) : undefined;
root?.render(<App />);

void inited.then(() => {
  track("OpenInstallationPackage");
  if (readStorage(FIRST_OPEN_KEY) !== "yes") {
    writeStorage(FIRST_OPEN_KEY, "yes");
    track("FirstOpenInstallationPackage");
  }
});
