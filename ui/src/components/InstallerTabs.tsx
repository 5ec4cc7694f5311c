import { useState } from "react";
import { Tabs } from "@radix-ui/themes";
import { ConfigTab } from "./ConfigTab";
import { InstallingTab } from "./InstallingTab";
import { FinishTab } from "./FinishTab";

// The screens are not a tab list: a pressed screen takes the focus without a ring.
const CONTENT_STYLE = { height: "100%", outline: "none" } as const;

export type Tab = "config" | "start" | "finish";

/** The three screens in a row; each moves on through `next`, none leads back. */
export function InstallerTabs() {
  const [tab, setTab] = useState<Tab>("config");
  return (
    <Tabs.Root value={tab} style={{ flex: "1 1 0", minHeight: 0 }}>
      <Tabs.Content value="config" style={CONTENT_STYLE}>
        <ConfigTab next={() => setTab("start")} />
      </Tabs.Content>
      <Tabs.Content value="start" style={CONTENT_STYLE}>
        <InstallingTab next={() => setTab("finish")} />
      </Tabs.Content>
      <Tabs.Content value="finish" style={CONTENT_STYLE}>
        <FinishTab />
      </Tabs.Content>
    </Tabs.Root>
  );
}
