import { AlertDialog, Button } from "@radix-ui/themes";
import { useTranslation } from "react-i18next";
import { formatSize } from "../api";
import { MIN_DISK_SPACE } from "../api/system";
import { AlertBody, AlertContent, AlertIcon, BALANCED, DialogText, focusFirstButton } from "./AlertFrame";

export function DiskSpaceDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const { t } = useTranslation();
  return (
    <AlertDialog.Root open={open} onOpenChange={onOpenChange}>
      <AlertContent onOpenAutoFocus={focusFirstButton}>
        <AlertIcon />
        <AlertDialog.Title align="center" className={BALANCED}>
          <DialogText text={t("install")} />
        </AlertDialog.Title>
        <AlertBody description={t("hint_error_sapce_mb", { size: formatSize(MIN_DISK_SPACE, { fixed: 0 }) })}>
          <AlertDialog.Action>
            <Button variant="solid" style={{ width: "100%" }}>
              {t("ok")}
            </Button>
          </AlertDialog.Action>
        </AlertBody>
      </AlertContent>
    </AlertDialog.Root>
  );
}
