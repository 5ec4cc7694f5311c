import { IconButton, Strong, Text } from "@radix-ui/themes";
import { Cross2Icon } from "@radix-ui/react-icons";
import { useTranslation } from "react-i18next";
import { BrandGlyph } from "../icons";
import { platformInstaller } from "../installer";
import { getCurrentWindow } from "../ipc/window";
import { useInstallerStore } from "../stores/installer";
import { DRAG_REGION } from "../app/dragRegion";

/** The page's own title bar: close button, brand, and a spacer that keeps the brand centred. */
export function TitleBar() {
  const { t } = useTranslation();
  // Re-rendered with the store; the button itself goes by the installer's own step.
  useInstallerStore((s) => s.step);
  const step = platformInstaller.step;
  const enabled = step === "none" || step === "installed";
  return (
    <header {...DRAG_REGION} className="flex items-center justify-between" style={{ padding: "12px 16px" }}>
      <IconButton
        radius="full"
        variant="ghost"
        aria-label="close"
        disabled={!enabled}
        className="group"
        style={{
          width: 11,
          height: 11,
          minWidth: 11,
          padding: 1,
          margin: 0,
          background: "#F25D51",
          color: "black",
        }}
        onClick={() => {
          void getCurrentWindow()
            .close()
            .catch(() => {});
        }}
      >
        <Cross2Icon width={9} height={9} className="opacity-0 group-hover:opacity-100" />
      </IconButton>
      <Text as="p" size="3" className="inline-flex items-center" style={{ gap: 6 }}>
        <BrandGlyph width="1em" height="1em" />
        <Strong style={{ fontSize: 14, lineHeight: "20px" }}>{t("app_domain")}</Strong>
      </Text>
      <div style={{ width: 11 }} />
    </header>
  );
}
