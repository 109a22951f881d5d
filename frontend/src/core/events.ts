import { useSyncExternalStore } from "react";
import { listen } from "../ipc";

/** Every event the core sends the page. */
export const EVENTS = [
  "engine_status:changed",
  "engine:auto_loaded",
  "engine_install:progress",
  "engine_install:done",
  "engine_install:failed",
  "settings:active-model-changed",
  "settings:active-image-model-changed",
  "settings:active-loras-changed",
  "model_list_changed",
  "model_install:queued",
  "model_install:progress",
  "image_model_install:progress",
  "image_lora_install:progress",
  "model_install:paused",
  "model_install:resumed_from_start",
  "model_install:failed",
  "model_install:warning",
  "image_model_install:failed",
  "image_lora_install:failed",
  "model_install:done",
  "image_model_install:done",
  "image_lora_install:done",
  "mmproj_install:started",
  "mmproj_install:progress",
  "mmproj_install:done",
  "mmproj_install:failed",
  "flux_companions_install:progress",
  "flux_companions_install:done",
  "flux_companions_install:failed",
  "photomaker_install:progress",
  "photomaker_install:done",
  "photomaker_install:failed",
  "image_runner_install:done",
  "image_model_warm:progress",
  "image_model_warm:failed",
  "image_model_overrides_changed",
  "ctx_length_changed",
  "director:status-changed",
  "vram_probe:changed",
  "system_metrics:tick",
  "runtime_metrics:changed",
  "runtime_counters:changed",
  "peer_rtt:tick",
  "bridge_status:changed",
  "device:online",
  "device:offline",
  "pairing:waiting",
  "pairing:fingerprint_ready",
  "pairing:handshake_started",
  "pairing:display_name_ready",
  "pairing:done",
  "pairing:failed",
  "pairing:revoked_peer_blocked",
  "tray:pair_another_device",
  "confirm:quit",
] as const;

export type EventName = (typeof EVENTS)[number];

type Handler = (payload: unknown) => void;

/** One event's last payload, with a counter that tells two equal payloads apart. */
export interface Last {
  payload: unknown;
  seq: number;
}

const last = new Map<EventName, Last>();
const handlers = new Map<EventName, Set<Handler>>();
let seq = 0;
let unlisten: (() => void)[] | undefined;

/**
 * Subscribes once to every event, before the page asks for any snapshot, so nothing sent in between is
 * lost. Later calls do nothing.
 */
export function startEventStore(): void {
  if (unlisten) return;
  unlisten = EVENTS.map((name) =>
    listen(name, (payload) => {
      last.set(name, { payload, seq: ++seq });
      for (const h of [...(handlers.get(name) ?? [])]) h(payload);
    }),
  );
}

/** The last payload of `name`, if one came since the store started. */
export function lastEvent(name: EventName): Last | undefined {
  return last.get(name);
}

/** Calls `handler` with each later payload of `name`; returns the function that stops it. */
export function onEvent(name: EventName, handler: Handler): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler);
  return () => set.delete(handler);
}

/** The last payload of `name` in a component; it renders again on each new one. */
export function useEvent(name: EventName): Last | undefined {
  return useSyncExternalStore(
    (changed) => onEvent(name, changed),
    () => last.get(name),
  );
}

/** Lets tests start from a fresh page load. */
export function resetEventStoreForTests(): void {
  for (const u of unlisten ?? []) u();
  unlisten = undefined;
  last.clear();
  handlers.clear();
  seq = 0;
}

/**
 * Keeps only the newest of overlapping requests: `run(p)` resolves as `p` does while no later `run` was
 * started, and never settles otherwise, so an older answer that arrives late is dropped.
 */
export function latestOnly(): <T>(p: Promise<T>) => Promise<T> {
  let current = 0;
  return <T,>(p: Promise<T>) => {
    const id = ++current;
    return new Promise<T>((resolve, reject) => {
      p.then(
        (v) => id === current && resolve(v),
        (e: unknown) => id === current && reject(e),
      );
    });
  };
}
