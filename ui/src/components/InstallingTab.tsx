import { useEffect } from "react";
import { Box, Flex, Progress, Text } from "@radix-ui/themes";
import { useTranslation } from "react-i18next";
import { formatSize, type DownloadProgress } from "../api";
import { LightningIcon } from "../icons";
import type { InstallStep } from "../installer";
import { useInstall } from "../hooks/useInstall";
import { useInstallerStore } from "../stores/installer";
import { DRAG_REGION } from "../app/dragRegion";
import { Carousel } from "./Carousel";
import { InstallFailDialog } from "./InstallFailDialog";

const RUNNING: readonly InstallStep[] = ["info", "download", "verify_file", "install", "clean"];

/**
 * The bar's value: the share received, rounded, only at "download" once a
 * message has arrived and only while the share lies between 0 and 100;
 * otherwise none, and the bar is indeterminate.
 */
export function progressValue(step: InstallStep, progress: DownloadProgress | undefined): number | undefined {
  if (step !== "download" || !progress) return undefined;
  const share = (progress.progressTotal / progress.total) * 100;
  if (!Number.isFinite(share) || share < 0 || share > 100) return undefined;
  return Math.round(share);
}

export function InstallingTab({ next }: { next(): void }) {
  const { t } = useTranslation();
  const step = useInstallerStore((s) => s.step);
  const { error, progress, install } = useInstall();

  useEffect(() => {
    void install(next);
    // Once per mount; Retry runs it again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const running = RUNNING.includes(step);
  return (
    <Flex {...DRAG_REGION} direction="column" justify="end" height="100%" style={{ paddingBottom: 24 }}>
      <Carousel />
      <Box {...DRAG_REGION} style={{ paddingLeft: 32, paddingRight: 32 }}>
        {running && (
          <Box width="100%">
            <Progress key={step} size="3" value={progressValue(step, progress)} style={{ margin: "4px 0" }} />
            <Flex justify="between" align="center">
              <Text size="2">{t("hint_installer_step", { context: step })}</Text>
              {step === "download" && (
                <Text as="p" size="2" className="inline-flex items-center" style={{ gap: 4 }}>
                  <LightningIcon />
                  {formatSize(progress?.transferSpeed ?? 0, { fixed: 1 })}/s
                </Text>
              )}
            </Flex>
          </Box>
        )}
      </Box>
      <InstallFailDialog error={error} onRetry={() => void install(next)} />
    </Flex>
  );
}
