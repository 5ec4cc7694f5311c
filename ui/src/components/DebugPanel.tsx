import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { AlertDialog, Button, Flex, Text, TextField } from "@radix-ui/themes";
import { getMachineId } from "../api";
import { FALLBACK_MACHINE_ID } from "../api/system";
import { useDebugStore } from "../stores/debug";
import { useInstallerStore } from "../stores/installer";
import { ABOVE_PAGE_DIALOGS, ModalContent, focusFirstButton } from "./AlertFrame";

export function DebugDialog({
  open,
  onOpenChange,
  userId,
  url,
  onUrlChange,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  userId: string;
  url: string;
  onUrlChange(url: string): void;
}) {
  return (
    <AlertDialog.Root open={open} onOpenChange={onOpenChange}>
      <ModalContent coversAll maxWidth="450px" lang="zh-CN" onOpenAutoFocus={focusFirstButton}>
        <AlertDialog.Title>测试</AlertDialog.Title>
        <AlertDialog.Description size="2" className="!select-text my-2">
          UserID: {userId}
        </AlertDialog.Description>
        <TextField.Root placeholder="测试服务器URL" value={url} onChange={(e) => onUrlChange(e.target.value)} />
        <Flex className="flex gap-3 justify-end pt-3">
          <AlertDialog.Action>
            <Button variant="soft" onClick={() => useDebugStore.getState().removeDebugTest()}>
              退出测试
            </Button>
          </AlertDialog.Action>
          <AlertDialog.Action>
            <Button variant="solid" onClick={() => useDebugStore.getState().setDebugServerUrl(url)}>
              确定
            </Button>
          </AlertDialog.Action>
        </Flex>
      </ModalContent>
    </AlertDialog.Root>
  );
}

/** The hidden test mode's "Debug" button and dialog; shown with the mode on at step "none". */
export function DebugPanel() {
  const debugTest = useDebugStore((s) => s.debugTest);
  const step = useInstallerStore((s) => s.step);
  const [open, setOpen] = useState(false);
  const [url, setUrl] = useState(() => useDebugStore.getState().debugServerUrl ?? "");
  const [userId, setUserId] = useState(FALLBACK_MACHINE_ID);

  useEffect(() => {
    let alive = true;
    void getMachineId().then((id) => {
      if (alive) setUserId(id);
    });
    const unsubscribe = useDebugStore.subscribe(
      (s) => s.debugTest,
      (on) => {
        if (on) setOpen(true);
      },
    );
    return () => {
      alive = false;
      unsubscribe();
    };
  }, []);

  if (!debugTest || step !== "none") return null;
  // The button belongs to the test mode, not to the page: it stays usable
  // above the page's dialogs, such as the failure dialog after a failed
  // installation.
  return (
    <>
      {createPortal(
        <button
          type="button"
          {...{ [ABOVE_PAGE_DIALOGS]: "" }}
          className="fixed left-32 top-2 z-40 pointer-events-auto hover:underline"
          onClick={() => setOpen(true)}
        >
          Debug
        </button>,
        document.body,
      )}
      <DebugDialog open={open} onOpenChange={setOpen} userId={userId} url={url} onUrlChange={setUrl} />
    </>
  );
}
