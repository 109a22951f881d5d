import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { startEventStore, type DirectorSettings, type DirectorStatus, type RuntimeOverrides, type SamplingConfig } from "../../core";
import { resetEventStoreForTests } from "../../core/events";
import { deferred, FakeBridge, flush } from "../../test/fakeBridge";
import { DirectorSection, GenerationSection } from "./generation";

function status(patch: Partial<DirectorStatus> = {}): DirectorStatus {
  return {
    active_model: "alpha",
    director_model: "alpha",
    concurrent: false,
    vram_free_mib: null,
    load_reason: "same_as_active",
    mode: "auto",
    max_personas_override: null,
    ...patch,
  };
}

function core() {
  const state: { sampling: SamplingConfig | null; runtime: RuntimeOverrides; director: DirectorSettings } = {
    sampling: null,
    runtime: { max_concurrent: 2, cpu_threads: 4 },
    director: { director_model_id: null, max_personas_override: null, mode: "auto" },
  };
  const bridge = new FakeBridge()
    .answer("get_active_sampling", () => state.sampling)
    .answer("set_active_sampling", ({ sampling }: Record<string, unknown>) => {
      state.sampling = sampling as SamplingConfig | null;
      return null;
    })
    .answer("get_active_runtime", () => structuredClone(state.runtime))
    .answer("set_active_runtime", ({ runtime }: Record<string, unknown>) => {
      state.runtime = runtime as RuntimeOverrides;
      return null;
    })
    .answer("get_director_settings", () => structuredClone(state.director))
    .answer("set_director_settings", ({ settings }: Record<string, unknown>) => {
      state.director = settings as DirectorSettings;
      return structuredClone(state.director);
    })
    .answer("director_status_snapshot", () => status())
    .answer("list_models", () => [
      { id: "alpha", name: "Alpha 7B" },
      { id: "beta", name: "Beta 3B" },
    ])
    .install();
  startEventStore();
  return { bridge, state };
}

async function press(name: string, scope: ReturnType<typeof within>) {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
    await flush();
  });
}

async function change(label: string, value: string, scope: ReturnType<typeof within>) {
  await act(async () => {
    fireEvent.change(scope.getByLabelText(label), { target: { value } });
    await flush();
  });
}

describe("Settings → Generation", () => {
  beforeEach(() => resetEventStoreForTests());

  it("stores the launch settings with the fields it does not show, and sampling only when asked", async () => {
    const { bridge, state } = core();
    render(<GenerationSection />);
    await act(flush);
    const s = within(screen.getByRole("region", { name: "Generation" }));
    expect(s.getByText(/used at the next load/)).toBeTruthy();
    expect((s.getByLabelText("Threads") as HTMLInputElement).value).toBe("4");

    await change("Context length", "8192", s);
    await change("GPU devices", "0,1", s);
    await press("Save", s);
    expect(state.runtime).toEqual({
      context_length: 8192,
      cpu_threads: 4,
      gpu_devices: "0,1",
      max_concurrent: 2,
      unified_kv_cache: null,
    });
    expect(state.sampling).toBeNull();
    expect(s.getByText("Saved")).toBeTruthy();

    await act(async () => {
      fireEvent.click(s.getByLabelText("Use the engine's defaults"));
      await flush();
    });
    await change("Top P", "0.8", s);
    await press("Save", s);
    expect(state.sampling).toEqual({ temperature: 0.7, top_p: 0.8, top_k: 40, max_tokens: 512 });
    expect(bridge.commands().filter((c) => c === "set_active_sampling")).toHaveLength(2);
  });

  it("sends nothing while a field is wrong, and says so in the field", async () => {
    const { bridge } = core();
    render(<GenerationSection />);
    await act(flush);
    const s = within(screen.getByRole("region", { name: "Generation" }));
    await change("Context length", "100", s);
    await change("Tensor split", "half", s);
    await press("Save", s);
    expect(s.getByText("Context length is a whole number from 512 to 1,048,576.")).toBeTruthy();
    expect(s.getByText("Tensor split is numbers separated by commas, like 3,1")).toBeTruthy();
    expect(bridge.commands()).not.toContain("set_active_runtime");
  });

  it("shows the sentence of a failed save", async () => {
    const { bridge } = core();
    bridge.answer("set_active_runtime", () => Promise.reject({ kind: "io_error" }));
    render(<GenerationSection />);
    await act(flush);
    const s = within(screen.getByRole("region", { name: "Generation" }));
    await press("Save", s);
    expect(s.getByRole("alert").textContent).toContain("Files couldn't be read or written");
  });
});

describe("Settings → Director", () => {
  beforeEach(() => resetEventStoreForTests());

  it("chooses the director and shows its status in words as it changes", async () => {
    const { bridge, state } = core();
    render(<DirectorSection />);
    await act(flush);
    const s = within(screen.getByRole("region", { name: "Director" }));
    expect(s.getByRole("status", { name: "Director status" }).textContent).toBe("Same as the active model");
    expect((s.getByLabelText("Director model") as HTMLSelectElement).value).toBe("");

    await change("Director model", "beta", s);
    await change("Mode", "manual", s);
    await change("Most personas", "3", s);
    await press("Save", s);
    expect(state.director).toEqual({ director_model_id: "beta", max_personas_override: 3, mode: "manual" });

    for (const [reason, words] of [
      ["concurrent", "Both fit in GPU memory (9000 MiB free)"],
      ["insufficient_vram", "Not enough GPU memory for both (9000 MiB free)"],
    ] as const) {
      await act(async () => {
        bridge.emit("director:status-changed", status({ load_reason: reason, vram_free_mib: 9000 }));
        await flush();
      });
      expect(s.getByRole("status", { name: "Director status" }).textContent).toBe(words);
    }
    await act(async () => {
      bridge.emit("director:status-changed", status({ load_reason: "unknown_vram" }));
      await flush();
    });
    expect(s.getByRole("status", { name: "Director status" }).textContent).toBe("GPU memory unknown");
  });

  it("keeps an announcement that overtook the snapshot", async () => {
    const { bridge } = core();
    const snapshot = deferred<DirectorStatus>();
    bridge.answer("director_status_snapshot", () => snapshot.promise);
    render(<DirectorSection />);
    await act(flush);
    await act(async () => {
      bridge.emit("director:status-changed", status({ load_reason: "concurrent", vram_free_mib: 20000 }));
      snapshot.resolve(status());
      await flush();
    });
    expect(screen.getByRole("status", { name: "Director status" }).textContent).toBe("Both fit in GPU memory (20000 MiB free)");
  });

  it("refuses a personas count that is not a whole number, and shows the core's refusal", async () => {
    const { bridge } = core();
    render(<DirectorSection />);
    await act(flush);
    const s = within(screen.getByRole("region", { name: "Director" }));
    await change("Most personas", "two", s);
    await press("Save", s);
    expect(s.getByRole("alert").textContent).toContain("Personas is a whole number");
    expect(bridge.commands()).not.toContain("set_director_settings");

    await change("Most personas", "", s);
    bridge.answer("set_director_settings", () => Promise.reject({ kind: "invalid_input" }));
    await press("Save", s);
    expect(s.getByRole("alert").textContent).toContain("That value isn't accepted.");
  });
});
