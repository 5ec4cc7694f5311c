import { AlertDialog, Button } from "@radix-ui/themes";
import { useTranslation } from "react-i18next";
import { useQuitStore } from "../stores/quit";
import { AlertBody, AlertContent, AlertIcon, BALANCED, DialogText, focusFirstButton } from "./AlertFrame";

/** Open while `error` is a non-empty text; neither Escape nor a click outside closes it. */
export function InstallFailDialog({ error, onRetry }: { error: string | null; onRetry(): void }) {
  const { t } = useTranslation();
  return (
    <AlertDialog.Root open={!!error}>
      <AlertContent onOpenAutoFocus={focusFirstButton} onEscapeKeyDown={(e) => e.preventDefault()}>
        <AlertIcon />
        <AlertDialog.Title align="center" className={BALANCED}>
          <DialogText text={t("install_faild")} />
        </AlertDialog.Title>
        <AlertBody description={error}>
          <AlertDialog.Action>
            <Button variant="solid" style={{ width: "100%" }} onClick={onRetry}>
              {t("retry")}
            </Button>
          </AlertDialog.Action>
          <AlertDialog.Action>
            <Button
              variant="outline"
              color="gray"
              style={{ width: "100%" }}
              onClick={() => useQuitStore.getState().quit()}
            >
              {t("quit")}
            </Button>
          </AlertDialog.Action>
        </AlertBody>
      </AlertContent>
    </AlertDialog.Root>
  );
}
