import { useSyncExternalStore } from "react";
import { command } from "./commands";
import { latestOnly, onEvent, type EventName } from "./events";
import type { InstallFailureClass } from "./eventPayloads";
import type { DownloadsNotice } from "./commands";

/** One entry of `list_install_queue`: `downloaded` is the paused count (else 0); `total` is 0 unless the core knows it. */
export interface QueueEntry {
  id: string;
  state: "queued" | "downloading" | "paused" | "verifying" | "done";
  downloaded: number;
  total: number;
  /** The reference a Retry installs from, for entries kept across restarts. */
  model_ref?: string;
  /** On a paused entry: the settings switch that holds its source off. */
  switched_off?: SwitchedOff;
  /** The row's name where the core keeps one (a catalog file's: "model name · file name"). */
  name?: string;
}

/** A catalog file's reference, as the queue keeps it: "civitai:<model|lora>:<version>:<file>". */
export interface CatalogRef {
  kind: "model" | "lora";
  versionId: number;
  fileId: number;
}

export function catalogRef(kind: "model" | "lora", versionId: number, fileId: number): string {
  return `civitai:${kind}:${versionId}:${fileId}`;
}

export function parseCatalogRef(ref: string | undefined): CatalogRef | undefined {
  const m = ref ? /^civitai:(model|lora):(\d+):(\d+)$/.exec(ref) : null;
  if (!m) return undefined;
  return { kind: m[1] as "model" | "lora", versionId: Number(m[2]), fileId: Number(m[3]) };
}

/** A hub image file's reference, as the queue keeps it: "hub:<model|lora>:<repository>:<path>". */
export interface HubImageRef {
  kind: "model" | "lora";
  assetRef: string;
}

export function parseHubImageRef(ref: string | undefined): HubImageRef | undefined {
  const m = ref ? /^hub:(model|lora):(.+)$/.exec(ref) : null;
  if (!m || !m[2]) return undefined;
  return { kind: m[1] as "model" | "lora", assetRef: m[2] };
}

/** Why a download stopped, as the core classes it ("other" says nothing more than the reason). */
export type FailureClass = InstallFailureClass;

const FAILURE_CLASSES: readonly FailureClass[] = [
  "rate_limited",
  "server_failed",
  "connection_lost",
  "stalled",
  "wrong_range",
  "not_available",
  "checksum",
  "disk_full",
  "other",
];

/** What the server said about a refused file, where it said more than the class. */
export type FailureCause = "not_found" | "not_allowed" | "sign_in_required" | "early_access" | "link_expired";
const FAILURE_CAUSES: readonly FailureCause[] = ["not_found", "not_allowed", "sign_in_required", "early_access", "link_expired"];

/** The settings switch that held a Resume or a Retry back: the hub's or the catalog's. */
export type SwitchedOff = "hub" | "catalog";

/** What a row says about its stop: the reason and hint, and the class when the core named one. */
export interface RowFailure {
  reason: string;
  hint?: string;
  failureClass?: FailureClass;
  /** Seconds the server asked to wait. */
  retryAfterSecs?: number;
  cause?: FailureCause;
}

export type RowPhase = "queued" | "downloading" | "verifying" | "finishing" | "paused" | "failed" | "done";

/** One line of the Downloads page, keyed by install id. */
export interface DownloadRow {
  id: string;
  name: string;
  /** What `install_model` takes to try again; absent for installs the page never saw queued. */
  modelRef?: string;
  phase: RowPhase;
  downloaded: number;
  /** 0 while unknown (a restored pause knows only its count). */
  total: number;
  /** Smoothed download rate. */
  bytesPerSecond?: number;
  note?: string;
  /** On a failed row; on a paused row when a failure, not the user, paused it. */
  failure?: RowFailure;
  /** What the row installs; a model when absent. Only model rows are in the queue. */
  kind?: "model" | "projector" | "engine";
  /** Whole percent when no byte counts are known (the engine install). */
  percent?: number;
  /** The engine install's step ("downloading", "verifying", "extracting", "starting"). */
  stage?: string;
  /** Installed, but its test run failed. */
  warning?: { reason: string; hint?: string };
  /** Resume or Retry fetched nothing: the settings switch this source off. */
  switchedOff?: SwitchedOff;
}

/** Rows that count as waiting or running (the rail's badge). */
export const ACTIVE_PHASES: readonly RowPhase[] = ["queued", "downloading", "verifying", "finishing"];
const LIVE_PHASES: readonly RowPhase[] = [...ACTIVE_PHASES, "paused"];

export const RESTARTED_NOTE = "The server couldn't continue the download, so it started again from the beginning.";

const NAMES_KEY = "quorva.downloads.names";
const RATE_WEIGHT = 0.3;

interface Kept {
  name: string;
  modelRef?: string;
}

function storage(): Storage | undefined {
  try {
    return typeof window !== "undefined" ? window.localStorage : undefined;
  } catch {
    return undefined;
  }
}

function readKept(): Record<string, Kept> {
  try {
    const raw = storage()?.getItem(NAMES_KEY);
    const v = raw ? (JSON.parse(raw) as unknown) : {};
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, Kept>) : {};
  } catch {
    return {};
  }
}

function keep(id: string, kept: Kept): void {
  try {
    const all = readKept();
    all[id] = kept;
    storage()?.setItem(NAMES_KEY, JSON.stringify(all));
  } catch {
    // A full or closed store: names last until the page reloads.
  }
}

function keptFor(id: string): Kept | undefined {
  const k = readKept()[id];
  return k && typeof k.name === "string" ? k : undefined;
}

/** What an event adapter may do to the rows. */
export interface RowStore {
  get(id: string): DownloadRow | undefined;
  /** Changes the row `id` (made from the kept name when missing); the result replaces it. */
  update(id: string, change: (row: DownloadRow) => DownloadRow): void;
  remove(id: string): void;
}

/** Turns one event's payload into row changes; later installs add theirs with `addEventAdapter`. */
export interface EventAdapter {
  event: EventName;
  apply(rows: RowStore, payload: unknown): void;
  /** Whether the queue list is read again after this event (default true). */
  refresh?: boolean;
}

let rows = new Map<string, DownloadRow>();
let snapshot: DownloadRow[] = [];
// Event counter: a queue answer only removes rows no event touched after it was asked for.
let tick = 0;
const touched = new Map<string, number>();
// Rows the queue has listed at least once; a row only announced is not dropped for a queue that hasn't it yet.
const listed = new Set<string>();
const subscribers = new Set<() => void>();
const adapters: EventAdapter[] = [];
let stopEvents: (() => void)[] = [];
let latestList = latestOnly();

function publish(): void {
  snapshot = [...rows.values()];
  for (const s of subscribers) s();
}

function fresh(id: string): DownloadRow {
  const kept = keptFor(id);
  return { id, name: kept?.name ?? id, modelRef: kept?.modelRef, phase: "queued", downloaded: 0, total: 0 };
}

const store: RowStore = {
  get: (id) => rows.get(id),
  update(id, change) {
    rows.set(id, change(rows.get(id) ?? fresh(id)));
    touched.set(id, ++tick);
  },
  remove(id) {
    rows.delete(id);
    listed.delete(id);
    touched.set(id, ++tick);
  },
};

function str(v: unknown): string | undefined {
  return typeof v === "string" ? v : undefined;
}
function num(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : undefined;
}
function record(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" ? (v as Record<string, unknown>) : {};
}
/** "model_install:done" carries the id as a string, or as {id} when a phone asked. */
function idOf(payload: unknown): string | undefined {
  return str(payload) ?? str(record(payload).id);
}

function failureClassOf(v: unknown): FailureClass | undefined {
  return FAILURE_CLASSES.find((c) => c === v);
}

/** The class, the wait and the cause of a paused or failed payload; undefined when it names no class. */
export function classified(
  p: Record<string, unknown>,
): Pick<RowFailure, "failureClass" | "retryAfterSecs" | "cause"> | undefined {
  const failureClass = failureClassOf(p.failure_class);
  if (!failureClass) return undefined;
  const wait = num(p.retry_after_secs);
  const cause = FAILURE_CAUSES.find((c) => c === p.cause);
  return {
    failureClass,
    ...(wait === undefined ? {} : { retryAfterSecs: Math.round(wait) }),
    ...(cause ? { cause } : {}),
  };
}

/** A row as a paused payload leaves it (the language models' and the image installs' alike). */
export function pausedRow(row: DownloadRow, p: Record<string, unknown>): DownloadRow {
  const downloaded = num(p.downloaded) ?? 0;
  const total = num(p.total) ?? 0;
  // A pause the user asked for names no class and clears an earlier failure's sentence; a refused Resume
  // keeps it and says which switch held it back. A whole file that couldn't be moved into place reads as a
  // failed write does, with the core's hint.
  const cls = classified(p);
  const off = switchedOffOf(p);
  const hint = str(p.hint);
  return {
    ...row,
    phase: "paused",
    // A pause that knows nothing (0 of 0) keeps what the row already showed.
    downloaded: downloaded > 0 || total > 0 ? downloaded : row.downloaded,
    total: total > 0 ? total : row.total,
    bytesPerSecond: undefined,
    failure: cls ? { reason: hint ? "io" : "pull_failed", ...(hint ? { hint } : {}), ...cls } : off ? row.failure : undefined,
    switchedOff: off,
  };
}

/** The switch a paused payload says held its Resume back. */
export function switchedOffOf(p: Record<string, unknown>): SwitchedOff | undefined {
  return p.switched_off === "hub" || p.switched_off === "catalog" ? p.switched_off : undefined;
}

function smooth(previous: number | undefined, next: number | undefined): number | undefined {
  if (next === undefined) return previous;
  return previous === undefined ? next : RATE_WEIGHT * next + (1 - RATE_WEIGHT) * previous;
}

const MODEL_ADAPTERS: EventAdapter[] = [
  {
    event: "model_install:queued",
    apply(s, payload) {
      const p = record(payload);
      const id = str(p.id);
      if (!id) return;
      const modelRef = str(p.model_ref);
      const name = str(p.name) ?? modelRef ?? id;
      keep(id, { name, modelRef });
      s.update(id, (row) =>
        LIVE_PHASES.includes(row.phase) && s.get(id)
          ? { ...row, name, modelRef }
          : { id, name, modelRef, phase: "queued", downloaded: 0, total: 0 },
      );
    },
  },
  {
    event: "model_install:progress",
    refresh: false,
    apply(s, payload) {
      const p = record(payload);
      const id = str(p.id);
      if (!id) return;
      const stage = str(p.stage);
      s.update(id, (row) => ({
        ...row,
        phase: stage === "verifying" ? "verifying" : "downloading",
        downloaded: num(p.downloaded) ?? row.downloaded,
        total: num(p.total) ?? row.total,
        bytesPerSecond: stage === "verifying" ? undefined : smooth(row.bytesPerSecond, num(p.bytes_per_second)),
        failure: undefined,
        switchedOff: undefined,
      }));
    },
  },
  {
    event: "model_install:paused",
    apply(s, payload) {
      const p = record(payload);
      const id = str(p.id);
      if (!id) return;
      s.update(id, (row) => pausedRow(row, p));
    },
  },
  {
    event: "model_install:resumed_from_start",
    apply(s, payload) {
      const id = idOf(payload);
      if (!id) return;
      s.update(id, (row) => ({ ...row, phase: "downloading", downloaded: 0, bytesPerSecond: undefined, note: RESTARTED_NOTE }));
    },
  },
  {
    event: "model_install:failed",
    apply(s, payload) {
      const p = record(payload);
      const id = str(p.id);
      if (!id) return;
      const reason = str(p.reason) ?? "pull_failed";
      // The user's own cancel: the row goes.
      if (reason === "cancelled") {
        s.remove(id);
        return;
      }
      const hint = str(p.hint);
      s.update(id, (row) => ({
        ...row,
        phase: "failed",
        bytesPerSecond: undefined,
        failure: { reason, ...(hint ? { hint } : {}), ...classified(p) },
      }));
    },
  },
  {
    event: "model_install:done",
    apply(s, payload) {
      const id = idOf(payload);
      if (!id) return;
      s.update(id, (row) => ({
        ...row,
        phase: "done",
        downloaded: row.total > 0 ? row.total : row.downloaded,
        bytesPerSecond: undefined,
        note: undefined,
        failure: undefined,
        warning: undefined,
      }));
    },
  },
];

/** The row of a model's vision file, beside the model's own. */
export function projectorRowId(modelId: string): string {
  return `mmproj:${modelId}`;
}
export const ENGINE_ROW_ID = "engine";
const ENGINE_NAME = "Model engine (llama-server)";

function projectorName(modelId: string, name: string | undefined, row: DownloadRow): string {
  if (name) return `Vision file for ${name}`;
  return row.kind === "projector" && row.name !== row.id ? row.name : `Vision file for ${modelId}`;
}

const PROJECTOR_ADAPTERS: EventAdapter[] = [
  {
    event: "mmproj_install:started",
    refresh: false,
    apply(s, payload) {
      const p = record(payload);
      const modelId = str(p.model_id);
      if (!modelId) return;
      const id = projectorRowId(modelId);
      s.update(id, (row) => ({
        id,
        name: projectorName(modelId, str(p.name), row),
        kind: "projector",
        phase: "downloading",
        downloaded: 0,
        total: 0,
      }));
    },
  },
  {
    event: "mmproj_install:progress",
    refresh: false,
    apply(s, payload) {
      const p = record(payload);
      const modelId = str(p.model_id);
      if (!modelId) return;
      const id = projectorRowId(modelId);
      s.update(id, (row) => ({
        ...row,
        name: projectorName(modelId, undefined, row),
        kind: "projector",
        phase: "downloading",
        downloaded: num(p.downloaded) ?? row.downloaded,
        total: num(p.total) ?? row.total,
        failure: undefined,
      }));
    },
  },
  {
    event: "mmproj_install:done",
    refresh: false,
    apply(s, payload) {
      const modelId = str(record(payload).model_id);
      if (!modelId) return;
      const id = projectorRowId(modelId);
      s.update(id, (row) => ({
        ...row,
        name: projectorName(modelId, undefined, row),
        kind: "projector",
        phase: "done",
        downloaded: row.total > 0 ? row.total : row.downloaded,
        failure: undefined,
      }));
    },
  },
  {
    event: "mmproj_install:failed",
    refresh: false,
    apply(s, payload) {
      const p = record(payload);
      const modelId = str(p.model_id);
      if (!modelId) return;
      const id = projectorRowId(modelId);
      s.update(id, (row) => ({
        ...row,
        name: projectorName(modelId, undefined, row),
        kind: "projector",
        phase: "failed",
        failure: { reason: str(p.reason) ?? "not_available" },
      }));
    },
  },
];

const ENGINE_PHASE: Record<string, RowPhase> = {
  downloading: "downloading",
  verifying: "verifying",
  extracting: "finishing",
  starting: "finishing",
};

const ENGINE_ADAPTERS: EventAdapter[] = [
  {
    event: "engine_install:progress",
    refresh: false,
    apply(s, payload) {
      const p = record(payload);
      const stage = str(p.stage) ?? "downloading";
      const percent = num(p.percent);
      s.update(ENGINE_ROW_ID, (row) => ({
        ...row,
        name: ENGINE_NAME,
        kind: "engine",
        phase: ENGINE_PHASE[stage] ?? "downloading",
        stage,
        percent: percent === undefined ? row.percent : Math.min(100, Math.floor(percent)),
        failure: undefined,
        note: undefined,
      }));
    },
  },
  {
    event: "engine_install:done",
    refresh: false,
    apply(s) {
      s.update(ENGINE_ROW_ID, (row) => ({
        ...row,
        name: ENGINE_NAME,
        kind: "engine",
        phase: "done",
        percent: 100,
        stage: undefined,
        failure: undefined,
        note: undefined,
      }));
    },
  },
  {
    event: "engine_install:failed",
    refresh: false,
    apply(s, payload) {
      const reason = str(record(payload).reason) ?? "network";
      s.update(ENGINE_ROW_ID, (row) => ({
        ...row,
        name: ENGINE_NAME,
        kind: "engine",
        phase: "failed",
        stage: undefined,
        failure: { reason },
        note: ENGINE_RETRY_NOTE,
      }));
    },
  },
];

export const ENGINE_RETRY_NOTE = "The app tries again on its own later.";

const WARNING_ADAPTER: EventAdapter = {
  event: "model_install:warning",
  refresh: false,
  apply(s, payload) {
    const p = record(payload);
    const id = str(p.id);
    if (!id) return;
    const reason = str(p.reason) ?? "model_load_failed";
    const hint = str(p.hint);
    s.update(id, (row) => ({ ...row, phase: "done", warning: hint ? { reason, hint } : { reason } }));
  },
};

const QUEUE_PHASE: Record<QueueEntry["state"], RowPhase> = {
  queued: "queued",
  downloading: "downloading",
  paused: "paused",
  verifying: "verifying",
  done: "finishing",
};

/** Sees each queue list before it is merged (installs whose events and queue name a row differently). */
export type QueueHook = (entries: QueueEntry[], rows: RowStore) => void;
const queueHooks: QueueHook[] = [];
export function addQueueHook(hook: QueueHook): void {
  queueHooks.push(hook);
}

/** Cancels a row that is not a queue entry; undefined leaves the row to the queue. */
export type CancelHandler = (row: DownloadRow) => Promise<unknown> | undefined;
const cancelHandlers: CancelHandler[] = [];
export function addCancelHandler(handler: CancelHandler): void {
  cancelHandlers.push(handler);
}

/** Merges a queue list asked for at event count `askedAt`. */
function applyQueue(entries: QueueEntry[], askedAt: number): void {
  for (const hook of queueHooks) hook(entries, store);
  const seen = new Set<string>();
  for (const e of entries) {
    if (!e || typeof e.id !== "string" || !(e.state in QUEUE_PHASE)) continue;
    seen.add(e.id);
    listed.add(e.id);
    if ((touched.get(e.id) ?? 0) > askedAt) continue;
    const phase = QUEUE_PHASE[e.state];
    const row = rows.get(e.id) ?? fresh(e.id);
    // An image install says it is done from inside its run, while the queue still lists the run: the row
    // stays installed (a new install of the same file comes back as queued).
    if (row.phase === "done" && phase !== "queued" && phase !== "paused") continue;
    const next: DownloadRow = { ...row, phase };
    // A row restored before the page listened learns its reference (for Retry) from the list, and is named
    // after its file as a queued event names it.
    const modelRef = str(e.model_ref);
    if (modelRef && !row.modelRef) {
      next.modelRef = modelRef;
      const file = modelRef.slice(modelRef.indexOf(":") + 1).split("/").pop();
      if (row.name === row.id && file && !parseCatalogRef(modelRef) && !parseHubImageRef(modelRef)) next.name = file;
    }
    // The core's name for the row (a catalog file's), where the row has none of its own yet.
    const name = str(e.name);
    if (name && next.name === row.id) next.name = name;
    if (phase === "paused") {
      // Whether Resume would fetch nothing now: the list answers it under the current settings.
      next.switchedOff = switchedOffOf(e as unknown as Record<string, unknown>);
      // The queue's count is what is on disk; its total (a restored entry's) when it knows one, else the events'.
      next.downloaded = num(e.downloaded) ?? row.downloaded;
      const total = num(e.total) ?? 0;
      if (total > 0) next.total = total;
      next.bytesPerSecond = undefined;
    }
    // A row that runs again (resumed, retried) no longer shows why it stopped.
    if ((row.phase === "failed" || row.phase === "paused") && phase !== row.phase) {
      next.failure = undefined;
      next.switchedOff = undefined;
    }
    rows.set(e.id, next);
  }
  for (const [id, row] of [...rows]) {
    if (seen.has(id) || !LIVE_PHASES.includes(row.phase) || !listed.has(id)) continue;
    if ((touched.get(id) ?? 0) > askedAt) continue;
    // Gone from the queue without an event of ours (a queued entry cancelled, an install of another kind).
    rows.delete(id);
    listed.delete(id);
  }
  publish();
}

/** Reads the queue again; an answer overtaken by a later request is dropped. */
export function refreshQueue(): Promise<void> {
  const askedAt = tick;
  return latestList(command("list_install_queue", {})).then(
    (entries) => applyQueue(Array.isArray(entries) ? (entries as QueueEntry[]) : [], askedAt),
    (e: unknown) => console.warn("list_install_queue failed", e),
  );
}

function listenTo(adapter: EventAdapter): () => void {
  return onEvent(adapter.event, (payload) => {
    adapter.apply(store, payload);
    publish();
    if (adapter.refresh !== false) void refreshQueue();
  });
}

/** Adds the row changes of another kind of install; effective at once when the store runs. */
export function addEventAdapter(adapter: EventAdapter): void {
  adapters.push(adapter);
  if (stopEvents.length > 0) stopEvents.push(listenTo(adapter));
}

const BUILT_IN_ADAPTERS: EventAdapter[] = [...MODEL_ADAPTERS, WARNING_ADAPTER, ...PROJECTOR_ADAPTERS, ...ENGINE_ADAPTERS];
for (const a of BUILT_IN_ADAPTERS) adapters.push(a);

/** Follows the install events and reads the queue once; later calls only read the queue again. */
export function startDownloads(): Promise<void> {
  if (stopEvents.length === 0) stopEvents = adapters.map(listenTo);
  return refreshQueue();
}

export function downloadRows(): DownloadRow[] {
  return snapshot;
}

function subscribe(cb: () => void): () => void {
  subscribers.add(cb);
  return () => subscribers.delete(cb);
}

/** The rows in the order they first appeared; re-renders on each change. */
export function useDownloadRows(): DownloadRow[] {
  return useSyncExternalStore(subscribe, downloadRows, downloadRows);
}

/** Rows the user can still act on from the queue (not failed, done). */
export function isLive(row: DownloadRow): boolean {
  return LIVE_PHASES.includes(row.phase);
}

async function thenRefresh<T>(p: Promise<T>): Promise<T> {
  try {
    return await p;
  } finally {
    void refreshQueue();
  }
}

export const downloads = {
  pause: (): Promise<null> => thenRefresh(command("pause_install", {})),
  resume: (installId: string): Promise<null> => thenRefresh(command("resume_install", { installId })),
  cancel: (installId: string): Promise<null> => {
    const row = rows.get(installId);
    for (const handler of row ? cancelHandlers : []) {
      const own = handler(row!);
      if (own) return thenRefresh(own.then(() => null));
    }
    return thenRefresh(command("cancel_install_by_id", { installId }));
  },
  /**
   * Installs the model again from its reference; the row follows its events. With the hub switched off in
   * Settings nothing is asked for: the row stays as it is and says so (null).
   */
  async retry(row: DownloadRow): Promise<string | null> {
    const current = await command("get_settings", {});
    const catalog = parseCatalogRef(row.modelRef);
    const off: SwitchedOff | undefined = catalog
      ? current.civitai_api_enabled === false
        ? "catalog"
        : undefined
      : current.hf_api_enabled
        ? undefined
        : "hub";
    if (off) {
      store.update(row.id, (r) => ({ ...r, switchedOff: off }));
      publish();
      return null;
    }
    const hubImage = parseHubImageRef(row.modelRef);
    if (hubImage) {
      const { assetRef } = hubImage;
      return thenRefresh(
        hubImage.kind === "lora" ? command("install_lora", { assetRef }) : command("install_image_model", { assetRef }),
      );
    }
    if (catalog) {
      const { versionId, fileId } = catalog;
      return thenRefresh(
        catalog.kind === "lora"
          ? command("install_civitai_lora", { versionId, fileId })
          : command("install_civitai_model", { versionId, fileId }),
      );
    }
    return thenRefresh(command("install_model", { repoOrUrl: row.modelRef ?? "", downloadMmproj: true }));
  },
  /** Removes one of the part files the notice names. */
  removePart: (path: string): Promise<null> => command("remove_download_part", { path }),
  /** What the start could not restore from a damaged list of paused downloads; null when nothing. */
  notice: (): Promise<DownloadsNotice | null> => command("get_downloads_notice", {}),
  /** Takes a finished or failed row off the page. */
  dismiss(id: string): void {
    store.remove(id);
    publish();
  },
};

/** Lets tests start from a fresh page load. */
export function resetDownloadsForTests(): void {
  for (const stop of stopEvents) stop();
  stopEvents = [];
  adapters.splice(0, adapters.length, ...BUILT_IN_ADAPTERS);
  queueHooks.length = 0;
  cancelHandlers.length = 0;
  rows = new Map();
  snapshot = [];
  tick = 0;
  touched.clear();
  listed.clear();
  latestList = latestOnly();
  for (const s of subscribers) s();
}
