export const icons = ["cross", "check", "globe"];
