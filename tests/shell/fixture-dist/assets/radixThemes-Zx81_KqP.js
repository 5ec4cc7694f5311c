export const React = { version: "18" };
