import type { BridgeStatus, DirectorStatus } from "./commands";
import type { ImageRunnerStatus, LoraBinding } from "./images";
import type { EngineStatus, ModelInfo } from "./models";
import type { RuntimeCounters, RuntimeMetrics, SystemMetrics } from "./status";

/** An install's bytes so far; `stage` is "verifying" once the download is whole. */
export interface InstallProgress {
  id: string;
  downloaded: number;
  total: number;
  stage?: string;
  bytes_per_second?: number;
}

/** A failed install, or the warning after a finished one; `hint` says what the core found. */
export interface InstallFailure {
  id: string;
  reason: string;
  hint?: string;
}

/** Why a download stopped, when the core could tell; "other" says no more than the reason. */
export type InstallFailureClass =
  | "rate_limited"
  | "server_failed"
  | "connection_lost"
  | "stalled"
  | "wrong_range"
  | "not_available"
  | "checksum"
  | "disk_full"
  | "other";

/** What the server said about a refused file, where it said more than the class. */
export type InstallFailureCause = "not_found" | "not_allowed" | "sign_in_required" | "early_access" | "link_expired";

/** An install paused by the user or the queue, or by a failure that may resume (then classed). */
export interface InstallPaused {
  id: string;
  downloaded: number;
  total: number;
  /** The whole file is on disk but couldn't be moved into place: what the core found, as a failure's hint. */
  hint?: string;
  failure_class?: InstallFailureClass;
  /** Seconds the server asked to wait. */
  retry_after_secs?: number;
  cause?: InstallFailureCause;
  /** A Resume that fetched nothing because Settings switch this source off. */
  switched_off?: "hub" | "catalog";
}

/** A language-model install that failed, classed when the core could tell why. */
export interface ModelInstallFailure extends InstallFailure {
  failure_class?: InstallFailureClass;
  retry_after_secs?: number;
  cause?: InstallFailureCause;
}

/** An image install's event: its queue entry's id when that differs from `id` (a catalog install's). */
export interface QueueNamed {
  queue_id?: string;
}

/** A phone's catalog install names its row ("model name · file name") in each of its events. */
export interface RowNamed {
  name?: string;
}

export interface ImageWarm {
  model_id: string | null;
  stage: "warming" | "warm" | "failed";
}

/**
 * Each event the core sends the page, with its payload. The page subscribes to every one of them (see
 * events.ts); `EVENT_SHAPES` says the same at run time, and a test holds it against the contract the C++
 * build writes.
 */
export interface EventPayloads {
  "engine_status:changed": EngineStatus;
  "engine:auto_loaded": { model_id: string };
  "engine_install:progress": { percent: number; stage: string };
  "engine_install:done": { [K in never]: never };
  "engine_install:failed": { reason: string };
  "settings:active-model-changed": { id: string };
  "settings:active-image-model-changed": { model_id: string | null };
  "settings:active-loras-changed": { loras: LoraBinding[] };
  model_list_changed: ModelInfo[];
  "model_install:queued": { id: string; model_ref: string; name?: string };
  "model_install:progress": InstallProgress;
  "image_model_install:progress": InstallProgress & QueueNamed & RowNamed;
  "image_lora_install:progress": InstallProgress & QueueNamed & RowNamed;
  "image_model_install:paused": InstallPaused & QueueNamed;
  "image_lora_install:paused": InstallPaused & QueueNamed;
  "model_install:paused": InstallPaused;
  /** The install id. */
  "model_install:resumed_from_start": string;
  "model_install:failed": ModelInstallFailure;
  "model_install:warning": InstallFailure;
  "image_model_install:failed": ModelInstallFailure & QueueNamed & RowNamed;
  "image_lora_install:failed": ModelInstallFailure & QueueNamed & RowNamed;
  /** The install id from the window's installs, {id} from a phone's. */
  "model_install:done": string | { id: string };
  "image_model_install:done": { id: string } & QueueNamed & RowNamed;
  "image_lora_install:done": { id: string } & QueueNamed & RowNamed;
  "mmproj_install:started": { model_id: string; name?: string };
  "mmproj_install:progress": { model_id: string; downloaded: number; total: number };
  "mmproj_install:done": { model_id: string; name?: string };
  "mmproj_install:failed": { model_id: string; reason: string };
  "flux_companions_install:progress": {
    install_id: string;
    slot: string;
    downloaded: number;
    total: number;
    overall_downloaded: number;
    overall_total: number;
  };
  "flux_companions_install:done": { install_id: string; installed: boolean };
  "flux_companions_install:failed": { install_id: string; reason: string; slot?: string; hint?: string };
  "photomaker_install:progress": { id: string; downloaded: number; total: number; stage: string };
  /** `true` when the weights were there already. */
  "photomaker_install:done": true | { id: string };
  "photomaker_install:failed": { id: string; reason: string };
  "image_runner_install:done": Required<ImageRunnerStatus>;
  "image_model_warm:progress": ImageWarm;
  "image_model_warm:failed": ImageWarm;
  /** The model id. */
  image_model_overrides_changed: string;
  ctx_length_changed: {
    type: "ctx_length_changed";
    request_id: null;
    model_id: string;
    ctx_length: number;
    ram_estimate_bytes: number;
    is_active: boolean;
    reload_required: boolean;
  };
  "director:status-changed": DirectorStatus & { type: "director_status"; verb: "director_status"; request_id: null };
  "vram_probe:changed": { free_mib: number | null };
  "system_metrics:tick": SystemMetrics;
  "runtime_metrics:changed": RuntimeMetrics;
  "runtime_counters:changed": RuntimeCounters;
  "peer_rtt:tick": { rtt_ms: number };
  "bridge_status:changed": Omit<BridgeStatus, "pairing">;
  "device:online": { device_id: string };
  "device:offline": { device_id: string };
  "pairing:waiting": { payload: string; fingerprint: string; expires_at_unix: number; ttl_seconds: number };
  "pairing:fingerprint_ready": { device_id: string; display_name: string | null; fingerprint: string };
  "pairing:handshake_started": { peer_addr: string };
  "pairing:display_name_ready": { device_id: string; display_name: string };
  "pairing:done": { device_id: string };
  "pairing:failed": { reason: string };
  "pairing:revoked_peer_blocked": { fingerprint: string };
  "tray:pair_another_device": null;
  "confirm:quit": null;
}

export type EventName = keyof EventPayloads;

/** The JSON forms of a payload, as the contract names them. */
export type PayloadForm = "object" | "array" | "string" | "boolean" | "null";

type FormOf<T> = T extends null
  ? "null"
  : T extends string
    ? "string"
    : T extends boolean
      ? "boolean"
      : T extends readonly unknown[]
        ? "array"
        : "object";
/** The record whose members are listed: the object itself, or each element of an array. */
type Members<T> = T extends readonly (infer E)[] ? E : T extends null | string | boolean ? never : T;
type KeysOf<T> = {
  [K in keyof Members<T> & string]-?: {} extends Pick<Members<T>, K> ? "optional" : "required";
};

/** An event's payload at run time: its forms and the members of its object (or of each array element). */
export interface EventShape<T = unknown> {
  readonly forms: readonly FormOf<T>[];
  readonly keys: KeysOf<T>;
}

/**
 * `EventPayloads` at run time. The compiler holds each entry to its payload type: every member named,
 * none invented, optional exactly where the type says.
 */
export const EVENT_SHAPES = {
  "engine_status:changed": {
    forms: ["object"],
    keys: {
      ready: "required",
      percent: "required",
      stage: "required",
      error: "required",
      detail: "optional",
      model_id: "optional",
      file_name: "optional",
    },
  },
  "engine:auto_loaded": { forms: ["object"], keys: { model_id: "required" } },
  "engine_install:progress": { forms: ["object"], keys: { percent: "required", stage: "required" } },
  "engine_install:done": { forms: ["object"], keys: {} },
  "engine_install:failed": { forms: ["object"], keys: { reason: "required" } },
  "settings:active-model-changed": { forms: ["object"], keys: { id: "required" } },
  "settings:active-image-model-changed": { forms: ["object"], keys: { model_id: "required" } },
  "settings:active-loras-changed": { forms: ["object"], keys: { loras: "required" } },
  model_list_changed: {
    forms: ["array"],
    keys: {
      id: "required",
      name: "required",
      family: "required",
      parameters_billions: "required",
      context_window: "required",
      quantization: "required",
      size_bytes: "required",
      active: "required",
      vision_supported: "required",
      reasoning_supported: "required",
      audio_supported: "required",
      layer_count: "required",
      multimodal_capable: "required",
      mmproj_present: "required",
      repo: "optional",
      header_readable: "optional",
      incomplete: "optional",
      unreadable_reason: "optional",
      file_name: "required",
    },
  },
  "model_install:queued": { forms: ["object"], keys: { id: "required", model_ref: "required", name: "optional" } },
  "model_install:progress": { forms: ["object"], keys: installProgressKeys() },
  "image_model_install:progress": { forms: ["object"], keys: { ...installProgressKeys(), queue_id: "optional", name: "optional" } },
  "image_lora_install:progress": { forms: ["object"], keys: { ...installProgressKeys(), queue_id: "optional", name: "optional" } },
  "model_install:paused": { forms: ["object"], keys: installPausedKeys() },
  "image_model_install:paused": { forms: ["object"], keys: imagePausedKeys() },
  "image_lora_install:paused": { forms: ["object"], keys: imagePausedKeys() },
  "model_install:resumed_from_start": { forms: ["string"], keys: {} },
  "model_install:failed": {
    forms: ["object"],
    keys: { ...installFailureKeys(), failure_class: "optional", retry_after_secs: "optional", cause: "optional" },
  },
  "model_install:warning": { forms: ["object"], keys: installFailureKeys() },
  "image_model_install:failed": { forms: ["object"], keys: imageFailureKeys() },
  "image_lora_install:failed": { forms: ["object"], keys: imageFailureKeys() },
  "model_install:done": { forms: ["string", "object"], keys: { id: "required" } },
  "image_model_install:done": { forms: ["object"], keys: { id: "required", queue_id: "optional", name: "optional" } },
  "image_lora_install:done": { forms: ["object"], keys: { id: "required", queue_id: "optional", name: "optional" } },
  "mmproj_install:started": { forms: ["object"], keys: { model_id: "required", name: "optional" } },
  "mmproj_install:progress": {
    forms: ["object"],
    keys: { model_id: "required", downloaded: "required", total: "required" },
  },
  "mmproj_install:done": { forms: ["object"], keys: { model_id: "required", name: "optional" } },
  "mmproj_install:failed": { forms: ["object"], keys: { model_id: "required", reason: "required" } },
  "flux_companions_install:progress": {
    forms: ["object"],
    keys: {
      install_id: "required",
      slot: "required",
      downloaded: "required",
      total: "required",
      overall_downloaded: "required",
      overall_total: "required",
    },
  },
  "flux_companions_install:done": { forms: ["object"], keys: { install_id: "required", installed: "required" } },
  "flux_companions_install:failed": {
    forms: ["object"],
    keys: { install_id: "required", reason: "required", slot: "optional", hint: "optional" },
  },
  "photomaker_install:progress": {
    forms: ["object"],
    keys: { id: "required", downloaded: "required", total: "required", stage: "required" },
  },
  "photomaker_install:done": { forms: ["boolean", "object"], keys: { id: "required" } },
  "photomaker_install:failed": { forms: ["object"], keys: { id: "required", reason: "required" } },
  "image_runner_install:done": {
    forms: ["object"],
    keys: {
      installed: "required",
      path: "required",
      source: "required",
      image_model_warm: "required",
      image_warm_state: "required",
    },
  },
  "image_model_warm:progress": { forms: ["object"], keys: { model_id: "required", stage: "required" } },
  "image_model_warm:failed": { forms: ["object"], keys: { model_id: "required", stage: "required" } },
  image_model_overrides_changed: { forms: ["string"], keys: {} },
  ctx_length_changed: {
    forms: ["object"],
    keys: {
      type: "required",
      request_id: "required",
      model_id: "required",
      ctx_length: "required",
      ram_estimate_bytes: "required",
      is_active: "required",
      reload_required: "required",
    },
  },
  "director:status-changed": {
    forms: ["object"],
    keys: {
      active_model: "required",
      director_model: "required",
      concurrent: "required",
      vram_free_mib: "required",
      load_reason: "required",
      mode: "required",
      max_personas_override: "required",
      type: "required",
      verb: "required",
      request_id: "required",
    },
  },
  "vram_probe:changed": { forms: ["object"], keys: { free_mib: "required" } },
  "system_metrics:tick": {
    forms: ["object"],
    keys: {
      free_ram_bytes: "required",
      free_ram_ratio_pct: "required",
      vram_used_mb: "required",
      vram_total_mb: "required",
      vram_free_mb: "required",
      gpu_class: "required",
      headroom: "required",
    },
  },
  "runtime_metrics:changed": {
    forms: ["object"],
    keys: {
      tps: "required",
      last_token_at_unix_ms: "required",
      ctx_used: "required",
      ctx_max: "required",
      streaming: "required",
    },
  },
  "runtime_counters:changed": {
    forms: ["object"],
    keys: {
      last_tokens_served: "required",
      last_stream_ended_at_unix_s: "required",
      chats_today: "required",
      tokens_today: "required",
      recent_tps_samples: "required",
    },
  },
  "peer_rtt:tick": { forms: ["object"], keys: { rtt_ms: "required" } },
  "bridge_status:changed": {
    forms: ["object"],
    keys: { state: "required", peer_display_name: "required", peers: "required" },
  },
  "device:online": { forms: ["object"], keys: { device_id: "required" } },
  "device:offline": { forms: ["object"], keys: { device_id: "required" } },
  "pairing:waiting": {
    forms: ["object"],
    keys: { payload: "required", fingerprint: "required", expires_at_unix: "required", ttl_seconds: "required" },
  },
  "pairing:fingerprint_ready": {
    forms: ["object"],
    keys: { device_id: "required", display_name: "required", fingerprint: "required" },
  },
  "pairing:handshake_started": { forms: ["object"], keys: { peer_addr: "required" } },
  "pairing:display_name_ready": { forms: ["object"], keys: { device_id: "required", display_name: "required" } },
  "pairing:done": { forms: ["object"], keys: { device_id: "required" } },
  "pairing:failed": { forms: ["object"], keys: { reason: "required" } },
  "pairing:revoked_peer_blocked": { forms: ["object"], keys: { fingerprint: "required" } },
  "tray:pair_another_device": { forms: ["null"], keys: {} },
  "confirm:quit": { forms: ["null"], keys: {} },
} as const satisfies { [E in EventName]: EventShape<EventPayloads[E]> };

function installProgressKeys() {
  return {
    id: "required",
    downloaded: "required",
    total: "required",
    stage: "optional",
    bytes_per_second: "optional",
  } as const satisfies KeysOf<InstallProgress>;
}

function installFailureKeys() {
  return { id: "required", reason: "required", hint: "optional" } as const satisfies KeysOf<InstallFailure>;
}

function imageFailureKeys() {
  return {
    ...installFailureKeys(),
    failure_class: "optional",
    retry_after_secs: "optional",
    cause: "optional",
    queue_id: "optional",
    name: "optional",
  } as const satisfies KeysOf<ModelInstallFailure & QueueNamed & RowNamed>;
}

function installPausedKeys() {
  return {
    id: "required",
    downloaded: "required",
    total: "required",
    hint: "optional",
    failure_class: "optional",
    retry_after_secs: "optional",
    cause: "optional",
    switched_off: "optional",
  } as const satisfies KeysOf<InstallPaused>;
}

function imagePausedKeys() {
  return { ...installPausedKeys(), queue_id: "optional" } as const satisfies KeysOf<InstallPaused & QueueNamed>;
}
