// The common frame of the page's three alert dialogs: the warning icon, the
// title, then a column with the description and the buttons one under the other.
import { forwardRef, useCallback, useRef, type ComponentPropsWithoutRef, type KeyboardEvent, type ReactNode } from "react";
import i18next from "i18next";
import { AlertDialog, Flex } from "@radix-ui/themes";
import { WarningIcon } from "../icons";

export const alertContentStyle = {
  width: 275,
  maxWidth: 275,
  minHeight: 300,
  padding: "12px 16px",
} as const;

// The dialogs open now, the topmost last. Everything of the document outside
// the topmost one is inert: it takes neither the focus nor the pointer, so a
// dialog underneath is as unreachable as the page.
const openDialogs: HTMLElement[] = [];
const MADE_INERT = "data-inert-behind-dialog";

function updateInert() {
  const top = openDialogs.at(-1);
  for (const el of Array.from(document.body.children)) {
    const behind = top !== undefined && !el.contains(top);
    if (behind && !el.hasAttribute("inert")) {
      el.setAttribute(MADE_INERT, "");
      el.setAttribute("inert", "");
    } else if (!behind && el.hasAttribute(MADE_INERT)) {
      el.removeAttribute(MADE_INERT);
      el.removeAttribute("inert");
    }
  }
}

const TABBABLE = 'button:not(:disabled), a[href], input:not(:disabled), [tabindex]:not([tabindex="-1"])';

// Shift+Tab goes round the dialog's own controls. This WebKit reports a
// shifted Tab with the key "Unidentified" (its code is still "Tab"), which the
// dialog primitive's own focus loop, made for the key "Tab", lets through to
// the page behind.
function keepShiftTabInside(e: KeyboardEvent<HTMLDivElement>) {
  if (e.key === "Tab" || e.code !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
  e.preventDefault();
  const controls = Array.from(e.currentTarget.querySelectorAll<HTMLElement>(TABBABLE));
  if (controls.length === 0) return;
  const at = controls.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey
    ? controls[at <= 0 ? controls.length - 1 : at - 1]
    : controls[at === -1 || at === controls.length - 1 ? 0 : at + 1];
  next!.focus();
}

/** Gives the focus to the dialog's first button when it opens (for dialogs without a Cancel). */
export function focusFirstButton(e: Event) {
  const first = (e.currentTarget as HTMLElement).querySelector<HTMLElement>(TABBABLE);
  if (!first) return;
  e.preventDefault();
  first.focus({ preventScroll: true });
}

type ContentProps = ComponentPropsWithoutRef<typeof AlertDialog.Content>;

/**
 * The dialog's box: modal for the keyboard as well as the pointer. When it
 * opens, it notes where the focus was, the rest of the document turns inert
 * and the focus moves into it; Tab and Shift+Tab stay inside. When it
 * closes, the focus goes back where it was.
 */
export const AlertContent = forwardRef<HTMLDivElement, ContentProps>(function AlertContent(
  { onOpenAutoFocus, onCloseAutoFocus, onKeyDown, style, ...props },
  forwarded,
) {
  const node = useRef<HTMLDivElement | null>(null);
  const focusedBefore = useRef<Element | null>(null);
  const ref = useCallback(
    (el: HTMLDivElement | null) => {
      if (node.current && el !== node.current) {
        openDialogs.splice(openDialogs.indexOf(node.current), 1);
        updateInert();
      }
      node.current = el;
      if (typeof forwarded === "function") forwarded(el);
      else if (forwarded) forwarded.current = el;
    },
    [forwarded],
  );
  return (
    <AlertDialog.Content
      {...props}
      ref={ref}
      style={{ ...alertContentStyle, ...style }}
      onOpenAutoFocus={(e) => {
        focusedBefore.current = document.activeElement;
        if (node.current && !openDialogs.includes(node.current)) {
          openDialogs.push(node.current);
          updateInert();
        }
        onOpenAutoFocus?.(e);
      }}
      onCloseAutoFocus={(e) => {
        onCloseAutoFocus?.(e);
        if (e.defaultPrevented) return;
        // Back to where the focus was, such as a dialog underneath; the
        // primitive itself would look for a trigger button, and these
        // dialogs open without one.
        const before = focusedBefore.current;
        focusedBefore.current = null;
        if (before instanceof HTMLElement && before.isConnected && before !== document.body) {
          e.preventDefault();
          before.focus({ preventScroll: true });
        }
      }}
      onKeyDown={(e) => {
        onKeyDown?.(e);
        keepShiftTabInside(e);
      }}
    />
  );
});

export function AlertIcon() {
  return <WarningIcon width={48} height={48} style={{ display: "block", margin: "20px auto" }} />;
}

const japaneseWords = typeof Intl.Segmenter === "function" ? new Intl.Segmenter("ja", { granularity: "word" }) : null;

/**
 * A dialog's text. Japanese sets no spaces, and the engine would break a
 * line of it anywhere, inside a word too; in Japanese each word is kept on
 * one line, and lines break between words.
 */
export function DialogText({ text }: { text: string }) {
  if (i18next.language !== "ja" || !japaneseWords) return <>{text}</>;
  return (
    <>
      {Array.from(japaneseWords.segment(text), ({ segment, index }) => (
        <span key={index} className="whitespace-nowrap">
          {segment}
        </span>
      ))}
    </>
  );
}

/** The title and the texts of the 275 px dialogs break into lines of about equal length. */
export const BALANCED = "text-balance";

export function AlertBody({ description, children }: { description: string | null; children: ReactNode }) {
  return (
    <Flex direction="column" gap="3" style={{ paddingLeft: 32, paddingRight: 32 }}>
      <AlertDialog.Description size="2" align="center" className={BALANCED} style={{ marginBottom: 12 }}>
        {description && <DialogText text={description} />}
      </AlertDialog.Description>
      {children}
    </Flex>
  );
}
