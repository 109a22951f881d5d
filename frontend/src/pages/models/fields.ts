import type { ModelOverrides, RuntimeOverrides, SamplingConfig, VramEstimate } from "../../core";

/** The form's text of every field, as typed. An empty launch field means "not set". */
export interface SamplingForm {
  temperature: string;
  top_p: string;
  top_k: string;
  max_tokens: string;
}

export type Toggle = "" | "on" | "off";

export interface LaunchForm {
  gpu_layers: string;
  gpu_offload_auto: boolean;
  cpu_threads: string;
  eval_batch_size: string;
  flash_attention: Toggle;
  keep_in_memory: Toggle;
  rope_freq_base: string;
  rope_freq_scale: string;
  tensor_split: string;
  gpu_devices: string;
}

export const CTX_MIN = 512;
export const CTX_MAX = 1_048_576;
const U32_MAX = 4_294_967_295;

export const SENTENCES = {
  ctx: "Context length is a whole number from 512 to 1,048,576.",
  temperature: "Temperature is a number of 0 or more, like 0.7.",
  top_p: "Top P is a number from 0 to 1, like 0.9.",
  top_k: "Top K is a whole number of 0 or more, like 40.",
  max_tokens: "Max tokens is a whole number of 0 or more, like 512.",
  gpu_layers: "GPU layers is a whole number of 0 or more.",
  cpu_threads: "Threads is a whole number of 1 or more.",
  eval_batch_size: "Batch size is a whole number of 1 or more, like 512.",
  rope_freq_base: "Rope base is a number above 0, like 10000.",
  rope_freq_scale: "Rope scale is a number above 0, like 1.",
  tensor_split: "Tensor split is numbers separated by commas, like 3,1",
  gpu_devices: "GPU devices are device numbers separated by commas, like 0,1",
} as const;

export type FieldName = keyof typeof SENTENCES;
export type Problems = Partial<Record<FieldName, string>>;

const WHOLE = /^\d+$/;
const NUMBER = /^(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;
const SPLIT = /^\d+(\.\d+)?(,\d+(\.\d+)?)*$/;
const DEVICES = /^\d+(,\d+)*$/;

function whole(text: string, min: number, max = U32_MAX): number | null {
  const t = text.trim();
  if (!WHOLE.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) && n >= min && n <= max ? n : null;
}

function decimal(text: string): number | null {
  const t = text.trim();
  if (!NUMBER.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/** The context length typed, or null when it is not one the core takes. */
export function parseCtx(text: string): number | null {
  return whole(text, CTX_MIN, CTX_MAX);
}

export function samplingForm(s: SamplingConfig | null): SamplingForm {
  return {
    temperature: String(s?.temperature ?? 0.7),
    top_p: String(s?.top_p ?? 0.9),
    top_k: String(s?.top_k ?? 40),
    max_tokens: String(s?.max_tokens ?? 512),
  };
}

function toggle(v: boolean | null | undefined): Toggle {
  return v === true ? "on" : v === false ? "off" : "";
}

export function launchForm(r: RuntimeOverrides | null): LaunchForm {
  const text = (v: number | null | undefined) => (v === null || v === undefined ? "" : String(v));
  return {
    gpu_layers: text(r?.gpu_layers),
    gpu_offload_auto: r?.gpu_offload_auto !== false,
    cpu_threads: text(r?.cpu_threads),
    eval_batch_size: text(r?.eval_batch_size),
    flash_attention: toggle(r?.flash_attention),
    keep_in_memory: toggle(r?.keep_in_memory),
    rope_freq_base: text(r?.rope_freq_base),
    rope_freq_scale: text(r?.rope_freq_scale),
    tensor_split: r?.tensor_split ?? "",
    gpu_devices: r?.gpu_devices ?? "",
  };
}

/**
 * The sampling record of the form, keeping the fields the form does not show from `base`; or the
 * sentences of the fields that are wrong.
 */
export function readSampling(
  form: SamplingForm,
  base: SamplingConfig | null,
): { value: SamplingConfig; problems: Problems } {
  const problems: Problems = {};
  const temperature = decimal(form.temperature);
  if (temperature === null) problems.temperature = SENTENCES.temperature;
  const top_p = decimal(form.top_p);
  if (top_p === null || top_p > 1) problems.top_p = SENTENCES.top_p;
  const top_k = whole(form.top_k, 0);
  if (top_k === null) problems.top_k = SENTENCES.top_k;
  const max_tokens = whole(form.max_tokens, 0);
  if (max_tokens === null) problems.max_tokens = SENTENCES.max_tokens;
  return {
    value: {
      ...(base ?? {}),
      temperature: temperature ?? 0,
      top_p: top_p ?? 0,
      top_k: top_k ?? 0,
      max_tokens: max_tokens ?? 0,
    },
    problems,
  };
}

/** The launch record of the form (every field left empty is not set); or the sentences of the wrong ones. */
export function readLaunch(form: LaunchForm): { value: RuntimeOverrides; problems: Problems } {
  const problems: Problems = {};
  const value: RuntimeOverrides = {};
  const wholeField = (name: "gpu_layers" | "cpu_threads" | "eval_batch_size", min: number) => {
    if (form[name].trim() === "") return;
    const n = whole(form[name], min);
    if (n === null) problems[name] = SENTENCES[name];
    else value[name] = n;
  };
  const positive = (name: "rope_freq_base" | "rope_freq_scale") => {
    if (form[name].trim() === "") return;
    const n = decimal(form[name]);
    if (n === null || n <= 0 || n > 3.4e38) problems[name] = SENTENCES[name];
    else value[name] = n;
  };
  wholeField("gpu_layers", 0);
  wholeField("cpu_threads", 1);
  wholeField("eval_batch_size", 1);
  positive("rope_freq_base");
  positive("rope_freq_scale");
  // Only a fixed layer count turns automatic offload off; the checkbox alone changes nothing.
  if (value.gpu_layers !== undefined) value.gpu_offload_auto = form.gpu_offload_auto;
  if (form.flash_attention) value.flash_attention = form.flash_attention === "on";
  if (form.keep_in_memory) value.keep_in_memory = form.keep_in_memory === "on";
  const split = form.tensor_split.replace(/\s+/g, "");
  if (split !== "") {
    if (SPLIT.test(split)) value.tensor_split = split;
    else problems.tensor_split = SENTENCES.tensor_split;
  }
  const devices = form.gpu_devices.replace(/\s+/g, "");
  if (devices !== "") {
    if (DEVICES.test(devices)) value.gpu_devices = devices;
    else problems.gpu_devices = SENTENCES.gpu_devices;
  }
  return { value, problems };
}

/** What the drawer sends: each section's record, or null where it follows the global settings. */
export function buildOverrides(
  sampling: SamplingConfig | null,
  launch: RuntimeOverrides | null,
  ctx: number | null,
): ModelOverrides {
  let runtime: RuntimeOverrides | null = launch ? { ...launch } : null;
  if (ctx !== null) runtime = { ...(runtime ?? {}), context_length: ctx };
  return { sampling, runtime };
}

export type FitWord = "fits" | "tight" | "too big";

/** Within 90 % of what the host offers fits, up to all of it is tight, more is too big. */
export function fitOf(e: VramEstimate): FitWord {
  const available = e.available_bytes ?? 0;
  if (e.total_bytes <= available * 0.9) return "fits";
  if (e.total_bytes <= available) return "tight";
  return "too big";
}
