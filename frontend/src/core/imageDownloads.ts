// The image installs on the Downloads page: models and LoRAs (hub and catalog, through the queue), the Flux
// companion files and the PhotoMaker weights (both outside the queue; neither sends a paused event).
import {
  addCancelHandler,
  addEventAdapter,
  catalogRef,
  classified,
  pausedRow,
  RESTARTED_NOTE,
  type DownloadRow,
  type EventAdapter,
  type RowStore,
} from "./downloads";
import { images } from "./images";

export const PHOTOMAKER_INSTALL_ID = "photomaker-v1";
const FLUX_NAME = "Flux companion files";
const PHOTOMAKER_NAME = "PhotoMaker weights";
const SLOT_WORDS: Record<string, string> = { vae: "VAE", clip_l: "CLIP-L", t5xxl: "T5-XXL" };

const names = new Map<string, string>();
const fluxIds = new Set<string>();
let registered = false;

function str(v: unknown): string | undefined {
  return typeof v === "string" ? v : undefined;
}
function num(v: unknown): number | undefined {
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : undefined;
}
function record(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" ? (v as Record<string, unknown>) : {};
}

/** Gives an install a readable name on the Downloads page (the Images page knows it when it starts one). */
export function nameImageInstall(id: string, name: string): void {
  names.set(id, name);
}

/**
 * The row an image install's event belongs to: its queue entry's id when the event names one (a catalog
 * install's events are named by the catalog's numbers, its entry by the file), else the event's own id.
 * Exact ids only, so no event of one file touches another file's row.
 */
function rowIdOf(p: Record<string, unknown>): string | undefined {
  return str(p.queue_id) ?? str(p.id);
}

function named(row: DownloadRow, eventId: string | undefined, fallback?: string): DownloadRow {
  const name = (eventId !== undefined ? names.get(eventId) : undefined) ?? fallback;
  return name && row.name === row.id ? { ...row, name } : row;
}

function progress(rows: RowStore, id: string, eventId: string | undefined, p: Record<string, unknown>, fallbackName?: string): void {
  const stage = str(p.stage);
  rows.update(id, (row) => ({
    ...named(row, eventId, fallbackName),
    phase: stage === "verifying" ? "verifying" : stage === "done" ? "finishing" : "downloading",
    downloaded: num(p.downloaded) ?? row.downloaded,
    total: num(p.total) ?? row.total,
    bytesPerSecond: stage === "downloading" || stage === undefined ? (num(p.bytes_per_second) ?? row.bytesPerSecond) : undefined,
    note: row.note === RESTARTED_NOTE ? row.note : undefined,
    failure: undefined,
    switchedOff: undefined,
  }));
}

function done(rows: RowStore, id: string, eventId: string | undefined, fallbackName?: string): void {
  rows.update(id, (row) => ({
    ...named(row, eventId, fallbackName),
    phase: "done",
    downloaded: row.total > 0 ? row.total : row.downloaded,
    bytesPerSecond: undefined,
    note: undefined,
    failure: undefined,
    switchedOff: undefined,
  }));
}

function failed(rows: RowStore, id: string, eventId: string | undefined, p: Record<string, unknown>, fallbackReason: string, fallbackName?: string): void {
  const reason = str(p.reason) ?? fallbackReason;
  // The user's own cancel: the row goes.
  if (reason === "cancelled") {
    rows.remove(id);
    return;
  }
  const hint = str(p.hint);
  rows.update(id, (row) => ({
    ...named(row, eventId, fallbackName),
    phase: "failed",
    bytesPerSecond: undefined,
    failure: { reason, ...(hint ? { hint } : {}), ...classified(p) },
    switchedOff: undefined,
  }));
}

function paused(rows: RowStore, id: string, eventId: string | undefined, p: Record<string, unknown>): void {
  rows.update(id, (row) => pausedRow(named(row, eventId), p));
}

/** A catalog install's event id ("civitai-<version>-<file>") as the reference its Retry installs from. */
function catalogRefOf(eventId: string | undefined, kind: "image_model" | "image_lora"): string | undefined {
  const m = eventId ? /^civitai-(\d+)-(\d+)$/.exec(eventId) : null;
  return m ? catalogRef(kind === "image_lora" ? "lora" : "model", Number(m[1]), Number(m[2])) : undefined;
}

function assetAdapters(kind: "image_model" | "image_lora"): EventAdapter[] {
  const each = (apply: (rows: RowStore, id: string, eventId: string | undefined, p: Record<string, unknown>) => void) =>
    (rows: RowStore, payload: unknown) => {
      const p = record(payload);
      const id = rowIdOf(p);
      if (!id) return;
      apply(rows, id, str(p.id), p);
      // A catalog row can be installed again from its numbers (Retry), whichever page started it.
      const modelRef = catalogRefOf(str(p.id), kind);
      if (modelRef && rows.get(id) && !rows.get(id)?.modelRef) rows.update(id, (row) => ({ ...row, modelRef }));
    };
  return [
    // A phone's catalog install names its row in its events; the window's own are named by the page that
    // started them.
    {
      event: `${kind}_install:progress` as const,
      refresh: false,
      apply: each((rows, id, eventId, p) => progress(rows, id, eventId, p, str(p.name))),
    },
    {
      event: `${kind}_install:done` as const,
      apply: each((rows, id, eventId, p) => done(rows, id, eventId, str(p.name))),
    },
    {
      event: `${kind}_install:failed` as const,
      apply: each((rows, id, eventId, p) => failed(rows, id, eventId, p, "pull_failed", str(p.name))),
    },
    {
      event: `${kind}_install:paused` as const,
      apply: each((rows, id, eventId, p) => paused(rows, id, eventId, p)),
    },
  ];
}

const FLUX_ADAPTERS: EventAdapter[] = [
  {
    event: "flux_companions_install:progress",
    refresh: false,
    apply(rows: RowStore, payload: unknown) {
      const p = record(payload);
      const id = str(p.install_id);
      if (!id) return;
      fluxIds.add(id);
      const slot = str(p.slot);
      rows.update(id, (row) => ({
        ...named(row, id, FLUX_NAME),
        phase: "downloading",
        downloaded: num(p.overall_downloaded) ?? row.downloaded,
        total: num(p.overall_total) ?? row.total,
        note: slot ? `Now: ${SLOT_WORDS[slot] ?? slot}` : row.note,
        failure: undefined,
      }));
    },
  },
  {
    event: "flux_companions_install:done",
    refresh: false,
    apply(rows: RowStore, payload: unknown) {
      const id = str(record(payload).install_id);
      if (!id) return;
      fluxIds.delete(id);
      done(rows, id, id, FLUX_NAME);
    },
  },
  {
    event: "flux_companions_install:failed",
    refresh: false,
    apply(rows: RowStore, payload: unknown) {
      const p = record(payload);
      const id = str(p.install_id);
      if (!id) return;
      fluxIds.delete(id);
      failed(rows, id, id, p, "internal_error", FLUX_NAME);
    },
  },
];

const PHOTOMAKER_ADAPTERS: EventAdapter[] = [
  {
    event: "photomaker_install:progress",
    refresh: false,
    apply(rows: RowStore, payload: unknown) {
      const p = record(payload);
      const id = str(p.id) ?? PHOTOMAKER_INSTALL_ID;
      progress(rows, id, id, p, PHOTOMAKER_NAME);
    },
  },
  {
    // true when the weights were already there, else {id}.
    event: "photomaker_install:done",
    refresh: false,
    apply(rows: RowStore, payload: unknown) {
      const id = str(record(payload).id) ?? PHOTOMAKER_INSTALL_ID;
      // Nothing was downloaded: no row to finish, none to make.
      if (payload === true && !rows.get(id)) return;
      done(rows, id, id, PHOTOMAKER_NAME);
    },
  },
  {
    event: "photomaker_install:failed",
    refresh: false,
    apply(rows: RowStore, payload: unknown) {
      const p = record(payload);
      const id = str(p.id) ?? PHOTOMAKER_INSTALL_ID;
      failed(rows, id, id, p, "internal_error", PHOTOMAKER_NAME);
    },
  },
];

/** Adds the image installs to the Downloads page's rows; call once before the rows start. */
export function addImageDownloadAdapters(): void {
  if (registered) return;
  registered = true;
  for (const a of [...assetAdapters("image_model"), ...assetAdapters("image_lora"), ...FLUX_ADAPTERS, ...PHOTOMAKER_ADAPTERS])
    addEventAdapter(a);
  addCancelHandler((row) => (fluxIds.has(row.id) ? images.cancelFlux(row.id) : undefined));
}

/** Lets tests start from a fresh page load. */
export function resetImageDownloadsForTests(): void {
  registered = false;
  names.clear();
  fluxIds.clear();
}
