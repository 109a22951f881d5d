import { commandError, engineWords, isIpcError, reasonSentence } from "../ipc";
import { command, type CtxLength, type ModelOverrides, type VramEstimate } from "./commands";

/** One installed language model as `list_models` and "model_list_changed" give it. */
export interface ModelInfo {
  id: string;
  name: string;
  family: string | null;
  parameters_billions: number | null;
  context_window: number | null;
  quantization: string | null;
  size_bytes: number;
  active: boolean;
  vision_supported: boolean;
  reasoning_supported: boolean;
  audio_supported: boolean;
  layer_count: number | null;
  multimodal_capable: boolean;
  mmproj_present: boolean;
  repo?: string | null;
  /** Present (false) only when the file's GGUF header cannot be walked: no fit can be judged from it. */
  header_readable?: boolean;
  /** Present (true) only when the file stops before the tensor data its header describes ends. */
  incomplete?: boolean;
  /** Present only with `header_readable` false: the read error or the format rule the header breaks. */
  unreadable_reason?: string;
  /** The file's own name: rows whose names read alike are told apart by it. */
  file_name: string;
}

/** A row's accessible name: the model's, with its file's. */
export function rowLabel(m: ModelInfo): string {
  return m.file_name ? `${m.name} (${m.file_name})` : m.name;
}

/** Why a row marked incomplete cannot be started as it stands. */
export const INCOMPLETE_REASON = "The file is shorter than its header says: it may still be copying or was cut short";

/** Why a row whose header is unreadable can never be started, with the core's reason when it gave one. */
export function unreadableReason(m: ModelInfo): string {
  const sentence = "The engine cannot use this file: its header is damaged or breaks the GGUF format";
  return m.unreadable_reason ? `${sentence} (${m.unreadable_reason})` : sentence;
}

export type EngineStage = "probing" | "installing" | "starting" | "warming" | "ready" | "failed" | "unloaded";

export interface EngineStatus {
  ready: boolean;
  percent: number;
  stage: EngineStage;
  error: string | null;
  detail?: string | null;
  /** With stage "failed", when the failure belongs to one model: that model's id and its file's name. */
  model_id?: string;
  file_name?: string;
}

/** Why the engine failed: the reason code's sentence, then the engine's own words when it gave any. */
export function engineFailureCause(s: EngineStatus): string {
  const parts = [s.error ? reasonSentence(s.error) : "The model engine couldn't start."];
  if (typeof s.detail === "string" && s.detail.trim() !== "") parts.push(engineWords(s.detail));
  return parts.join(" ");
}

/** The id of the model a failed status names, if it names one. */
export function failedModelId(s: EngineStatus | undefined): string | undefined {
  return s?.stage === "failed" && typeof s.model_id === "string" && s.model_id !== "" ? s.model_id : undefined;
}

export const models = {
  list: async (): Promise<ModelInfo[]> => (await command("list_models", {})) as ModelInfo[],
  /** Loads the model when its file is not served yet; resolves once it is ready. */
  setActive: (id: string): Promise<null> => command("set_active_model", { id }),
  /** Loads the model and proves it generates. */
  warm: (modelId: string): Promise<null> => command("warm_llm", { modelId }),
  unload: (): Promise<null> => command("unload_active_model", { kind: "llm" }),
  rename: (id: string, label: string): Promise<null> => command("rename_model", { id, label }),
  /** Deletes the model's files from disk. */
  remove: (id: string): Promise<null> => command("remove_model", { id }),
  addVisionFile: (modelId: string): Promise<null> => command("download_mmproj_for_installed", { modelId }),
};

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;

/** Why a label would be refused, checked as the core checks it (trimmed, 1 to 64 characters); null when fine. */
export function checkModelLabel(label: string): string | null {
  const trimmed = label.trim();
  const chars = [...trimmed].length;
  if (chars === 0) return "Enter a name.";
  if (chars > 64) return "Names are at most 64 characters.";
  if (trimmed.includes("/") || trimmed.includes("\\") || trimmed.includes(".."))
    return 'Names cannot hold "/", "\\" or "..".';
  if (CONTROL.test(trimmed)) return "Names cannot hold control characters.";
  return null;
}

/** The sentence for a failed model command; a load ended by an unload reads as cancelled. */
export function loadFailureSentence(e: unknown): string {
  if (isIpcError(e) && e.kind === "engine_load_failed" && e.reason === "cancelled") return "Loading was cancelled.";
  return commandError(e, "model");
}

/** A model's own settings, kept beside its file. */
export const modelSettings = {
  overrides: (modelId: string): Promise<ModelOverrides> => command("get_model_overrides", { modelId }),
  setOverrides: (modelId: string, overrides: ModelOverrides): Promise<null> =>
    command("set_model_overrides", { modelId, overrides }),
  ctxLength: (modelId: string): Promise<CtxLength> => command("get_ctx_length", { modelId }),
  /** Stores the length; an active model restarts with it and this resolves once it is ready again. */
  setCtxLength: (modelId: string, ctxLength: number): Promise<CtxLength> =>
    command("set_ctx_length", { modelId, ctxLength }),
  /** The memory the model needs under `overrides` (only their launch part counts) and what the host offers. */
  estimate: (modelId: string, overrides: ModelOverrides): Promise<VramEstimate> =>
    command("estimate_llm_vram", { modelId, overrides }),
};
