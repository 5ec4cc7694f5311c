/** The page's own reload, one place for every caller (and for tests to watch). */
export const page = {
  reload(): void {
    window.location.reload();
  },
};
