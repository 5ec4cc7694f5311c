import { useCallback, useState } from "react";
import i18next from "i18next";
import { platformInstaller, InstallError } from "../installer";
import type { DownloadProgress } from "../api";
import { errorMessage } from "../api";
import { sendInstallerFailLog } from "../logs";
import { useInstallerStore } from "../stores/installer";
import { track } from "../app/events";
import { failureText } from "../app/failureText";

export interface UseInstall {
  error: string | null;
  progress: DownloadProgress | undefined;
  install(next: () => void): Promise<void>;
}

/** The installing screen's run of the installation, its failure text and latest progress. */
export function useInstall(): UseInstall {
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | undefined>(undefined);

  const install = useCallback(async (next: () => void) => {
    setError(null);
    track("StartInstall", { eventInfo: useInstallerStore.getState().installerPath, eventInfo1: "no" });
    try {
      await platformInstaller.installer({
        installerLang: i18next.language,
        downloadProgress: (message) => setProgress(message),
      });
    } catch (e) {
      const failure = e instanceof InstallError ? e : new InstallError(errorMessage(e), platformInstaller.step);
      setError(failureText(failure));
      console.error("installer fail", failure.toString());
      track("InstallFail", { error: failure.message, setp: failure.step });
      void sendInstallerFailLog().catch(() => {});
      return;
    }
    track("InstallSuccess");
    next();
  }, []);

  return { error, progress, install };
}
