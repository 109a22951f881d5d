import {
  command,
  type DesktopSettings,
  type DirectorSettings,
  type DirectorStatus,
  type DownloadKind,
  type DownloadPaths,
  type SettingsNotice,
  type RuntimeOverrides,
  type SamplingConfig,
  type VramSwapMode,
} from "./commands";
import { seedFrom, type EventPayloads } from "./events";

export const settings = {
  get: (): Promise<DesktopSettings> => command("get_settings", {}),
  save: (record: DesktopSettings): Promise<null> => command("save_settings", { settings: record }),
  /** Reads the record afresh, applies `change` to it and sends the whole record back. */
  async update(change: (record: DesktopSettings) => DesktopSettings): Promise<null> {
    const fresh = await command("get_settings", {});
    return command("save_settings", { settings: change(fresh) });
  },
  setLocale: (locale: string): Promise<null> => command("set_locale", { locale }),
  requireAttested: (): Promise<boolean> => command("get_require_attested_clients", {}),
  setRequireAttested: (enabled: boolean): Promise<null> => command("set_require_attested_clients", { enabled }),
  /** What the start found wrong with the settings file, asked once the page is up; null when nothing. */
  notice: (): Promise<SettingsNotice | null> => command("get_settings_notice", {}),
  swapMode: async (): Promise<VramSwapMode> => (await command("get_vram_swap_mode", {})).mode,
  setSwapMode: (mode: VramSwapMode): Promise<null> => command("set_vram_swap_mode", { mode }),
};

export const folders = {
  downloadPaths: (): Promise<DownloadPaths> => command("get_download_paths", {}),
  setDownloadPath: (kind: DownloadKind, path: string): Promise<null> => command("set_download_path", { kind, path }),
  /** The native picker, opened at the current folder of `kind`; null when cancelled. Stores nothing. */
  pick: (kind: DownloadKind): Promise<string | null> => command("pick_download_folder", { kind }),
  modelDirs: (): Promise<string[]> => command("get_model_dirs", {}),
  setModelDirs: (dirs: string[]): Promise<null> => command("set_model_dirs", { dirs }),
  addModelDir: (dir: string): Promise<null> => command("add_model_dir", { dir }),
  removeModelDir: (dir: string): Promise<null> => command("remove_model_dir", { dir }),
  /** Rescans; the list arrives as "model_list_changed". */
  rescan: (): Promise<null> => command("refresh_models", {}),
  openDataFolder: (): Promise<null> => command("open_data_folder", {}),
  openLogsFolder: (): Promise<null> => command("open_logs_folder", {}),
  openExternal: (url: string): Promise<null> => command("open_external", { url }),
};

/** The global sampling and launch settings; a model's own overrides win over them at its next load. */
export const generation = {
  sampling: (): Promise<SamplingConfig | null> => command("get_active_sampling", {}),
  setSampling: (sampling: SamplingConfig | null): Promise<null> => command("set_active_sampling", { sampling }),
  runtime: (): Promise<RuntimeOverrides> => command("get_active_runtime", {}),
  setRuntime: (runtime: RuntimeOverrides): Promise<null> => command("set_active_runtime", { runtime }),
};

export const director = {
  get: (): Promise<DirectorSettings> => command("get_director_settings", {}),
  set: (settings: DirectorSettings): Promise<DirectorSettings> => command("set_director_settings", { settings }),
  /**
   * The current status; nothing is announced. Later changes come as "director:status-changed", whose last
   * payload in the store the answer becomes.
   */
  status: (): Promise<DirectorStatus> =>
    seedFrom(
      "director:status-changed",
      command("director_status_snapshot", {}) as Promise<EventPayloads["director:status-changed"]>,
    ),
};
