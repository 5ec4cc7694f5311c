import type { InstallStep } from "./types";

const DISK_FULL = "(os error 28)";

export class BaseInstallError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "BaseInstallError";
  }

  /** "space" when the failure is a full disk. */
  getSystemError(): "space" | undefined {
    return this.message.includes(DISK_FULL) ? "space" : undefined;
  }
}

/** A failed installation run and the step at which it failed. */
export class InstallError extends BaseInstallError {
  constructor(
    message: string,
    readonly step: InstallStep,
  ) {
    super(message);
    this.name = "InstallError";
  }

  override toString(): string {
    return `InstallError {step: ${this.step}, message: ${this.message}}`;
  }
}
