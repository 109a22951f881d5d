import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startEventStore, type ModelInfo, type ModelOverrides, type VramEstimate } from "../../core";
import { resetEventStoreForTests } from "../../core/events";
import { deferred, FakeBridge, flush } from "../../test/fakeBridge";
import { ModelsPage } from "../Models";
import { ESTIMATE_DELAY_MS } from "./SettingsDrawer";

function model(patch: Partial<ModelInfo> = {}): ModelInfo {
  return {
    id: "alpha",
    name: "Alpha 7B",
    family: "llama",
    parameters_billions: 7,
    context_window: 8192,
    quantization: "Q4_K_M",
    size_bytes: 4 * 1024 ** 3,
    active: false,
    vision_supported: false,
    reasoning_supported: false,
    audio_supported: false,
    layer_count: 32,
    multimodal_capable: false,
    mmproj_present: false,
    file_name: `${patch.id ?? "alpha"}.gguf`,
    ...patch,
  };
}

const GiB = 1024 ** 3;

function estimate(total: number, patch: Partial<VramEstimate> = {}): VramEstimate {
  return {
    model_bytes: total - GiB,
    kv_cache_bytes: GiB / 2,
    compute_bytes: GiB / 2,
    total_bytes: total,
    available_bytes: 10 * GiB,
    total_vram_bytes: 11 * GiB,
    memory_kind: "vram",
    breakdown: `total ${total}`,
    ...patch,
  };
}

function core(m: ModelInfo = model(), stored: ModelOverrides = { sampling: null, runtime: null }) {
  const bridge = new FakeBridge()
    .answer("list_models", () => [m])
    .answer("get_model_overrides", () => structuredClone(stored))
    .answer("get_ctx_length", () => ({ model_id: m.id, ctx_length: stored.runtime?.context_length ?? 4096, ram_estimate_bytes: 1 }))
    .answer("get_active_sampling", { temperature: 0.6, top_p: 0.95, top_k: 20, max_tokens: 1024 })
    .answer("estimate_llm_vram", () => estimate(6 * GiB))
    .answer("set_model_overrides", null)
    .answer("set_ctx_length", ({ ctxLength }: Record<string, unknown>) => ({ model_id: m.id, ctx_length: ctxLength, ram_estimate_bytes: 1 }))
    .install();
  startEventStore();
  return bridge;
}

async function openDrawer() {
  render(<ModelsPage />);
  await act(flush);
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Settings for Alpha 7B" }));
    await flush();
  });
  return within(screen.getByRole("dialog", { name: "Settings for Alpha 7B" }));
}

async function type(label: string, value: string, scope: ReturnType<typeof within>) {
  await act(async () => {
    fireEvent.change(scope.getByLabelText(label), { target: { value } });
    await flush();
  });
}

async function wait(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
    await flush();
  });
}

async function press(name: string, scope: ReturnType<typeof within>) {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
    await flush();
  });
}

const calls = (bridge: FakeBridge, cmd: string) => bridge.calls.filter((c) => c.cmd === cmd);

describe("a model's settings drawer", () => {
  beforeEach(() => {
    resetEventStoreForTests();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("seeds the sampling from the global settings and the length from the core", async () => {
    core();
    const d = await openDrawer();
    expect((d.getByLabelText("Tokens") as HTMLInputElement).value).toBe("4096");
    expect((d.getByLabelText("Temperature") as HTMLInputElement).value).toBe("0.6");
    expect((d.getByLabelText("Top K") as HTMLInputElement).value).toBe("20");
    expect((d.getByLabelText("Temperature") as HTMLInputElement).disabled).toBe(true);
  });

  it("asks for the estimate once typing has paused, and draws its fit", async () => {
    const bridge = core();
    const d = await openDrawer();
    await wait(ESTIMATE_DELAY_MS);
    expect(calls(bridge, "estimate_llm_vram")).toHaveLength(1);
    await type("Tokens", "8", d);
    await type("Tokens", "81", d);
    await type("Tokens", "8192", d);
    await wait(ESTIMATE_DELAY_MS - 1);
    expect(calls(bridge, "estimate_llm_vram")).toHaveLength(1);
    await wait(1);
    expect(calls(bridge, "estimate_llm_vram")).toHaveLength(2);
    expect(calls(bridge, "estimate_llm_vram")[1]?.args).toEqual({
      modelId: "alpha",
      overrides: { sampling: null, runtime: { context_length: 8192 } },
    });
    expect(d.getByTestId("estimate-fit").textContent).toBe("fits");
    expect(d.getByText("total " + 6 * GiB)).toBeTruthy();
  });

  it("shows only the newest estimate when an older answer arrives late", async () => {
    const bridge = core();
    const d = await openDrawer();
    const slow = deferred<VramEstimate>();
    bridge.answer("estimate_llm_vram", () => slow.promise);
    await wait(ESTIMATE_DELAY_MS);
    bridge.answer("estimate_llm_vram", () => estimate(10.5 * GiB, { breakdown: "newer" }));
    await type("Tokens", "65536", d);
    await wait(ESTIMATE_DELAY_MS);
    expect(d.getByTestId("estimate-fit").textContent).toBe("too big");
    await act(async () => {
      slow.resolve(estimate(2 * GiB, { breakdown: "older" }));
      await flush();
    });
    expect(d.getByText("newer")).toBeTruthy();
    expect(d.queryByText("older")).toBeNull();
  });

  it("asks nothing and says why for a length out of range", async () => {
    const bridge = core();
    const d = await openDrawer();
    await type("Tokens", "511", d);
    expect(d.getByRole("alert").textContent).toBe("Context length is a whole number from 512 to 1,048,576.");
    await press("Apply context length", d);
    await wait(ESTIMATE_DELAY_MS * 2);
    expect(calls(bridge, "set_ctx_length")).toHaveLength(0);
    expect(calls(bridge, "estimate_llm_vram")).toHaveLength(0);
  });

  it.each([
    [{ kind: "invalid_input" }, "That value isn't accepted."],
    [{ kind: "not_found" }, "That item no longer exists."],
    [{ kind: "io_error" }, "Files couldn't be read or written; check the folder and its permissions."],
    [{ kind: "engine_load_timeout" }, "The model didn't load within a minute; try a smaller model or context."],
    [{ kind: "engine_load_failed", reason: "model_load_failed", hint: null }, "The model couldn't be loaded. The model couldn't be loaded."],
    [{ kind: "engine_load_failed", reason: "cancelled", hint: null }, "Loading was cancelled."],
  ])("says %j in words", async (error, sentence) => {
    const bridge = core(model({ active: true }));
    const d = await openDrawer();
    bridge.answer("set_ctx_length", () => Promise.reject(error));
    await type("Tokens", "8192", d);
    await press("Apply context length", d);
    expect(d.getByRole("alert").textContent).toBe(sentence);
  });

  it("shows the engine's progress while the active model restarts, then the new length", async () => {
    const bridge = core(model({ active: true }));
    const d = await openDrawer();
    const restart = deferred<unknown>();
    bridge.answer("set_ctx_length", () => restart.promise);
    await type("Tokens", "16384", d);
    await press("Apply context length", d);
    await act(async () => {
      bridge.emit("engine_status:changed", { ready: false, percent: 40, stage: "starting", error: null });
      await flush();
    });
    expect(d.getByRole("status", { name: "Engine progress" }).textContent).toBe("Restarting 40%");
    await act(async () => {
      bridge.emit("engine_status:changed", { ready: false, percent: 75, stage: "warming", error: null });
      await flush();
    });
    expect(d.getByRole("status", { name: "Engine progress" }).textContent).toBe("Loading 75%");
    await act(async () => {
      restart.resolve({ model_id: "alpha", ctx_length: 16384, ram_estimate_bytes: 1 });
      await flush();
    });
    expect(d.queryByRole("status", { name: "Engine progress" })).toBeNull();
    expect(d.getByText("Applied; the model was restarted.")).toBeTruthy();
    expect(calls(bridge, "set_ctx_length")[0]?.args).toEqual({ modelId: "alpha", ctxLength: 16384 });
  });

  it("follows a length changed elsewhere", async () => {
    const bridge = core();
    const d = await openDrawer();
    await act(async () => {
      bridge.emit("ctx_length_changed", { model_id: "beta", ctx_length: 2048 });
      bridge.emit("ctx_length_changed", { model_id: "alpha", ctx_length: 32768 });
      await flush();
    });
    expect((d.getByLabelText("Tokens") as HTMLInputElement).value).toBe("32768");
  });

  it("checks every launch field before it sends, and keeps the stored length", async () => {
    const bridge = core(model(), { sampling: null, runtime: { context_length: 8192 } });
    const d = await openDrawer();
    await act(async () => {
      fireEvent.click(within(d.getByRole("region", { name: "Launch" })).getByLabelText("Use global"));
      await flush();
    });
    await type("Tensor split", "3;1", d);
    await type("Threads", "0", d);
    await press("Save", d);
    expect(d.getByText("Tensor split is numbers separated by commas, like 3,1")).toBeTruthy();
    expect(d.getByText("Threads is a whole number of 1 or more.")).toBeTruthy();
    expect(calls(bridge, "set_model_overrides")).toHaveLength(0);

    await type("Tensor split", "3,1", d);
    await type("Threads", "6", d);
    await press("Save", d);
    expect(calls(bridge, "set_model_overrides")[0]?.args).toEqual({
      modelId: "alpha",
      overrides: { sampling: null, runtime: { cpu_threads: 6, tensor_split: "3,1", context_length: 8192 } },
    });
    expect(d.getByText("Saved; used at the next load.")).toBeTruthy();
  });

  it("sends the model's own sampling when Use global is off, and the core's refusal in words", async () => {
    const bridge = core();
    const d = await openDrawer();
    await act(async () => {
      fireEvent.click(within(d.getByRole("region", { name: "Sampling" })).getByLabelText("Use global"));
      await flush();
    });
    await type("Temperature", "0.3", d);
    bridge.answer("set_model_overrides", () => Promise.reject({ kind: "io_error" }));
    await press("Save", d);
    expect(calls(bridge, "set_model_overrides")[0]?.args.overrides).toEqual({
      sampling: { temperature: 0.3, top_p: 0.95, top_k: 20, max_tokens: 1024 },
      runtime: null,
    });
    expect(d.getByRole("alert").textContent).toBe("Files couldn't be read or written; check the folder and its permissions.");
  });
});
