import i18next from "i18next";
import { AlertDialog, Button, Flex, IconButton } from "@radix-ui/themes";
import { Cross2Icon } from "@radix-ui/react-icons";
import { useQuitStore } from "../stores/quit";
import { track } from "../app/events";
import { AlertBody, AlertContent, AlertIcon, BALANCED, DialogText } from "./AlertFrame";

export function QuitDialog() {
  const { openQuitDialog, setOpenQuitDialog, quit } = useQuitStore();
  const t = i18next.t;
  const onOpenChange = (open: boolean) => {
    if (open) return;
    setOpenQuitDialog(false);
    track("QuitDialogClickCnacel");
  };
  return (
    <AlertDialog.Root open={openQuitDialog} onOpenChange={onOpenChange}>
      <AlertContent>
        <Flex justify="between" align="start">
          <AlertDialog.Title size="3" mb="0" className={BALANCED} style={{ marginTop: 4 }}>
            <DialogText text={t("quit_install")} />
          </AlertDialog.Title>
          <AlertDialog.Cancel>
            <IconButton size="1" radius="full" variant="ghost" color="gray" aria-label="close" style={{ color: "black" }}>
              <Cross2Icon />
            </IconButton>
          </AlertDialog.Cancel>
        </Flex>
        <AlertIcon />
        <AlertBody description={t("hint_quit_install")}>
          <AlertDialog.Action>
            <Button
              variant="solid"
              style={{ width: "100%" }}
              onClick={() => {
                track("QuitDialogClickQuit");
                quit();
              }}
            >
              {t("quit")}
            </Button>
          </AlertDialog.Action>
          <AlertDialog.Cancel>
            <Button variant="outline" color="gray" style={{ width: "100%" }}>
              {t("continue")}
            </Button>
          </AlertDialog.Cancel>
        </AlertBody>
      </AlertContent>
    </AlertDialog.Root>
  );
}
