/** The two window flags the core forgets at exit, kept in the page's local storage. */
export interface GeneralFlags {
  minimizeToTray: boolean;
  confirmOnQuit: boolean;
}

const KEY = "quorva.general";
const DEFAULTS: GeneralFlags = { minimizeToTray: false, confirmOnQuit: false };

function storage(): Storage | undefined {
  try {
    return typeof window !== "undefined" ? window.localStorage : undefined;
  } catch {
    return undefined;
  }
}

export const generalFlags = {
  read(): GeneralFlags {
    try {
      const raw = storage()?.getItem(KEY);
      if (!raw) return { ...DEFAULTS };
      const v = JSON.parse(raw) as Partial<GeneralFlags>;
      return {
        minimizeToTray: typeof v.minimizeToTray === "boolean" ? v.minimizeToTray : DEFAULTS.minimizeToTray,
        confirmOnQuit: typeof v.confirmOnQuit === "boolean" ? v.confirmOnQuit : DEFAULTS.confirmOnQuit,
      };
    } catch {
      return { ...DEFAULTS };
    }
  },
  write(flags: GeneralFlags): void {
    try {
      storage()?.setItem(KEY, JSON.stringify(flags));
    } catch {
      // Private mode or a full store: the flags last until the app ends.
    }
  },
};
