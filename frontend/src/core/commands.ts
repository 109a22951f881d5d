import { invoke } from "../ipc";

/**
 * The commands this front end calls, with their arguments as the core's
 * command table reads them: each key in camelCase, the table's name for its
 * type, and whether it may be left out (or sent as null). A test holds this
 * list against the contract the C++ build writes, so the two cannot drift.
 */
export interface ArgSpec {
  readonly type: string;
  readonly optional?: boolean;
}

export const COMMANDS = {
  app_version: {},
  get_locale: {},
  set_general_settings: { minimizeToTray: { type: "bool" }, confirmOnQuit: { type: "bool" } },
  confirmed_quit: {},
  engine_status: {},
  bridge_status: {},
  list_models: {},
  list_install_queue: {},
  pause_install: {},
  resume_install: { installId: { type: "string" } },
  cancel_install_by_id: { installId: { type: "string" } },
  cancel_install: {},
  install_model: {
    repoOrUrl: { type: "string" },
    expectedSha256: { type: "string", optional: true },
    downloadMmproj: { type: "bool", optional: true },
  },
  set_ctx_length: { modelId: { type: "string" }, ctxLength: { type: "u32" } },
  set_locale: { locale: { type: "string" } },
  get_settings: {},
  save_settings: { settings: { type: "struct DesktopSettings" } },
  get_require_attested_clients: {},
  set_require_attested_clients: { enabled: { type: "bool" } },
  get_vram_swap_mode: {},
  set_vram_swap_mode: { mode: { type: "string" } },
  get_model_dirs: {},
  set_model_dirs: { dirs: { type: "path[]" } },
  add_model_dir: { dir: { type: "path" } },
  remove_model_dir: { dir: { type: "path" } },
  refresh_models: {},
  get_download_paths: {},
  set_download_path: { kind: { type: "string" }, path: { type: "string" } },
  pick_download_folder: { kind: { type: "string" } },
  open_data_folder: {},
  open_logs_folder: {},
  open_external: { url: { type: "string" } },
  start_bridge: {},
  stop_bridge: {},
  generate_pairing_qr: {},
  cancel_pairing: {},
  confirm_pairing: { deviceId: { type: "string" }, initiatorMessageB64: { type: "string" } },
  abort_pairing: { deviceId: { type: "string" } },
  list_paired_devices: {},
  remove_paired_device: { id: { type: "string" } },
  rename_paired_peer: { deviceId: { type: "string" }, newName: { type: "string" } },
  reset_paired_devices: {},
  list_revoked_peers: {},
  unrevoke_peer: { fingerprint: { type: "string" } },
  remove_model: { id: { type: "string" } },
  rename_model: { id: { type: "string" }, label: { type: "string" } },
  set_active_model: { id: { type: "string" } },
  download_mmproj_for_installed: { modelId: { type: "string" } },
  warm_llm: { modelId: { type: "string" } },
  unload_active_model: { kind: { type: "string" } },
  probe_ollama: {},
  disk_space: {},
  preflight_report: {},
  get_redacted_diagnostics: {},
  get_full_diagnostics: { theme: { type: "string", optional: true }, locale: { type: "string", optional: true } },
  set_status_visible: { visible: { type: "bool" } },
  runtime_counters_snapshot: {},
  system_metrics_snapshot: {},
  take_first_handshake_celebration: {},
  mark_chat_started: {},
  get_settings_notice: {},
  get_downloads_notice: {},
  remove_download_part: { path: { type: "string" } },
  image_runner_status: {},
  system_capabilities: {},
  classify_fit: { sizeBytes: { type: "u64" }, caps: { type: "struct SystemCaps" } },
  set_hardware_choice: { choice: { type: "HardwareChoice" } },
  curated_llms_for_host: { caps: { type: "struct SystemCaps" } },
  hf_search: { query: { type: "string" }, limit: { type: "u32" } },
  hf_search_sorted: { query: { type: "string" }, limit: { type: "u32" }, sort: { type: "string" } },
  hf_trending: { limit: { type: "u32" }, sort: { type: "string" } },
  hf_files: { repo: { type: "string" } },
  hf_readme: { repo: { type: "string" } },
  hf_org_avatar: { slug: { type: "string" } },
  get_active_sampling: {},
  set_active_sampling: { sampling: { type: "struct SamplingConfig", optional: true } },
  get_active_runtime: {},
  set_active_runtime: { runtime: { type: "struct RuntimeOverrides" } },
  get_ctx_length: { modelId: { type: "string" } },
  get_director_settings: {},
  set_director_settings: { settings: { type: "struct DirectorSettingsDto" } },
  director_status_snapshot: {},
  get_model_overrides: { modelId: { type: "string" } },
  set_model_overrides: { modelId: { type: "string" }, overrides: { type: "struct ModelOverrides" } },
  estimate_llm_vram: { modelId: { type: "string" }, overrides: { type: "struct ModelOverrides" } },
  list_image_models: {},
  list_image_models_fit: {},
  list_image_loras: {},
  get_lora_sidecar: { loraId: { type: "string" } },
  image_backend_capabilities: {},
  list_curated_image_models: {},
  photomaker_status: {},
  install_photomaker_v1: {},
  uninstall_photomaker_v1: {},
  get_flux_companion_status: {},
  install_flux_companions: {},
  cancel_install_flux_companions: { installId: { type: "string" } },
  install_image_model: { assetRef: { type: "string" } },
  install_lora: { assetRef: { type: "string" } },
  delete_image_model: { modelId: { type: "string" } },
  delete_lora: { loraId: { type: "string" } },
  set_active_image_model: { modelId: { type: "string", optional: true } },
  set_active_loras: { loras: { type: "ImageLoraBinding[]" } },
  set_image_model_defaults: {
    modelId: { type: "string" },
    defaults: { type: "struct ImageGenerationDefaults", optional: true },
  },
  get_image_model_overrides: { modelId: { type: "string" } },
  set_image_model_overrides: { modelId: { type: "string" }, overrides: { type: "struct ImageModelOverrides" } },
  list_compatible_loras: { baseId: { type: "string" } },
  list_compatible_vaes: { baseId: { type: "string" } },
  civitai_search: {
    query: { type: "string" },
    types: { type: "string[]" },
    baseModels: { type: "string[]", optional: true },
    sort: { type: "string", optional: true },
  },
  civitai_model: { modelId: { type: "u64" } },
  civitai_version_by_hash: { sha256: { type: "string" } },
  install_civitai_model: { versionId: { type: "u64" }, fileId: { type: "u64" } },
  install_civitai_lora: { versionId: { type: "u64" }, fileId: { type: "u64" } },
} as const satisfies Record<string, Record<string, ArgSpec>>;

export type CommandName = keyof typeof COMMANDS;

/** The whole settings record; the page changes only the keys it shows and sends the rest back as read. */
/** What the start found wrong with the settings file; null from the core when it read whole. */
export interface SettingsNotice {
  state: "partial" | "unreadable" | "too_large" | "directory";
  /** partial: the keys that took their defaults. */
  reset_keys: string[];
  path: string;
  /** Where the damaged file was kept; null when it stayed in place. */
  kept_as: string | null;
}

/** What the start could not restore from a damaged list of paused downloads; null when it read whole. */
export interface DownloadsNotice {
  /** The list's file. */
  path: string;
  /** Where the damaged list was kept; null when it stayed in place. */
  kept_as: string | null;
  /** The downloads a damaged list lost, by their ids, as far as those could be read. */
  downloads: string[];
  /** The same downloads with what the user knows them by: "model · file", the file's name, else the id. */
  lost?: { id: string; name: string }[];
  /** The downloads whose entries read but were not accepted. */
  refused?: string[];
  /** The partly downloaded files of both, which no row resumes now (never a link, never a file no entry named). */
  part_files: string[];
  /** The same files with their sizes. */
  parts?: { path: string; bytes: number }[];
  /** Something other than a file stands where the list goes: it was not read, and pauses are not kept. */
  not_a_file?: boolean;
}

export interface DesktopSettings {
  backend_port: number;
  autostart: boolean;
  locale: string;
  hf_api_enabled: boolean;
  civitai_api_enabled: boolean;
  bridge_bind_address: string | null;
  bridge_auto_start: boolean;
  require_attested_clients: boolean;
  model_dirs: string[];
  download_paths: DownloadPaths;
  [key: string]: unknown;
}

export type BridgeState = "idle" | "starting" | "waiting_for_peer" | "connected" | "stopping" | "failed";
export interface PeerDescriptor {
  device_id: string;
  display_name: string;
  opened_at: number;
}
/** Whether a phone can pair now; `reason` says why not, `notice` what limits a pairing that works. */
export interface PairingReadiness {
  available: boolean;
  reason: "keyring_locked" | "keyring_unavailable" | "link_failed" | null;
  /** "keyring_missing": pairings last only until a reboot, until the desktop has a default keyring. */
  notice?: "keyring_missing" | null;
}
export interface BridgeStatus {
  state: BridgeState;
  peer_display_name: string | null;
  peers: PeerDescriptor[];
  /** In the status commands' answers; the "bridge_status:changed" event leaves it out. */
  pairing?: PairingReadiness;
}
export interface PairingBundle {
  payload: string;
  expires_at_unix: number;
  ttl_seconds: number;
  fingerprint: string;
}
export interface PairingConfirmation {
  response_message_b64: string | null;
  fingerprint: string;
  paired_at_unix: number;
}
export interface DeviceAttestation {
  verdict: string;
  platform: string;
  reason?: string;
  received_unix: number;
  [key: string]: unknown;
}
export interface PairedDevice {
  id: string;
  display_name: string;
  last_seen_unix: number;
  online: boolean;
  fingerprint: string;
  fingerprint_version: number;
  attestation?: DeviceAttestation;
}

export type DownloadKind = "llm" | "image" | "lora";
export type DownloadPaths = Record<DownloadKind, string>;
export type VramSwapMode = "auto" | "force_coexist" | "force_swap";

/** Sampling settings: the four numbers every record carries, the rest optional (null = the engine's own). */
export interface SamplingConfig {
  temperature: number;
  top_p: number;
  top_k: number;
  max_tokens: number;
  min_p?: number | null;
  repeat_penalty?: number | null;
  presence_penalty?: number | null;
  frequency_penalty?: number | null;
  seed?: number | null;
  stop?: string[] | null;
  [key: string]: unknown;
}

/** Launch settings of llama-server; null or missing = not set. */
export interface RuntimeOverrides {
  context_length?: number | null;
  gpu_layers?: number | null;
  gpu_offload_auto?: boolean | null;
  cpu_threads?: number | null;
  eval_batch_size?: number | null;
  max_concurrent?: number | null;
  flash_attention?: boolean | null;
  keep_in_memory?: boolean | null;
  unified_kv_cache?: boolean | null;
  rope_freq_base?: number | null;
  rope_freq_scale?: number | null;
  tensor_split?: string | null;
  gpu_devices?: string | null;
}

export interface ModelOverrides {
  sampling: SamplingConfig | null;
  runtime: RuntimeOverrides | null;
}

export interface CtxLength {
  model_id: string;
  ctx_length: number;
  ram_estimate_bytes: number;
}

export interface VramEstimate {
  model_bytes: number;
  kv_cache_bytes: number;
  compute_bytes: number;
  total_bytes: number;
  available_bytes: number | null;
  total_vram_bytes: number | null;
  memory_kind: "vram" | "unified";
  breakdown: string;
}

export interface DirectorSettings {
  director_model_id: string | null;
  max_personas_override: number | null;
  mode: "auto" | "manual";
}

export type DirectorLoadReason = "same_as_active" | "unknown_vram" | "insufficient_vram" | "concurrent";

export interface DirectorStatus {
  active_model: string | null;
  director_model: string | null;
  concurrent: boolean;
  vram_free_mib: number | null;
  load_reason: DirectorLoadReason;
  mode: "auto" | "manual";
  max_personas_override: number | null;
}

/** What each command resolves with; records not read by a page yet stay `unknown`. */
export interface CommandResults {
  app_version: string;
  get_locale: string;
  set_general_settings: null;
  confirmed_quit: null;
  engine_status: unknown;
  bridge_status: BridgeStatus;
  list_models: unknown[];
  list_install_queue: unknown[];
  pause_install: null;
  resume_install: null;
  cancel_install_by_id: null;
  cancel_install: null;
  install_model: string;
  set_ctx_length: CtxLength;
  set_locale: null;
  get_settings: DesktopSettings;
  save_settings: null;
  get_require_attested_clients: boolean;
  set_require_attested_clients: null;
  get_vram_swap_mode: { mode: VramSwapMode };
  set_vram_swap_mode: null;
  get_model_dirs: string[];
  set_model_dirs: null;
  add_model_dir: null;
  remove_model_dir: null;
  refresh_models: null;
  get_download_paths: DownloadPaths;
  set_download_path: null;
  pick_download_folder: string | null;
  open_data_folder: null;
  open_logs_folder: null;
  open_external: null;
  start_bridge: BridgeStatus;
  stop_bridge: BridgeStatus;
  generate_pairing_qr: PairingBundle;
  cancel_pairing: null;
  confirm_pairing: PairingConfirmation;
  abort_pairing: null;
  list_paired_devices: PairedDevice[];
  remove_paired_device: null;
  rename_paired_peer: null;
  reset_paired_devices: null;
  list_revoked_peers: string[];
  unrevoke_peer: boolean;
  remove_model: null;
  rename_model: null;
  set_active_model: null;
  download_mmproj_for_installed: null;
  warm_llm: null;
  unload_active_model: null;
  probe_ollama: { installed: boolean; running: boolean };
  disk_space: { free_bytes: number; total_bytes: number };
  preflight_report: { webview2: boolean; vcredist: boolean };
  get_redacted_diagnostics: string;
  get_full_diagnostics: string;
  set_status_visible: null;
  runtime_counters_snapshot: unknown;
  system_metrics_snapshot: unknown;
  take_first_handshake_celebration: boolean;
  mark_chat_started: null;
  get_settings_notice: SettingsNotice | null;
  get_downloads_notice: DownloadsNotice | null;
  remove_download_part: null;
  image_runner_status: unknown;
  system_capabilities: unknown;
  classify_fit: unknown;
  set_hardware_choice: null;
  curated_llms_for_host: unknown;
  hf_search: unknown[];
  hf_search_sorted: unknown[];
  hf_trending: unknown[];
  hf_files: unknown[];
  hf_readme: string | null;
  hf_org_avatar: { data_uri: string };
  get_active_sampling: SamplingConfig | null;
  set_active_sampling: null;
  get_active_runtime: RuntimeOverrides;
  set_active_runtime: null;
  get_ctx_length: CtxLength;
  get_director_settings: DirectorSettings;
  set_director_settings: DirectorSettings;
  director_status_snapshot: DirectorStatus;
  get_model_overrides: ModelOverrides;
  set_model_overrides: null;
  estimate_llm_vram: VramEstimate;
  list_image_models: unknown[];
  list_image_models_fit: unknown;
  list_image_loras: unknown[];
  get_lora_sidecar: unknown;
  image_backend_capabilities: unknown;
  list_curated_image_models: unknown[];
  photomaker_status: unknown;
  install_photomaker_v1: unknown;
  uninstall_photomaker_v1: unknown;
  get_flux_companion_status: unknown;
  install_flux_companions: string;
  cancel_install_flux_companions: null;
  install_image_model: string;
  install_lora: string;
  delete_image_model: null;
  delete_lora: null;
  set_active_image_model: null;
  set_active_loras: unknown[];
  set_image_model_defaults: unknown;
  get_image_model_overrides: unknown;
  set_image_model_overrides: null;
  list_compatible_loras: unknown[];
  list_compatible_vaes: unknown[];
  civitai_search: unknown[];
  civitai_model: unknown;
  civitai_version_by_hash: unknown;
  install_civitai_model: string;
  install_civitai_lora: string;
}

// Every command has a result type and every result type a command.
const resultsCoverCommands: [Exclude<CommandName, keyof CommandResults>, Exclude<keyof CommandResults, CommandName>] extends [
  never,
  never,
]
  ? true
  : false = true;
void resultsCoverCommands;

type ValueOf<T extends string> = T extends "string" | "path"
  ? string
  : T extends "bool"
    ? boolean
    : T extends "u32" | "u64"
      ? number
      : T extends "string[]" | "path[]"
        ? string[]
        : unknown;

type Spec<N extends CommandName> = (typeof COMMANDS)[N];
type OptionalKeys<S> = { [K in keyof S]: S[K] extends { optional: true } ? K : never }[keyof S];
type RequiredKeys<S> = Exclude<keyof S, OptionalKeys<S>>;
type TypeOf<S, K extends keyof S> = S[K] extends { type: infer T extends string } ? ValueOf<T> : never;

/** The argument object of command `N`. */
export type ArgsOf<N extends CommandName> = {
  [K in RequiredKeys<Spec<N>>]: TypeOf<Spec<N>, K>;
} & {
  [K in OptionalKeys<Spec<N>>]?: TypeOf<Spec<N>, K> | null;
};

/** Runs a declared command with its typed arguments. */
export function command<N extends CommandName>(name: N, args: ArgsOf<N>): Promise<CommandResults[N]> {
  return invoke<CommandResults[N]>(name, args as Record<string, unknown>);
}
