import { isIpcError } from "../ipc";
import { command } from "./commands";
import { seedFrom, type EventPayloads } from "./events";
import type { EngineStatus } from "./models";

/** "system_metrics:tick": host memory now. GPU figures are null when no tool could tell. */
export interface SystemMetrics {
  free_ram_bytes: number;
  free_ram_ratio_pct: number;
  vram_used_mb: number | null;
  vram_total_mb: number | null;
  vram_free_mb: number | null;
  gpu_class: string;
  headroom: "ok" | "tight" | "swap";
}

/** "runtime_metrics:changed": the stream a phone is reading. */
export interface RuntimeMetrics {
  tps: number | null;
  last_token_at_unix_ms: number;
  ctx_used: number;
  ctx_max: number;
  streaming: boolean;
}

/** `runtime_counters_snapshot` and "runtime_counters:changed"; counted since the app started. */
export interface RuntimeCounters {
  last_tokens_served: number;
  last_stream_ended_at_unix_s: number;
  chats_today: number;
  tokens_today: number;
  recent_tps_samples: (number | null)[];
}

/** The host record; passed back whole as `caps`. */
export interface SystemCaps {
  total_ram_bytes: number;
  free_ram_bytes: number;
  vram_bytes: number;
  cpu_threads: number;
  gpu_name: string | null;
  gpu_class: string;
  [key: string]: unknown;
}

export interface FitVerdict {
  fit: "fits_comfortably" | "fits_tight" | "may_swap";
  speed: "fast" | "ok" | "slow";
  gpu_offload: boolean;
}

export interface ServerCheck {
  installed: boolean;
  running: boolean;
}

export interface DiskSpace {
  free_bytes: number;
  total_bytes: number;
}

export interface PreflightFlags {
  webview2: boolean;
  vcredist: boolean;
}

export type ImageWarmState = "idle" | "warming" | "warm";

/** What the Home page reads of `image_runner_status`. */
export interface RunnerStatus {
  installed: boolean;
  image_warm_state?: ImageWarmState;
  active_model_name?: string | null;
  [key: string]: unknown;
}

export type HardwareChoice = "auto" | "embedded";

/**
 * A figure that a later version provides: resolves undefined when the core answers not_implemented, so the
 * page leaves it out instead of showing an error. Every other rejection passes through.
 */
export async function unlessUnbuilt<T>(p: Promise<T>): Promise<T | undefined> {
  try {
    return await p;
  } catch (e) {
    if (isIpcError(e) && e.kind === "not_implemented") return undefined;
    throw e;
  }
}

/**
 * `image_runner_status`: the state "image_runner_install:done" carries, so its answer stands in the store as
 * that event's last payload.
 */
export function runnerStatus(): Promise<unknown> {
  return seedFrom(
    "image_runner_install:done",
    command("image_runner_status", {}) as Promise<EventPayloads["image_runner_install:done"]>,
  );
}

/**
 * The live status of the Home page. Each snapshot's answer is also its event's last payload in the event
 * store, where every page reads it.
 */
export const status = {
  engine: (): Promise<EngineStatus> =>
    seedFrom("engine_status:changed", command("engine_status", {}) as Promise<EngineStatus>),
  /** While shown, the core sends the periodic and per-stream figures. */
  setVisible: (visible: boolean): Promise<null> => command("set_status_visible", { visible }),
  /** Measures now and answers the figures; a "system_metrics:tick" follows when they changed. */
  measure: (): Promise<SystemMetrics | null> =>
    seedFrom("system_metrics:tick", command("system_metrics_snapshot", {}) as Promise<SystemMetrics | null>),
  counters: (): Promise<RuntimeCounters> =>
    seedFrom("runtime_counters:changed", command("runtime_counters_snapshot", {}) as Promise<RuntimeCounters>),
  markChatStarted: (): Promise<null> => command("mark_chat_started", {}),
  /** True once per run of the app. */
  takeCelebration: (): Promise<boolean> => command("take_first_handshake_celebration", {}),
  runner: (): Promise<RunnerStatus> => runnerStatus() as Promise<RunnerStatus>,
};

/** This computer and how a model file would run on it. */
export const hardware = {
  capabilities: async (): Promise<SystemCaps> => (await command("system_capabilities", {})) as SystemCaps,
  classifyFit: async (sizeBytes: number, caps: SystemCaps): Promise<FitVerdict> =>
    (await command("classify_fit", { sizeBytes, caps })) as FitVerdict,
  /** Kept until the app quits. */
  setChoice: (choice: HardwareChoice): Promise<null> => command("set_hardware_choice", { choice }),
};

/** The Diagnostics page's reports and folders. */
export const diagnostics = {
  short: (): Promise<string> => command("get_redacted_diagnostics", {}),
  full: (theme: string): Promise<string> => command("get_full_diagnostics", { theme }),
  /** Installed, and answering on its port (1 s check). */
  engineCheck: (): Promise<ServerCheck> => command("probe_ollama", {}),
  disk: (): Promise<DiskSpace> => command("disk_space", {}),
  preflight: (): Promise<PreflightFlags> => command("preflight_report", {}),
  openLogs: (): Promise<null> => command("open_logs_folder", {}),
  openData: (): Promise<null> => command("open_data_folder", {}),
};

const FIT_WORDS: Record<FitVerdict["fit"], string> = {
  fits_comfortably: "Fits well",
  fits_tight: "Fits, tight",
  may_swap: "May not fit",
};
const SPEED_WORDS: Record<FitVerdict["speed"], string> = { fast: "fast", ok: "usable speed", slow: "slow" };

/** "Fits well, fast, GPU". */
export function fitWords(v: FitVerdict): string {
  const parts = [FIT_WORDS[v.fit] ?? v.fit, SPEED_WORDS[v.speed] ?? v.speed];
  if (v.gpu_offload) parts.push("GPU");
  return parts.join(", ");
}

/**
 * Bytes as "77 B", "59 KiB", "512 MiB", "12.3 GiB" (units of 1024, named as the Downloads page names
 * them). Each unit is kept while its rounded figure stays below 1024, so nothing reads "1024 KiB"; a small
 * file reads its own size, not "0 MiB" or "1 MiB".
 */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "—";
  if (Math.round(bytes) < 1024) return `${Math.round(bytes)} B`;
  const kib = Math.round(bytes / 1024);
  if (kib < 1024) return `${kib} KiB`;
  const mib = Math.round(bytes / 1024 ** 2);
  if (mib < 1024) return `${mib} MiB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GiB`;
}

/** Copies text: the clipboard API where allowed, else the selection-based copy. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Refused (no permission, no focus): fall through to the older way.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.focus();
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}
