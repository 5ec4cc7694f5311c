import { Theme } from "@radix-ui/themes";
import { bg } from "../assets/images";
import { useInstallerStore } from "../stores/installer";
import { DRAG_REGION } from "../app/dragRegion";
import { TitleBar } from "./TitleBar";
import { InstallerTabs } from "./InstallerTabs";
import { QuitDialog } from "./QuitDialog";
import { DebugPanel } from "./DebugPanel";

export function App() {
  const step = useInstallerStore((s) => s.step);
  const showTitleBar = step === "none" || step === "installed";
  return (
    <Theme accentColor="blue" style={{ height: "100%" }}>
      <main {...DRAG_REGION} style={{ backgroundImage: `url("${bg}")` }}>
        {showTitleBar && <TitleBar />}
        <InstallerTabs />
        <QuitDialog />
      </main>
      <DebugPanel />
    </Theme>
  );
}
