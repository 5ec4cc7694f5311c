export const parse = (t) => t.split("\n");
