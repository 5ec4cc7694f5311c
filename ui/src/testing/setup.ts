// What jsdom lacks and the page's components use.
import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";

// Waits for what the page draws hold on a loaded machine: a page start
// imports every module afresh, which takes seconds when the machine is busy.
configure({ asyncUtilTimeout: 10000 });

class ResizeObserverStub {
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}

const w = window as any;
w.ResizeObserver ??= ResizeObserverStub;
const proto = window.HTMLElement.prototype as any;
proto.scrollIntoView ??= function () {};
proto.hasPointerCapture ??= function () {
  return false;
};
proto.setPointerCapture ??= function () {};
proto.releasePointerCapture ??= function () {};
w.matchMedia ??= (query: string) => ({
  matches: false,
  media: query,
  onchange: null,
  addListener() {},
  removeListener() {},
  addEventListener() {},
  removeEventListener() {},
  dispatchEvent: () => false,
});
