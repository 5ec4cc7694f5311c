// The common frame of the page's three alert dialogs: the warning icon, the
// title, then a column with the description and the buttons one under the other.
import type { ReactNode } from "react";
import { AlertDialog, Flex } from "@radix-ui/themes";
import { WarningIcon } from "../icons";

export const alertContentStyle = {
  width: 275,
  maxWidth: 275,
  minHeight: 300,
  padding: "12px 16px",
} as const;

export function AlertIcon() {
  return <WarningIcon width={48} height={48} style={{ display: "block", margin: "20px auto" }} />;
}

export function AlertBody({ description, children }: { description: ReactNode; children: ReactNode }) {
  return (
    <Flex direction="column" gap="3" style={{ paddingLeft: 32, paddingRight: 32 }}>
      <AlertDialog.Description size="2" align="center" style={{ marginBottom: 12 }}>
        {description}
      </AlertDialog.Description>
      {children}
    </Flex>
  );
}

