// What jsdom lacks and the page's components use.
import "@testing-library/jest-dom/vitest";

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
