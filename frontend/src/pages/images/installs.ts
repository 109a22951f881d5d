import { useSyncExternalStore } from "react";
import { onEvent } from "../../core";
import { classified, switchedOffOf, type RowFailure, type SwitchedOff } from "../../core/downloads";
import { stopSentence } from "../Downloads";

/** One image model or LoRA install the page started, as its events tell it. */
export interface InstallState {
  /** paused: stopped with its bytes kept; Resume is on the Downloads page. */
  phase: "running" | "done" | "failed" | "paused";
  downloaded: number;
  total: number;
  /** failed: why; paused: why, when a failure stopped it. */
  failure?: RowFailure;
  /** paused: the switch in Settings that held its Resume back. */
  switchedOff?: SwitchedOff;
}

let installs = new Map<string, InstallState>();
const subscribers = new Set<() => void>();
let stops: (() => void)[] = [];

function set(id: string, state: InstallState): void {
  installs = new Map(installs).set(id, state);
  for (const s of subscribers) s();
}

function record(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" ? (v as Record<string, unknown>) : {};
}

/** What a failed event says went wrong: its reason and hint, with the class and cause when it names them. */
function failureOf(reason: string, hint: unknown, payload: unknown): RowFailure {
  const h = typeof hint === "string" ? hint : undefined;
  return { reason, ...(h ? { hint: h } : {}), ...classified(record(payload)) };
}

/**
 * A failed event's sentence, as the Downloads page words it: the class and cause when the payload names
 * them, else the reason's words and the hint. Where it says what fetches the file again it names `button`,
 * the label of the install button shown beside it.
 */
export function failureSentence(reason: string, hint: unknown, payload: unknown, button: string): string {
  return stopSentence("failed", failureOf(reason, hint, payload), undefined, button);
}

/** An install's line once it stopped: why, naming `button` where that fetches the file again. */
export function stoppedSentence(state: InstallState, button: string): string {
  if (state.phase === "failed") return stopSentence("failed", state.failure, undefined, button);
  return pausedSentence(state.failure, state.switchedOff);
}

/** A paused install's line: why it stopped, when a failure did, and where it is resumed. */
export function pausedSentence(failure: RowFailure | undefined, switchedOff: SwitchedOff | undefined): string {
  const why = stopSentence("paused", failure, switchedOff) || "Paused.";
  return `${why} It can be resumed on the Downloads page.`;
}

function start(): void {
  if (stops.length > 0) return;
  for (const kind of ["image_model", "image_lora"] as const) {
    stops.push(
      onEvent(`${kind}_install:progress` as const, (payload) => {
        const p = record(payload);
        if (typeof p.id !== "string") return;
        const total = typeof p.total === "number" ? p.total : 0;
        const downloaded = typeof p.downloaded === "number" ? p.downloaded : 0;
        set(p.id, { phase: "running", downloaded, total });
      }),
      onEvent(`${kind}_install:done` as const, (payload) => {
        const id = record(payload).id;
        if (typeof id !== "string") return;
        const was = installs.get(id);
        set(id, { phase: "done", downloaded: was?.total ?? 0, total: was?.total ?? 0 });
      }),
      onEvent(`${kind}_install:failed` as const, (payload) => {
        const p = record(payload);
        if (typeof p.id !== "string") return;
        const reason = typeof p.reason === "string" ? p.reason : "pull_failed";
        // A failed download keeps no bytes.
        set(p.id, {
          phase: "failed",
          downloaded: 0,
          total: installs.get(p.id)?.total ?? 0,
          failure: failureOf(reason, p.hint, p),
        });
      }),
      onEvent(`${kind}_install:paused` as const, (payload) => {
        const p = record(payload);
        if (typeof p.id !== "string") return;
        const was = installs.get(p.id);
        const cls = classified(p);
        set(p.id, {
          phase: "paused",
          downloaded: typeof p.downloaded === "number" ? p.downloaded : (was?.downloaded ?? 0),
          total: typeof p.total === "number" && p.total > 0 ? p.total : (was?.total ?? 0),
          ...(cls ? { failure: { reason: "pull_failed", ...cls } } : {}),
          ...(switchedOffOf(p) ? { switchedOff: switchedOffOf(p) } : {}),
        });
      }),
    );
  }
}

/** Marks an install as started (its first event may take a while). */
export function trackInstall(id: string): void {
  start();
  if (installs.get(id)?.phase !== "running") set(id, { phase: "running", downloaded: 0, total: 0 });
}

function subscribe(cb: () => void): () => void {
  start();
  subscribers.add(cb);
  return () => subscribers.delete(cb);
}

function snapshot(): Map<string, InstallState> {
  return installs;
}

/** Every install the page knows of, by install id; re-renders on each event. */
export function useInstalls(): Map<string, InstallState> {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}

/** Lets tests start from a fresh page load. */
export function resetInstallsForTests(): void {
  for (const s of stops) s();
  stops = [];
  installs = new Map();
}
