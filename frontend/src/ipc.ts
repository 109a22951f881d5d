// The typed bridge to the native core. The desktop shell injects
// `window.__QUORVA_IPC__` before any page script runs; everything the page
// asks of the core goes through `invoke` and everything the core announces
// arrives through `listen`.

export interface QuorvaIpcBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __QUORVA_IPC__?: QuorvaIpcBridge;
  }
}

/**
 * Why an outside service gave a browsing command (the hub's and the catalog's searches and listings) nothing
 * usable, when it said; it rides beside the kind.
 */
export type BrowseCause =
  | "needs_approval"
  | "rate_limited"
  | "not_found"
  | "server_error"
  | "offline"
  | "refused"
  | "unreadable";

/** Why a file write failed ("io_error"), when the user can mend it. */
export type WriteCause = "disk_full" | "permission_denied" | "read_only";

export type IpcErrorCause = BrowseCause | WriteCause;

/** Every cause, in the core's order. */
export const IPC_ERROR_CAUSES = [
  "needs_approval",
  "rate_limited",
  "not_found",
  "server_error",
  "offline",
  "refused",
  "unreadable",
  "disk_full",
  "permission_denied",
  "read_only",
] as const satisfies readonly IpcErrorCause[];

// A cause of the type that the list above misses fails to compile here.
const everyCauseListed: [Exclude<IpcErrorCause, (typeof IPC_ERROR_CAUSES)[number]>] extends [never] ? true : false =
  true;
void everyCauseListed;

/** What any kind may carry beside its own members. */
interface IpcErrorCauseMembers {
  cause?: IpcErrorCause;
  /** With "rate_limited": the seconds the service asked to wait, when it said. */
  retry_after_secs?: number;
}

/** The kinds of error a command can reject with; members only on the last three. */
type IpcErrorOfKind =
  | {
      kind:
        | "not_implemented"
        | "ollama_not_running"
        | "backend_unreachable"
        | "rate_limited"
        | "not_found"
        | "unauthorized"
        | "bad_response"
        | "pairing_handshake_failed"
        | "pairing_expired"
        | "storage_error"
        | "invalid_input"
        | "io_error"
        | "engine_load_timeout"
        | "install_in_progress";
    }
  | { kind: "engine_load_failed"; reason: string; hint: string | null }
  | {
      kind: "image_warm_oom";
      total_vram_mib: number;
      image_footprint_mib: number;
      max_llm_mib: number;
    }
  | {
      kind: "image_warm_oom_host_ram";
      available_ram_mib: number;
      image_footprint_mib: number;
      needed_ram_mib: number;
    };

/** A command's rejection: its kind's members, and a browsing command's cause. */
export type IpcError = IpcErrorOfKind & IpcErrorCauseMembers;

export type IpcErrorKind = IpcError["kind"];

/** Text of the rejection when the page runs without the desktop shell. */
export const NO_BRIDGE_MESSAGE =
  "The desktop bridge is not available; open this page in Quorva Desktop.";

export class BridgeUnavailableError extends Error {
  constructor() {
    super(NO_BRIDGE_MESSAGE);
    this.name = "BridgeUnavailableError";
  }
}

function bridge(): QuorvaIpcBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const b = window.__QUORVA_IPC__;
  if (!b || typeof b.invoke !== "function" || typeof b.listen !== "function") return undefined;
  return b;
}

export function hasBridge(): boolean {
  return bridge() !== undefined;
}

/**
 * Runs a native command. Resolves with its JSON result; rejects with exactly
 * what the shell rejected with (an `IpcError` object or a plain text).
 */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new BridgeUnavailableError());
  try {
    return Promise.resolve(b.invoke(cmd, args)) as Promise<T>;
  } catch (e) {
    // A bridge that throws instead of rejecting must not take the caller down.
    return Promise.reject(e);
  }
}

/**
 * Subscribes to a native event; returns the function that unsubscribes.
 * Without the shell there are no events and the subscription does nothing.
 */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  let active = true;
  let unlisten: (() => void) | undefined;
  try {
    unlisten = b.listen(event, (payload) => {
      if (active) handler(payload as T);
    });
  } catch (e) {
    console.error(`listen(${event}) failed`, e);
  }
  return () => {
    if (!active) return;
    active = false;
    try {
      unlisten?.();
    } catch (e) {
      console.error(`unlisten(${event}) failed`, e);
    }
  };
}

/** Every IpcError kind, in the core's order. */
export const IPC_ERROR_KINDS = [
  "not_implemented",
  "ollama_not_running",
  "backend_unreachable",
  "rate_limited",
  "not_found",
  "unauthorized",
  "bad_response",
  "pairing_handshake_failed",
  "pairing_expired",
  "storage_error",
  "invalid_input",
  "io_error",
  "engine_load_timeout",
  "install_in_progress",
  "engine_load_failed",
  "image_warm_oom",
  "image_warm_oom_host_ram",
] as const satisfies readonly IpcErrorKind[];

// A kind of the IpcError type that the list above misses fails to compile here.
const everyKindListed: [Exclude<IpcErrorKind, (typeof IPC_ERROR_KINDS)[number]>] extends [never] ? true : false = true;
void everyKindListed;

const KINDS: ReadonlySet<string> = new Set<string>(IPC_ERROR_KINDS);

export function isIpcError(e: unknown): e is IpcError {
  return (
    typeof e === "object" &&
    e !== null &&
    typeof (e as { kind?: unknown }).kind === "string" &&
    KINDS.has((e as { kind: string }).kind)
  );
}

/**
 * Where a failure happened, for the few kinds whose sentence depends on it. "settings": a settings change the
 * core keeps in memory when its file can't be written.
 */
export type ErrorContext = "general" | "model" | "catalog" | "settings";

export const INTERNAL_ERROR_MESSAGE =
  "Something went wrong inside the app; details are in the log.";

const REASONS: Record<string, string> = {
  no_models_installed: "No model is installed yet.",
  no_readable_models: "None of the installed models can be read; download one again or install another.",
  binary_not_found: "The model engine couldn't start.",
  spawn_failed: "The model engine couldn't start.",
  engine_failed_to_start: "The model engine couldn't start.",
  llama_server_crashed_during_probe: "The model engine couldn't start.",
  ollama_unreachable: "The model engine couldn't start.",
  model_load_failed: "The model couldn't be loaded.",
  model_load_timeout: "The model couldn't be loaded.",
  mmproj_only: "This is only a vision file; install the base model too.",
  quant_unsupported: "This file can't be used; pick another file.",
  not_gguf: "This file can't be used; pick another file.",
  unsupported_arch: "This file can't be used; pick another file.",
  corrupt_download: "The download is damaged; download it again.",
  checksum_mismatch: "The download is damaged; download it again.",
  model_too_large: "There isn't enough memory for this model.",
  network: "The download failed.",
  pull_failed: "The download failed.",
  io: "The file couldn't be written.",
  disk_full: "The file couldn't be written.",
  not_available: "There is no vision file for this model.",
  model_not_found: "The model file wasn't found.",
  sidecar_missing: "The model's record is missing; install the model again.",
  repo_unknown: "It isn't known where this model came from.",
  unsupported_model: "This file can't be used; pick another file.",
  extract_failed: "The download couldn't be unpacked.",
  handshake_failed: "The phone couldn't be paired; make a new code.",
  qr_already_consumed: "The phone couldn't be paired; make a new code.",
  peer_revoked: "This phone was removed; pair it again.",
  too_many_paired_devices: "Too many phones are paired; remove a phone first.",
  fingerprint_mismatch: "The codes didn't match.",
  cancelled: "Cancelled.",
};

/** The sentence for a reason code of an engine error, install or pairing event. */
export function reasonSentence(reason: string): string {
  return REASONS[reason] ?? `The operation failed. (${reason})`;
}

const ENGINE_LINE = "Engine: ";

/**
 * The engine's words as the window's sentence ends with them: a line of the server's own output ("Engine: …",
 * as the core passes it on to the phones too) quoted, any other text ended as a sentence.
 */
export function engineWords(text: string): string {
  const words = text.trim();
  const line = words.startsWith(ENGINE_LINE) ? words.slice(ENGINE_LINE.length).trim() : "";
  if (line !== "") return `The engine said: "${line}".`;
  return /[.!?…]["'”’)]?$/u.test(words) ? words : `${words}.`;
}

const IO_ERROR_SENTENCE = "Files couldn't be read or written; check the folder and its permissions.";

/** What a failed write's cause says: why, then what mends it. */
const WRITE_CAUSE_WORDS: Record<WriteCause, { alone: string; unsaved: string }> = {
  disk_full: {
    alone: "The disk is full. Free some space, then try again.",
    unsaved: "the disk is full. Free some space, then save again.",
  },
  permission_denied: {
    alone: "The folder doesn't allow writing; check its permissions.",
    unsaved: "the settings folder doesn't allow writing; check its permissions.",
  },
  read_only: {
    alone: "The disk is read-only; nothing can be written to it.",
    unsaved: "the disk is read-only.",
  },
};

function isWriteCause(cause: unknown): cause is WriteCause {
  return typeof cause === "string" && Object.hasOwn(WRITE_CAUSE_WORDS, cause);
}

/**
 * An io_error's sentence. A settings change whose save failed on a cause the user can mend says that it holds
 * until Quorva quits, and why it wasn't saved.
 */
function writeSentence(cause: unknown, context: ErrorContext): string {
  if (!isWriteCause(cause)) return IO_ERROR_SENTENCE;
  const words = WRITE_CAUSE_WORDS[cause];
  return context === "settings"
    ? `This change applies until Quorva quits, but it couldn't be saved because ${words.unsaved}`
    : words.alone;
}

function kindSentence(e: IpcError, context: ErrorContext): string {
  switch (e.kind) {
    case "not_implemented":
      return "This isn't available in this version.";
    case "ollama_not_running":
      return "The model engine isn't running. Load a model and try again.";
    case "backend_unreachable":
      return context === "model"
        ? "The model engine couldn't start."
        : "Couldn't reach the service; check the connection.";
    case "rate_limited":
      return "The catalog is busy; try again in a minute.";
    case "not_found":
      return "That item no longer exists.";
    case "unauthorized":
      return "The catalog refused access to this file.";
    case "bad_response":
      return "The catalog's answer couldn't be read; try again later.";
    case "pairing_handshake_failed":
      return "The phone couldn't be paired; scan a new code.";
    case "pairing_expired":
      return "This code expired or was used; make a new one.";
    case "storage_error":
      return "The system keyring couldn't be read or written.";
    case "invalid_input":
      return "That value isn't accepted.";
    case "io_error":
      return writeSentence(e.cause, context);
    case "engine_load_timeout":
      return "The model didn't load within a minute; try a smaller model or context.";
    case "install_in_progress":
      return "This model is already downloading or waiting its turn; see Downloads.";
    case "engine_load_failed": {
      const parts = ["The model couldn't be loaded."];
      if (typeof e.hint === "string" && e.hint.trim() !== "") parts.push(engineWords(e.hint));
      if (typeof e.reason === "string" && e.reason !== "") parts.push(reasonSentence(e.reason));
      return parts.join(" ");
    }
    case "image_warm_oom":
      return `This image model needs about ${e.image_footprint_mib} of ${e.total_vram_mib} MiB GPU memory; the language model may then use ${e.max_llm_mib} MiB.`;
    case "image_warm_oom_host_ram":
      return `Loading this image model needs ${e.needed_ram_mib} MiB of free memory; ${e.available_ram_mib} MiB are free.`;
  }
}

/** "30 seconds", "1 minute", "4 minutes" (rounded up). */
export function waitWords(seconds: number): string {
  const s = Math.max(1, Math.ceil(seconds));
  if (s < 60) return s === 1 ? "1 second" : `${s} seconds`;
  const m = Math.ceil(s / 60);
  return m === 1 ? "1 minute" : `${m} minutes`;
}

/** The outside services whose browsing errors name a cause. */
export type BrowsedService = "hub" | "catalog";

/**
 * What a browsing command asked the service for, so its sentence names it: a search, a list (trending,
 * recommendations), a repository's files, its README, a model's details, a lookup by checksum, or one file.
 */
export type BrowseRequest = "search" | "list" | "files" | "readme" | "details" | "lookup" | "file";

const REQUEST_WORDS: Record<BrowseRequest, string> = {
  search: "the search",
  list: "the list",
  files: "the list of files",
  readme: "the README",
  details: "the model's details",
  lookup: "the lookup",
  file: "access to this file",
};

const SERVICE_WORDS: Record<BrowsedService, string> = { hub: "model hub", catalog: "catalog" };

/** "The catalog refused the search." */
export function refusedSentence(service: BrowsedService, request: BrowseRequest): string {
  return `The ${SERVICE_WORDS[service]} refused ${REQUEST_WORDS[request]}.`;
}

/** "The model hub's answer to the search couldn't be read; try again later." */
export function unreadableSentence(service: BrowsedService, request: BrowseRequest): string {
  const object = request === "file" ? "about this file" : `to ${REQUEST_WORDS[request]}`;
  return `The ${SERVICE_WORDS[service]}'s answer ${object} couldn't be read; try again later.`;
}

/** The hub's sentence when it could not be reached. */
export const HUB_UNREACHABLE = "Couldn't reach the model hub";
/** A gated repository's sentence. */
export const HUB_NEEDS_APPROVAL =
  "This repository's files need approval on the Hugging Face hub, which this program can't ask for, so they can't be installed from here.";

/**
 * The sentence a browsing error's cause gives, or undefined when it names none (or none that says more than
 * the kind's own sentence). `request` names what was asked, for the causes whose words depend on it.
 */
export function causeSentence(e: unknown, service: BrowsedService, request: BrowseRequest = "search"): string | undefined {
  if (!isIpcError(e) || typeof e.cause !== "string") return undefined;
  switch (e.cause) {
    case "refused":
      return refusedSentence(service, request);
    case "unreadable":
      return unreadableSentence(service, request);
    case "needs_approval":
      return service === "hub" ? HUB_NEEDS_APPROVAL : undefined;
    case "rate_limited": {
      const wait = e.retry_after_secs;
      const known = typeof wait === "number" && Number.isFinite(wait) && wait >= 0;
      if (service === "catalog") return known ? `The catalog is busy; try again in ${waitWords(wait)}.` : undefined;
      return known
        ? `The model hub is limiting requests; try again in ${waitWords(wait)}.`
        : "The model hub is limiting requests; try again later.";
    }
    case "not_found":
      return service === "hub" ? "The model hub has no such repository." : undefined;
    case "server_error":
      return `The ${service === "hub" ? "model hub" : "catalog"} had a problem on its side; try again later.`;
    case "offline":
      return service === "hub" ? HUB_UNREACHABLE : "Couldn't reach the catalog; check the connection.";
  }
  return undefined;
}

/** Whether asking again could help: not while the service wants an approval or holds no such thing. */
export function worthRetrying(e: unknown): boolean {
  return !(isIpcError(e) && (e.cause === "needs_approval" || e.cause === "not_found"));
}

/**
 * Turns a rejection into a sentence for the user. Plain-text rejections come
 * from the shell's argument checks, which means the page sent a bad call: the
 * user gets a neutral sentence and the detail goes to the log.
 */
export function commandError(e: unknown, context: ErrorContext = "general"): string {
  if (isIpcError(e)) return kindSentence(e, context);
  if (e instanceof BridgeUnavailableError) return NO_BRIDGE_MESSAGE;
  console.error("command failed", e);
  return INTERNAL_ERROR_MESSAGE;
}

/** The window operations the page's own title bar needs. */
export const WINDOW_LABEL = "main";

function windowCommand<T = null>(name: string): Promise<T> {
  return invoke<T>(`plugin:window|${name}`, { label: WINDOW_LABEL });
}

export const windowControls = {
  minimize: () => windowCommand("minimize"),
  toggleMaximize: () => windowCommand("toggle_maximize"),
  close: () => windowCommand("close"),
  startDragging: () => windowCommand("start_dragging"),
  isMaximized: () => windowCommand<boolean>("is_maximized"),
  isDecorated: () => windowCommand<boolean>("is_decorated"),
};
