import { useState, type MouseEvent } from "react";
import i18next from "i18next";
import { Box, Button, Checkbox, Flex, Link, Select, Strong, Text } from "@radix-ui/themes";
import { GlobeIcon } from "@radix-ui/react-icons";
import { Trans, useTranslation } from "react-i18next";
import { assertDiskSize } from "../api";
import { MIN_DISK_SPACE } from "../api/system";
import { productConfig } from "../config";
import { languageNames } from "../i18n/languages";
import { open } from "../ipc/shell";
import { icon } from "../assets/images";
import { useInstallerStore } from "../stores/installer";
import { useDebugStore } from "../stores/debug";
import { track } from "../app/events";
import { DRAG_REGION } from "../app/dragRegion";
import { DiskSpaceDialog } from "./DiskSpaceDialog";

function openLink(key: string, event: string) {
  return (e: MouseEvent) => {
    e.preventDefault();
    const address = i18next.t(key);
    void open(address).catch(() => {});
    track(event, { eventInfo: address });
  };
}

function displayName(code: string): string {
  return (languageNames as Record<string, string>)[code] ?? code;
}

export function ConfigTab({ next }: { next(): void }) {
  const { t, i18n } = useTranslation();
  const [consent, setConsent] = useState(true);
  const [diskDialog, setDiskDialog] = useState(false);
  const triggerOnClick = useDebugStore((s) => s.triggerOnClick);

  const onInstall = async () => {
    const { installerPath } = useInstallerStore.getState();
    if (await assertDiskSize(installerPath, MIN_DISK_SPACE)) next();
    else setDiskDialog(true);
  };

  const onLanguage = (code: string) => {
    void i18n.changeLanguage(code);
    track("SelectLanguage", { eventInfo: code });
  };

  return (
    <Flex {...DRAG_REGION} direction="column" align="center" height="100%" style={{ paddingLeft: 16, paddingRight: 16 }}>
      <img
        src={icon}
        alt=""
        width={80}
        height={80}
        draggable={false}
        onClick={(e) => triggerOnClick(e)}
        style={{ width: 80, height: 80, border: "1px solid #DDDDDD", borderRadius: 12, background: "white", marginTop: 32 }}
      />
      <Text as="p" size="4" align="center" style={{ marginTop: 12 }}>
        <Strong>{t("app_name_nodomain")}</Strong>
      </Text>
      <Button size="3" style={{ minWidth: 160, marginTop: 24 }} disabled={!consent} onClick={() => void onInstall()}>
        {t("install")}
      </Button>
      {/* One centred run of text in every language, the check box at the
          start of its first line: a line that wraps (most languages but
          English and the East Asian ones) stays centred and balanced rather
          than turning into a full-width block beside the box. */}
      <Text as="label" size="2" align="center" className="text-balance" style={{ marginTop: 28 }}>
        <Checkbox checked={consent} onCheckedChange={(v) => setConsent(v === true)} style={{ marginRight: 8 }} />
        <Trans
          i18nKey="hint_user_license_policy"
          components={[
            <Link key="terms" href="#" onClick={openLink("link_terms", "ClickLicenseAgreement")} />,
            <Link key="privacy" href="#" onClick={openLink("link_privacy", "ClickPrivacyPolicy")} />,
          ]}
        />
      </Text>
      <Flex flexGrow="1" width="100%" align="end" justify="between" style={{ marginBottom: 16 }}>
        <Box />
        <Select.Root value={i18n.language} onValueChange={onLanguage}>
          <Select.Trigger variant="surface">
            <Flex as="span" align="center" gap="1">
              <GlobeIcon />
              {displayName(i18n.language)}
            </Flex>
          </Select.Trigger>
          <Select.Content position="popper" style={{ maxHeight: 256 }}>
            {productConfig.languages.map((code) => (
              <Select.Item key={code} value={code}>
                {displayName(code)}
              </Select.Item>
            ))}
          </Select.Content>
        </Select.Root>
      </Flex>
      <DiskSpaceDialog open={diskDialog} onOpenChange={setDiskDialog} />
    </Flex>
  );
}
