import { useEffect, useRef } from "react";
import i18next from "i18next";
import { Button, Flex, Strong, Text } from "@radix-ui/themes";
import { useTranslation } from "react-i18next";
import { finished } from "../assets/images";
import { platformInstaller } from "../installer";
import { open } from "../ipc/shell";
import { getCurrentWindow } from "../ipc/window";
import { useQuitStore } from "../stores/quit";
import { track } from "../app/events";
import { DRAG_REGION } from "../app/dragRegion";

export const START_NOW_DELAY_MS = 1000;

async function startNow(): Promise<void> {
  track("OpenApp");
  await getCurrentWindow().hide();
  await platformInstaller.open();
  useQuitStore.getState().quit();
}

export function FinishTab() {
  const { t } = useTranslation();
  const started = useRef(false);

  useEffect(() => {
    // Every close request on this screen opens the post-installation page.
    const registered = getCurrentWindow().onCloseRequested(async () => {
      await open(i18next.t("link_installed"));
    });
    registered.catch(() => {});
    return () => {
      void registered.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  const onStartNow = () => {
    // One launch, however often the button is pressed.
    if (started.current) return;
    started.current = true;
    setTimeout(() => {
      startNow().catch((e) => console.warn("start now", e));
    }, START_NOW_DELAY_MS);
  };

  return (
    <Flex {...DRAG_REGION} direction="column" align="center" justify="center" height="100%" style={{ paddingBottom: 24 }}>
      <img src={finished} alt="" draggable={false} style={{ width: 175, height: 120 }} />
      <Text as="p" size="4" style={{ marginTop: 12 }}>
        <Strong>{t("install_complete")}</Strong>
      </Text>
      <Text size="2" style={{ marginTop: 8, marginBottom: 32 }}>
        {t("hint_install_finished")}
      </Text>
      <Button size="3" style={{ minWidth: 160 }} onClick={onStartNow}>
        {t("start_now")}
      </Button>
    </Flex>
  );
}
