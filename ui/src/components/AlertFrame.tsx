// The common frame of the page's three alert dialogs: the warning icon, the
// title, then a column with the description and the buttons one under the other.
import { forwardRef, useCallback, useRef, type ComponentPropsWithoutRef, type ReactNode } from "react";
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
// dialog underneath is as unreachable as the page. What the page's dialogs
// spare (ABOVE_PAGE_DIALOGS) stays reachable above them.
type OpenDialog = { node: HTMLElement; coversAll: boolean };
const openDialogs: OpenDialog[] = [];
const MADE_INERT = "data-inert-behind-dialog";

/**
 * Marks an element of the body that is no part of the page behind the
 * dialogs (the hidden test mode's button): the page's dialogs leave it
 * reachable above them, by the pointer and by Tab. Only a dialog that
 * covers everything (the test mode's own) makes it inert too.
 */
export const ABOVE_PAGE_DIALOGS = "data-above-page-dialogs";

const spared = (el: Element, top: OpenDialog) => !top.coversAll && el.hasAttribute(ABOVE_PAGE_DIALOGS);

const TABBABLE = 'button:not(:disabled), a[href], input:not(:disabled), [tabindex]:not([tabindex="-1"])';

/** What Tab goes round while `top` is the topmost dialog: the spared elements' controls, then the dialog's own. */
function tabRing(top: OpenDialog): HTMLElement[] {
  const above = Array.from(document.body.children).filter((el) => spared(el, top));
  const controls = (el: Element) => [
    ...(el.matches(TABBABLE) ? [el as HTMLElement] : []),
    ...Array.from(el.querySelectorAll<HTMLElement>(TABBABLE)),
  ];
  return [...above.flatMap(controls), ...controls(top.node).filter((el) => el !== top.node)];
}

// Tab and Shift+Tab go round the topmost dialog's controls (with the spared
// elements above it), before the dialog primitive sees the key: its own loop
// knows only its content, and it lets through a shifted Tab as this WebKit
// reports it, with the key "Unidentified" (its code is still "Tab").
function keepTabInside(e: KeyboardEvent) {
  const top = openDialogs.at(-1);
  if (!top || (e.key !== "Tab" && e.code !== "Tab") || e.altKey || e.ctrlKey || e.metaKey) return;
  e.preventDefault();
  e.stopPropagation();
  const ring = tabRing(top);
  if (ring.length === 0) return;
  const at = ring.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey
    ? ring[at <= 0 ? ring.length - 1 : at - 1]
    : ring[at === -1 || at === ring.length - 1 ? 0 : at + 1];
  next!.focus();
}

// The focus that moves to a spared element is kept from the dialog
// primitive, which would otherwise pull it back into the dialog.
function keepFocusAbove(e: FocusEvent) {
  const top = openDialogs.at(-1);
  const to = e.type === "focusin" ? e.target : e.relatedTarget;
  if (!top || !(to instanceof Element)) return;
  const owner = Array.from(document.body.children).find((el) => el.contains(to));
  if (owner && spared(owner, top)) e.stopPropagation();
}

let listening = false;

function updateInert() {
  const top = openDialogs.at(-1);
  for (const el of Array.from(document.body.children)) {
    const behind = top !== undefined && !el.contains(top.node) && !spared(el, top);
    if (behind && !el.hasAttribute("inert")) {
      el.setAttribute(MADE_INERT, "");
      el.setAttribute("inert", "");
    } else if (!behind && el.hasAttribute(MADE_INERT)) {
      el.removeAttribute(MADE_INERT);
      el.removeAttribute("inert");
    }
  }
  if (listening === (top !== undefined)) return;
  listening = top !== undefined;
  const listen = listening ? document.addEventListener.bind(document) : document.removeEventListener.bind(document);
  listen("keydown", keepTabInside, true);
  listen("focusin", keepFocusAbove, true);
  listen("focusout", keepFocusAbove, true);
}

/** Gives the focus to the dialog's first control when it opens (for dialogs without a Cancel). */
export function focusFirstButton(e: Event) {
  const first = (e.currentTarget as HTMLElement).querySelector<HTMLElement>(TABBABLE);
  if (!first) return;
  e.preventDefault();
  first.focus({ preventScroll: true });
}

type ContentProps = ComponentPropsWithoutRef<typeof AlertDialog.Content>;

/**
 * A dialog's box, modal for the keyboard as well as the pointer. When it
 * opens, it notes where the focus was, the rest of the document turns inert
 * and the focus moves into it; Tab and Shift+Tab stay inside. When it
 * closes, the focus goes back where it was. With `coversAll` it also covers
 * the elements that the page's dialogs spare (see ABOVE_PAGE_DIALOGS).
 */
export const ModalContent = forwardRef<HTMLDivElement, ContentProps & { coversAll?: boolean }>(function ModalContent(
  { coversAll = false, onOpenAutoFocus, onCloseAutoFocus, ...props },
  forwarded,
) {
  const node = useRef<HTMLDivElement | null>(null);
  const focusedBefore = useRef<Element | null>(null);
  const ref = useCallback(
    (el: HTMLDivElement | null) => {
      if (node.current && el !== node.current) {
        const at = openDialogs.findIndex((d) => d.node === node.current);
        if (at !== -1) openDialogs.splice(at, 1);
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
      onOpenAutoFocus={(e) => {
        focusedBefore.current = document.activeElement;
        if (node.current && !openDialogs.some((d) => d.node === node.current)) {
          openDialogs.push({ node: node.current, coversAll });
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
    />
  );
});

/** The box of the page's 275 px alert dialogs. */
export const AlertContent = forwardRef<HTMLDivElement, ContentProps>(function AlertContent({ style, ...props }, ref) {
  return <ModalContent {...props} ref={ref} style={{ ...alertContentStyle, ...style }} />;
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
