import { Theme } from "@radix-ui/themes";
import { useTranslation } from "react-i18next";
import { bg } from "../assets/images";
import { useInstallerStore } from "../stores/installer";
import { DRAG_REGION } from "../app/dragRegion";
import { TitleBar } from "./TitleBar";
import { InstallerTabs } from "./InstallerTabs";
import { QuitDialog } from "./QuitDialog";
import { DebugPanel } from "./DebugPanel";

/** The document language of a page language ("hk" is Traditional Chinese as written in Hong Kong). */
export function documentLanguage(code: string): string {
  return code === "hk" ? "zh-HK" : code;
}

export function App() {
  const { i18n } = useTranslation();
  const step = useInstallerStore((s) => s.step);
  const showTitleBar = step === "none" || step === "installed";
  return (
    <Theme accentColor="blue" lang={documentLanguage(i18n.language)} style={{ height: "100%" }}>
      <main {...DRAG_REGION} style={{ backgroundImage: `url("${bg}")` }}>
        {showTitleBar && <TitleBar />}
        <InstallerTabs />
        <QuitDialog />
      </main>
      <DebugPanel />
    </Theme>
  );
}
