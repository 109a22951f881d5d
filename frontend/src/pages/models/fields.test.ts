import { describe, expect, it } from "vitest";
import type { VramEstimate } from "../../core";
import {
  buildOverrides,
  fitOf,
  launchForm,
  parseCtx,
  readLaunch,
  readSampling,
  samplingForm,
  SENTENCES,
  type LaunchForm,
} from "./fields";

describe("context length", () => {
  it.each([
    ["512", 512],
    ["1048576", 1_048_576],
    [" 8192 ", 8192],
    ["511", null],
    ["1048577", null],
    ["", null],
    ["4096.5", null],
    ["4e3", null],
    ["-4096", null],
    ["0x1000", null],
  ])("%j reads as %j", (text, want) => {
    expect(parseCtx(text)).toBe(want);
  });
});

describe("launch fields", () => {
  const empty = launchForm(null);
  const read = (patch: Partial<LaunchForm>) => readLaunch({ ...empty, ...patch });

  it("leaves every empty field unset", () => {
    expect(read({})).toEqual({ value: {}, problems: {} });
  });

  it.each<[string, Partial<LaunchForm>, keyof typeof SENTENCES | null, Record<string, unknown>]>([
    ["tensor split of whole numbers", { tensor_split: "3,1" }, null, { tensor_split: "3,1" }],
    ["tensor split with fractions and spaces", { tensor_split: " 0.6, 0.4 " }, null, { tensor_split: "0.6,0.4" }],
    ["tensor split with a word", { tensor_split: "3,one" }, "tensor_split", {}],
    ["tensor split with an empty part", { tensor_split: "3,,1" }, "tensor_split", {}],
    ["tensor split with a trailing comma", { tensor_split: "3,1," }, "tensor_split", {}],
    ["tensor split with an option", { tensor_split: "3,1 --mlock" }, "tensor_split", {}],
    ["GPU devices", { gpu_devices: "0,1" }, null, { gpu_devices: "0,1" }],
    ["GPU devices by name", { gpu_devices: "cuda0" }, "gpu_devices", {}],
    ["GPU devices with a semicolon", { gpu_devices: "0;1" }, "gpu_devices", {}],
    ["threads 0", { cpu_threads: "0" }, "cpu_threads", {}],
    ["threads 8", { cpu_threads: "8" }, null, { cpu_threads: 8 }],
    ["threads beyond 32 bits", { cpu_threads: "4294967296" }, "cpu_threads", {}],
    ["batch size 0", { eval_batch_size: "0" }, "eval_batch_size", {}],
    ["GPU layers 0 with automatic offload", { gpu_layers: "0" }, null, { gpu_layers: 0, gpu_offload_auto: true }],
    ["GPU layers 20, fixed", { gpu_layers: "20", gpu_offload_auto: false }, null, { gpu_layers: 20, gpu_offload_auto: false }],
    ["GPU layers negative", { gpu_layers: "-1" }, "gpu_layers", {}],
    ["rope base", { rope_freq_base: "10000" }, null, { rope_freq_base: 10000 }],
    ["rope base 0", { rope_freq_base: "0" }, "rope_freq_base", {}],
    ["rope scale 0.5", { rope_freq_scale: "0.5" }, null, { rope_freq_scale: 0.5 }],
    ["rope scale NaN", { rope_freq_scale: "NaN" }, "rope_freq_scale", {}],
    ["rope scale Infinity", { rope_freq_scale: "Infinity" }, "rope_freq_scale", {}],
    ["flash attention off", { flash_attention: "off" }, null, { flash_attention: false }],
    ["keep in memory on", { keep_in_memory: "on" }, null, { keep_in_memory: true }],
  ])("%s", (_label, patch, problem, value) => {
    const got = read(patch);
    if (problem) {
      expect(got.problems).toEqual({ [problem]: SENTENCES[problem] });
    } else {
      expect(got.problems).toEqual({});
      expect(got.value).toEqual(value);
    }
  });

  it("says what a tensor split looks like", () => {
    expect(read({ tensor_split: "a" }).problems.tensor_split).toBe("Tensor split is numbers separated by commas, like 3,1");
  });

  it("reads back what it was seeded with", () => {
    const stored = { gpu_layers: 20, gpu_offload_auto: false, tensor_split: "3,1", flash_attention: true, rope_freq_base: 10000 };
    expect(readLaunch(launchForm(stored)).value).toEqual(stored);
  });
});

describe("sampling fields", () => {
  it("keeps the fields the form does not show", () => {
    const base = { temperature: 0.7, top_p: 0.9, top_k: 40, max_tokens: 512, seed: 7, stop: ["</s>"] };
    const got = readSampling({ ...samplingForm(base), temperature: "0.2" }, base);
    expect(got.problems).toEqual({});
    expect(got.value).toEqual({ ...base, temperature: 0.2 });
  });

  it.each([
    ["temperature", { temperature: "-1" }],
    ["temperature", { temperature: "warm" }],
    ["top_p", { top_p: "1.5" }],
    ["top_k", { top_k: "4.5" }],
    ["max_tokens", { max_tokens: "" }],
  ] as const)("refuses %s %j", (name, patch) => {
    expect(readSampling({ ...samplingForm(null), ...patch }, null).problems).toEqual({ [name]: SENTENCES[name] });
  });
});

describe("the record sent", () => {
  it("is null where a section follows the global settings, keeping the stored context length", () => {
    expect(buildOverrides(null, null, null)).toEqual({ sampling: null, runtime: null });
    expect(buildOverrides(null, null, 8192)).toEqual({ sampling: null, runtime: { context_length: 8192 } });
    expect(buildOverrides(null, { cpu_threads: 4 }, null)).toEqual({ sampling: null, runtime: { cpu_threads: 4 } });
  });
});

describe("fit", () => {
  const estimate = (total: number, available: number | null): VramEstimate => ({
    model_bytes: total,
    kv_cache_bytes: 0,
    compute_bytes: 0,
    total_bytes: total,
    available_bytes: available,
    total_vram_bytes: available,
    memory_kind: "vram",
    breakdown: "",
  });
  it.each([
    [900, 1000, "fits"],
    [901, 1000, "tight"],
    [1000, 1000, "tight"],
    [1001, 1000, "too big"],
    [1, 0, "too big"],
    [1, null, "too big"],
  ])("%d of %j is %s", (total, available, want) => {
    expect(fitOf(estimate(total, available))).toBe(want);
  });
});
