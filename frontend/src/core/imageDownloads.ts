// The image installs on the Downloads page: models and LoRAs (hub and catalog, through the queue), the Flux
// companion files and the PhotoMaker weights (both outside the queue). None of them sends a paused event.
import {
  addCancelHandler,
  addEventAdapter,
  addQueueHook,
  downloadRows,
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

// A catalog install's events say "civitai-<versionId>-<fileId>", its queue entry "civitai-<versionId>-<stem>".
const CATALOG_ID = /^civitai-(\d+)-/;

const names = new Map<string, string>();
/** Event id -> the queue's id of the same install. */
const aliases = new Map<string, string>();
/** Rows made from events before the queue named them. */
const eventKeyed = new Set<string>();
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

/** The row an image install's event belongs to. */
function rowIdFor(eventId: string, rows: RowStore): string {
  const alias = aliases.get(eventId);
  if (alias && rows.get(alias)) return alias;
  if (rows.get(eventId)) return eventId;
  const m = CATALOG_ID.exec(eventId);
  if (m) {
    const taken = new Set(aliases.values());
    const match = downloadRows().find((r) => r.id.startsWith(m[0]) && r.id !== eventId && !taken.has(r.id));
    if (match) {
      aliases.set(eventId, match.id);
      return match.id;
    }
    eventKeyed.add(eventId);
  }
  return eventId;
}

function named(row: DownloadRow, eventId: string, fallback?: string): DownloadRow {
  const name = names.get(eventId) ?? fallback;
  return name && row.name === row.id ? { ...row, name } : row;
}

function progress(rows: RowStore, eventId: string, p: Record<string, unknown>, fallbackName?: string): void {
  const id = rowIdFor(eventId, rows);
  const stage = str(p.stage);
  rows.update(id, (row) => ({
    ...named(row, eventId, fallbackName),
    phase: stage === "verifying" ? "verifying" : stage === "done" ? "finishing" : "downloading",
    downloaded: num(p.downloaded) ?? row.downloaded,
    total: num(p.total) ?? row.total,
    bytesPerSecond: stage === "downloading" || stage === undefined ? (num(p.bytes_per_second) ?? row.bytesPerSecond) : undefined,
    note: row.note === RESTARTED_NOTE ? row.note : undefined,
    failure: undefined,
  }));
}

function done(rows: RowStore, eventId: string, fallbackName?: string): void {
  const id = rowIdFor(eventId, rows);
  rows.update(id, (row) => ({
    ...named(row, eventId, fallbackName),
    phase: "done",
    downloaded: row.total > 0 ? row.total : row.downloaded,
    bytesPerSecond: undefined,
    note: undefined,
    failure: undefined,
  }));
}

function failed(rows: RowStore, eventId: string, reason: string, hint: string | undefined, fallbackName?: string): void {
  const id = rowIdFor(eventId, rows);
  // The user's own cancel: the row goes.
  if (reason === "cancelled") {
    rows.remove(id);
    return;
  }
  rows.update(id, (row) => ({
    ...named(row, eventId, fallbackName),
    phase: "failed",
    bytesPerSecond: undefined,
    failure: hint ? { reason, hint } : { reason },
  }));
}

function assetAdapters(kind: "image_model" | "image_lora"): EventAdapter[] {
  return [
    {
      event: `${kind}_install:progress` as const,
      refresh: false,
      apply(rows: RowStore, payload: unknown) {
        const p = record(payload);
        const id = str(p.id);
        if (id) progress(rows, id, p);
      },
    },
    {
      event: `${kind}_install:done` as const,
      apply(rows: RowStore, payload: unknown) {
        const id = str(record(payload).id);
        if (id) done(rows, id);
      },
    },
    {
      event: `${kind}_install:failed` as const,
      apply(rows: RowStore, payload: unknown) {
        const p = record(payload);
        const id = str(p.id);
        if (id) failed(rows, id, str(p.reason) ?? "pull_failed", str(p.hint));
      },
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
      done(rows, id, FLUX_NAME);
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
      failed(rows, id, str(p.reason) ?? "internal_error", str(p.hint), FLUX_NAME);
    },
  },
];

const PHOTOMAKER_ADAPTERS: EventAdapter[] = [
  {
    event: "photomaker_install:progress",
    refresh: false,
    apply(rows: RowStore, payload: unknown) {
      const p = record(payload);
      progress(rows, str(p.id) ?? PHOTOMAKER_INSTALL_ID, p, PHOTOMAKER_NAME);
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
      done(rows, id, PHOTOMAKER_NAME);
    },
  },
  {
    event: "photomaker_install:failed",
    refresh: false,
    apply(rows: RowStore, payload: unknown) {
      const p = record(payload);
      failed(rows, str(p.id) ?? PHOTOMAKER_INSTALL_ID, str(p.reason) ?? "internal_error", str(p.hint), PHOTOMAKER_NAME);
    },
  },
];

/** Moves a row that catalog events made onto the queue entry of the same install once the queue lists it. */
function adoptQueueIds(entries: { id: string }[], rows: RowStore): void {
  for (const e of entries) {
    if (!e || typeof e.id !== "string" || rows.get(e.id)) continue;
    const m = CATALOG_ID.exec(e.id);
    if (!m) continue;
    const eventId = [...eventKeyed].find((id) => id.startsWith(m[0]));
    const row = eventId ? rows.get(eventId) : undefined;
    if (!eventId) continue;
    eventKeyed.delete(eventId);
    if (!row) continue;
    rows.update(e.id, () => ({ ...row, id: e.id }));
    rows.remove(eventId);
    aliases.set(eventId, e.id);
  }
}

/** Adds the image installs to the Downloads page's rows; call once before the rows start. */
export function addImageDownloadAdapters(): void {
  if (registered) return;
  registered = true;
  for (const a of [...assetAdapters("image_model"), ...assetAdapters("image_lora"), ...FLUX_ADAPTERS, ...PHOTOMAKER_ADAPTERS])
    addEventAdapter(a);
  addQueueHook(adoptQueueIds);
  addCancelHandler((row) => (fluxIds.has(row.id) ? images.cancelFlux(row.id) : undefined));
}

/** Lets tests start from a fresh page load. */
export function resetImageDownloadsForTests(): void {
  registered = false;
  names.clear();
  aliases.clear();
  eventKeyed.clear();
  fluxIds.clear();
}
