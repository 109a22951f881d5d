import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import {
  startEventStore,
  type CivitaiModelDetails,
  type CivitaiSearchHit,
  type CuratedImage,
  type FitReport,
  type FluxStatus,
  type ImageModelInfo,
  type LoraInfo,
} from "../core";
import { resetEventStoreForTests } from "../core/events";
import { resetDownloadsForTests, startDownloads } from "../core/downloads";
import { deferred, FakeBridge, flush, type Deferred } from "../test/fakeBridge";
import { resetInstallsForTests } from "./images/installs";
import { WARM_FAILED } from "./images/common";
import { ImagesPage } from "./Images";

const GiB = 1024 ** 3;
const HOSTILE = "<img src=x onerror=alert(1)>";
const DEFAULTS = { width: 1024, height: 1024, steps: 28, cfg_scale: 4.5, sampler: "euler_a", scheduler: "default" };

function model(patch: Partial<ImageModelInfo> = {}): ImageModelInfo {
  return {
    id: "dream",
    name: "DreamShaper",
    kind: "stable_diffusion",
    format: "safetensors",
    size_bytes: 2 * GiB,
    active: false,
    effective_defaults: { ...DEFAULTS },
    requires_flux_companions: false,
    ...patch,
  };
}

function lora(patch: Partial<LoraInfo> = {}): LoraInfo {
  return { id: "ink", name: "Ink style", format: "safetensors", size_bytes: 150 * 1024 ** 2, active: false, weight: 1, ...patch };
}

function fitOf(list: ImageModelInfo[], total: number | null, tier: "fits" | "tight" | "too_big" | "unknown" = "fits"): FitReport {
  return {
    models: list.map((m) => ({
      id: m.id,
      image_footprint_mib: 5000,
      llm_footprint_mib: 3000,
      total_vram_mib: total,
      tier: total === null ? "unknown" : tier,
      ...(tier === "too_big" ? { max_llm_mib: 1000 } : {}),
    })),
    total_vram_mib: total,
    active_llm_footprint_mib: 3000,
    active_llm_name: "Helper 3B",
    gpu_active: total !== null,
  };
}

const FLUX_OK: FluxStatus = {
  vae_installed: true,
  clip_l_installed: true,
  t5xxl_installed: true,
  total_missing_bytes: 0,
  has_flux_unet_only_model: false,
};

const CURATED: CuratedImage = {
  id: "civitai-sd15-dreamshaper",
  display_name: "DreamShaper (v8)",
  family: "stable_diffusion",
  asset_ref: "civitai://128713/93211",
  size_bytes: 2132625894,
  min_vram_gb: 4,
  description: "Top SFW-gallery SD 1.5 checkpoint on Civitai.",
  license: "DreamShaper · creator-declared",
  thumbnail_url: "https://image.civitai.com/a/dream.jpeg",
};

/** A core that keeps the image side's state and answers the page from it. */
function core(opts: { models?: ImageModelInfo[]; loras?: LoraInfo[]; total?: number | null; tier?: "fits" | "too_big" } = {}) {
  const state = {
    models: structuredClone(opts.models ?? [model()]),
    loras: structuredClone(opts.loras ?? []),
    total: opts.total === undefined ? 8192 : opts.total,
    tier: opts.tier ?? ("fits" as const),
    flux: { ...FLUX_OK },
    photomaker: { installed: false, supported: false, active_family_sdxl: true },
    settings: { civitai_api_enabled: true, hf_api_enabled: true },
    overrides: {} as Record<string, unknown>,
    runner: { installed: true, path: "/opt/sd-server", source: "x", image_model_warm: false, image_warm_state: "idle" },
  };
  const bridge = new FakeBridge()
    .answer("list_image_models", () => structuredClone(state.models))
    .answer("list_image_models_fit", () => fitOf(state.models, state.total, state.tier))
    .answer("list_image_loras", () => structuredClone(state.loras))
    .answer("image_backend_capabilities", () => ({
      engine_available: true,
      model_kinds: ["stable_diffusion"],
      supports_lora: true,
      samplers: ["euler_a", "dpm++2m"],
      schedulers: ["default", "karras"],
      limits: { min_width: 256, max_width: 2048, width_multiple: 8, min_height: 256, max_height: 2048, height_multiple: 8, min_steps: 1, max_steps: 150, min_cfg_scale: 0, max_cfg_scale: 30, max_loras: 8, min_lora_weight: -4, max_lora_weight: 4, max_prompt_chars: 8000 },
      defaults: DEFAULTS,
    }))
    .answer("image_runner_status", () => ({ ...state.runner }))
    .answer("get_flux_companion_status", () => ({ ...state.flux }))
    .answer("photomaker_status", () => ({ ...state.photomaker }))
    .answer("get_settings", () => ({ ...state.settings }))
    .answer("list_curated_image_models", () => [CURATED])
    .answer("set_active_image_model", ({ modelId }: Record<string, unknown>) => {
      state.models.forEach((m) => (m.active = m.id === modelId));
      return null;
    })
    .answer("unload_active_model", null)
    .answer("delete_image_model", ({ modelId }: Record<string, unknown>) => {
      state.models = state.models.filter((m) => m.id !== modelId);
      return null;
    })
    .answer("set_active_loras", ({ loras }: Record<string, unknown>) => {
      // As the core does: unknown LoRAs dropped, weights held in range, eight at most.
      const stored = (loras as { id: string; weight: number }[])
        .filter((b) => state.loras.some((l) => l.id === b.id))
        .map((b) => ({ id: b.id, weight: Math.max(-4, Math.min(4, b.weight)) }))
        .slice(0, 8);
      state.loras.forEach((l) => {
        const b = stored.find((s) => s.id === l.id);
        l.active = !!b;
        l.weight = b?.weight ?? 1;
      });
      return stored;
    })
    .answer("delete_lora", ({ loraId }: Record<string, unknown>) => {
      state.loras = state.loras.filter((l) => l.id !== loraId);
      return null;
    })
    .answer("get_lora_sidecar", () => ({
      civitai_model_id: 1,
      civitai_version_id: 2,
      base_arch: "SDXL 1.0",
      trigger_words: ["inkstyle"],
      sample_prompts: ["a cat, inkstyle"],
      description: `<p>Loose ink.</p>${HOSTILE}`,
      tags: ["style"],
      model_name: "Ink Style XL",
    }))
    .answer("get_image_model_overrides", ({ modelId }: Record<string, unknown>) => structuredClone(state.overrides[modelId as string] ?? {}))
    .answer("set_image_model_overrides", ({ modelId, overrides }: Record<string, unknown>) => {
      state.overrides[modelId as string] = overrides;
      return null;
    })
    .answer("set_image_model_defaults", ({ modelId, defaults }: Record<string, unknown>) => {
      const m = state.models.find((x) => x.id === modelId)!;
      if (defaults) m.user_defaults = defaults as ImageModelInfo["effective_defaults"];
      else delete m.user_defaults;
      return defaults ?? null;
    })
    .answer("list_compatible_vaes", [{ id: "sdxl.vae.safetensors", label: "sdxl.vae.safetensors" }])
    .answer("list_compatible_loras", () => structuredClone(state.loras))
    .answer("install_civitai_model", ({ versionId, fileId }: Record<string, unknown>) => `civitai-${versionId}-${fileId}`)
    .answer("install_civitai_lora", ({ versionId, fileId }: Record<string, unknown>) => `civitai-${versionId}-${fileId}`)
    .answer("install_image_model", "org-repo-model.safetensors")
    .answer("install_lora", "org-repo-lora.safetensors")
    .answer("install_flux_companions", "f".repeat(32))
    .answer("cancel_install_flux_companions", null)
    .install();
  startEventStore();
  return { bridge, state };
}

async function show() {
  render(<ImagesPage />);
  await act(flush);
}

async function click(name: string | RegExp, scope: { getByRole: typeof screen.getByRole } = screen, role: "button" | "radio" | "checkbox" | "tab" = "button") {
  await act(async () => {
    fireEvent.click(scope.getByRole(role, { name }));
    await flush();
  });
}

async function emit(bridge: FakeBridge, event: string, payload: unknown) {
  await act(async () => {
    bridge.emit(event, payload);
    await flush();
  });
}

async function type(label: string | RegExp, value: string, scope: { getByLabelText: typeof screen.getByLabelText } = screen) {
  await act(async () => {
    fireEvent.change(scope.getByLabelText(label), { target: { value } });
    await flush();
  });
}

function row(name: string) {
  return within(screen.getByRole("row", { name }));
}

function callsOf(bridge: FakeBridge, cmd: string) {
  return bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

describe("Images page", () => {
  beforeEach(() => {
    resetEventStoreForTests();
    resetInstallsForTests();
    resetDownloadsForTests();
  });

  describe("states", () => {
    it("shows skeletons while the list loads, then the models", async () => {
      const pending: Deferred<unknown> = deferred();
      const { bridge } = core();
      bridge.answer("list_image_models", () => pending.promise);
      await show();
      expect(screen.getByLabelText("Loading image models")).toBeTruthy();
      expect(screen.getAllByTestId("skeleton-row")).toHaveLength(3);
      await act(async () => {
        pending.resolve([model()]);
        await flush();
      });
      expect(screen.getByRole("row", { name: "DreamShaper" })).toBeTruthy();
    });

    it.each([
      ["an empty list", () => []],
      ["a core without the listing", () => Promise.reject({ kind: "not_implemented" })],
    ])("says there are no image models yet for %s, and Get models opens the installs", async (_, answer) => {
      const { bridge } = core();
      bridge.answer("list_image_models", answer);
      await show();
      expect(screen.getByRole("heading", { name: "No image models yet" })).toBeTruthy();
      await click("Get models");
      expect(screen.getByRole("tab", { name: "Get models" }).getAttribute("aria-selected")).toBe("true");
      expect(screen.getByRole("listitem", { name: "DreamShaper (v8)" })).toBeTruthy();
    });

    it("shows the failure's sentence and tries again", async () => {
      const { bridge } = core();
      bridge.answer("list_image_models", () => Promise.reject({ kind: "io_error" }));
      await show();
      expect(screen.getByRole("alert").textContent).toContain("Files couldn't be read or written");
      bridge.answer("list_image_models", [model()]);
      await click("Try again");
      expect(screen.getByRole("row", { name: "DreamShaper" })).toBeTruthy();
    });
  });

  describe("models", () => {
    it("shows each model's footprint and the language model's against GPU memory, or that memory is unknown", async () => {
      core();
      await show();
      const fit = row("DreamShaper").getByLabelText("Fit of DreamShaper");
      expect(fit.className).toContain("images__fit--fits");
      expect(fit.textContent).toContain("Fits: 4.9 GiB + 2.9 GiB (Helper 3B) of 8.0 GiB");
      expect(row("DreamShaper").getByText("SD 1.x")).toBeTruthy();
      expect(row("DreamShaper").getByText("2.0 GiB")).toBeTruthy();
    });

    it("says GPU memory is unknown without a GPU", async () => {
      core({ total: null });
      await show();
      expect(row("DreamShaper").getByLabelText("Fit of DreamShaper").textContent).toBe("GPU memory unknown");
    });

    it("activates a model and follows its warm-up to ready, then unloads it", async () => {
      const { bridge } = core();
      await show();
      await click("Make DreamShaper active", screen, "radio");
      expect(callsOf(bridge, "set_active_image_model")).toEqual([{ modelId: "dream" }]);
      expect(row("DreamShaper").getByLabelText("DreamShaper warm state").textContent).toBe("Not loaded");
      await emit(bridge, "image_model_warm:progress", { model_id: "dream", stage: "warming" });
      expect(row("DreamShaper").getByLabelText("DreamShaper warm state").textContent).toBe("Loading…");
      expect(row("DreamShaper").queryByRole("button", { name: "Unload DreamShaper" })).toBeNull();
      await emit(bridge, "image_model_warm:progress", { model_id: "dream", stage: "warm" });
      expect(row("DreamShaper").getByLabelText("DreamShaper warm state").textContent).toBe("Ready");
      await click("Unload DreamShaper");
      expect(callsOf(bridge, "unload_active_model")).toEqual([{ kind: "image" }]);
      expect(row("DreamShaper").getByLabelText("DreamShaper warm state").textContent).toBe("Not loaded");
    });

    it("starts from the runner's warm state for the active model", async () => {
      const { state } = core({ models: [model({ active: true })] });
      state.runner.image_warm_state = "warm";
      await show();
      expect(row("DreamShaper").getByLabelText("DreamShaper warm state").textContent).toBe("Ready");
    });

    it("clears the active model with None", async () => {
      const { bridge } = core({ models: [model({ active: true })] });
      await show();
      await click("No active image model", screen, "radio");
      expect(callsOf(bridge, "set_active_image_model")).toEqual([{ modelId: null }]);
      expect((screen.getByRole("radio", { name: "No active image model" }) as HTMLInputElement).checked).toBe(true);
    });

    it("keeps the resident model's state when an activation is refused", async () => {
      const { bridge, state } = core({ models: [model({ active: true }), model({ id: "xl", name: "Anything XL" })] });
      state.runner.image_warm_state = "warm";
      bridge.answer("set_active_image_model", () => Promise.reject({ kind: "invalid_input" }));
      await show();
      await click("Make Anything XL active", screen, "radio");
      expect(row("Anything XL").getByRole("alert").textContent).toBe("That value isn't accepted.");
      expect(row("DreamShaper").getByLabelText("DreamShaper warm state").textContent).toBe("Ready");
      expect((screen.getByRole("radio", { name: "Make DreamShaper active" }) as HTMLInputElement).checked).toBe(true);
    });

    it("shows nothing resident once the active model is cleared", async () => {
      const { bridge, state } = core({ models: [model({ active: true })] });
      state.runner.image_warm_state = "warm";
      await show();
      state.models[0]!.active = false;
      await emit(bridge, "settings:active-image-model-changed", { model_id: null });
      await emit(bridge, "image_model_warm:progress", { model_id: null, stage: "warm" });
      expect(row("DreamShaper").queryByLabelText("DreamShaper warm state")).toBeNull();
      expect((screen.getByRole("radio", { name: "No active image model" }) as HTMLInputElement).checked).toBe(true);
      expect(row("DreamShaper").queryByRole("button", { name: "Unload DreamShaper" })).toBeNull();
    });

    it("says when the warm-up failed", async () => {
      const { bridge } = core({ models: [model({ active: true })] });
      await show();
      expect(screen.queryByText(WARM_FAILED)).toBeNull();
      await emit(bridge, "image_model_warm:failed", { model_id: "dream", stage: "failed" });
      expect(screen.getByText(WARM_FAILED)).toBeTruthy();
      expect(row("DreamShaper").getByLabelText("DreamShaper warm state").textContent).toBe("Not loaded");
    });

    it("asks before activating a model that is too big, with the numbers", async () => {
      const { bridge } = core({ tier: "too_big" });
      await show();
      await click("Make DreamShaper active", screen, "radio");
      const dialog = within(screen.getByRole("dialog", { name: "Activate DreamShaper?" }));
      expect(
        dialog.getByText(
          "This image model needs about 5000 of 8192 MiB GPU memory; the language model may then use 1000 MiB.",
        ),
      ).toBeTruthy();
      await click("Cancel", dialog);
      expect(callsOf(bridge, "set_active_image_model")).toEqual([]);
      await click("Make DreamShaper active", screen, "radio");
      await click("Activate anyway", within(screen.getByRole("dialog")));
      expect(callsOf(bridge, "set_active_image_model")).toEqual([{ modelId: "dream" }]);
    });

    it.each([
      ["the last model that needs them", [model({ id: "flux", name: "Flux UNet", kind: "flux", requires_flux_companions: true })], true],
      [
        "one of two that need them",
        [
          model({ id: "flux", name: "Flux UNet", kind: "flux", requires_flux_companions: true }),
          model({ id: "flux2", name: "Flux Other", kind: "flux", requires_flux_companions: true }),
        ],
        false,
      ],
      ["a model that doesn't need them", [model({ id: "flux", name: "Flux UNet" })], false],
    ])("deletes after asking; the question names the Flux companions when %s", async (_, list, mentions) => {
      const { bridge } = core({ models: list });
      await show();
      await click("Delete Flux UNet");
      const dialog = within(screen.getByRole("dialog", { name: "Delete Flux UNet?" }));
      expect(dialog.queryByText(/Flux companion files/) !== null).toBe(mentions);
      await click("Delete", dialog);
      expect(callsOf(bridge, "delete_image_model")).toEqual([{ modelId: "flux" }]);
      expect(screen.queryByRole("row", { name: "Flux UNet" })).toBeNull();
    });

    it("shows a delete failure on its row", async () => {
      const { bridge } = core();
      bridge.answer("delete_image_model", () => Promise.reject({ kind: "io_error" }));
      await show();
      await click("Delete DreamShaper");
      await click("Delete", within(screen.getByRole("dialog")));
      expect(row("DreamShaper").getByRole("alert").textContent).toContain("Files couldn't be read or written");
    });

    it("shows a banner when a UNet-only Flux model lacks its companion files", async () => {
      const { state } = core();
      state.flux = { ...FLUX_OK, t5xxl_installed: false, total_missing_bytes: 5125439488, has_flux_unet_only_model: true };
      await show();
      expect(screen.getByText("A Flux model here needs its companion files before it can make pictures.")).toBeTruthy();
      await click("Get the files");
      expect(screen.getByRole("region", { name: "Flux companion files" })).toBeTruthy();
    });
  });

  describe("the settings drawer", () => {
    async function openDrawer() {
      await click("Settings of DreamShaper");
      return within(screen.getByRole("dialog", { name: "Settings of DreamShaper" }));
    }

    it("offers the backend's samplers, the model's VAEs and LoRAs, and saves only what is set", async () => {
      const { bridge } = core({ loras: [lora(), lora({ id: "glow", name: "Glow" })] });
      await show();
      const drawer = await openDrawer();
      const overrides = within(drawer.getByRole("form", { name: "Overrides" }));
      const sampler = overrides.getByLabelText("Sampler") as HTMLSelectElement;
      expect([...sampler.options].map((o) => o.value)).toEqual(["", "euler_a", "dpm++2m"]);
      const vae = overrides.getByLabelText("VAE") as HTMLSelectElement;
      expect([...vae.options].map((o) => o.value)).toEqual(["", "sdxl.vae.safetensors"]);
      await type("Sampler", "dpm++2m", overrides);
      await type("Steps", "30", overrides);
      await type("VAE", "sdxl.vae.safetensors", overrides);
      await type("Negative prompt", "blurry", overrides);
      await type("LoRA to add", "glow", overrides);
      await click("Add", overrides);
      await type("Strength of Glow", "0.6", overrides);
      await click("Save overrides", overrides);
      expect(callsOf(bridge, "set_image_model_overrides")).toEqual([
        {
          modelId: "dream",
          overrides: {
            steps: 30,
            sampler: "dpm++2m",
            vae_override: "sdxl.vae.safetensors",
            negative_prompt: "blurry",
            lora_stacks: [{ lora_id: "glow", strength: 0.6 }],
          },
        },
      ]);
      expect(overrides.getByRole("status").textContent).toBe("Saved");
    });

    it("refuses a value out of range without calling the core", async () => {
      const { bridge } = core();
      await show();
      const overrides = within((await openDrawer()).getByRole("form", { name: "Overrides" }));
      await type("Width", "1004", overrides);
      await click("Save overrides", overrides);
      expect(overrides.getByRole("alert").textContent).toBe("Width is a multiple of 8.");
      await type("Width", "4096", overrides);
      await click("Save overrides", overrides);
      expect(overrides.getByRole("alert").textContent).toBe("Width is a whole number from 256 to 2048.");
      expect(callsOf(bridge, "set_image_model_overrides")).toEqual([]);
    });

    it("allows at most eight LoRAs in the stack", async () => {
      const loras = Array.from({ length: 9 }, (_, i) => lora({ id: `l${i}`, name: `LoRA ${i}` }));
      const { state } = core({ loras });
      state.overrides.dream = { lora_stacks: loras.slice(0, 8).map((l) => ({ lora_id: l.id, strength: 1 })) };
      await show();
      const overrides = within((await openDrawer()).getByRole("form", { name: "Overrides" }));
      expect(overrides.queryByLabelText("LoRA to add")).toBeNull();
      expect(overrides.getByText("At most 8 LoRAs.")).toBeTruthy();
    });

    it("closes with Escape", async () => {
      core();
      await show();
      await openDrawer();
      await act(async () => {
        fireEvent.keyDown(document.activeElement!, { key: "Escape" });
        await flush();
      });
      expect(screen.queryByRole("dialog", { name: "Settings of DreamShaper" })).toBeNull();
    });

    it("reloads when another writer changes this model's overrides", async () => {
      const { bridge, state } = core();
      await show();
      const overrides = within((await openDrawer()).getByRole("form", { name: "Overrides" }));
      expect((overrides.getByLabelText("Steps") as HTMLInputElement).value).toBe("");
      state.overrides.dream = { steps: 12 };
      await emit(bridge, "image_model_overrides_changed", "other");
      expect((overrides.getByLabelText("Steps") as HTMLInputElement).value).toBe("");
      await emit(bridge, "image_model_overrides_changed", "dream");
      expect((overrides.getByLabelText("Steps") as HTMLInputElement).value).toBe("12");
    });

    it("saves the model's defaults with a scheduler, and Reset clears them", async () => {
      const { bridge } = core();
      await show();
      const defaults = within((await openDrawer()).getByRole("form", { name: "Defaults" }));
      expect((defaults.getByRole("button", { name: "Reset" }) as HTMLButtonElement).disabled).toBe(true);
      await type("Scheduler", "karras", defaults);
      await type("Steps", "20", defaults);
      await click("Save defaults", defaults);
      expect(callsOf(bridge, "set_image_model_defaults")).toEqual([
        { modelId: "dream", defaults: { ...DEFAULTS, steps: 20, scheduler: "karras" } },
      ]);
      await click("Reset", defaults);
      expect(callsOf(bridge, "set_image_model_defaults")[1]).toEqual({ modelId: "dream", defaults: null });
      expect((defaults.getByLabelText("Scheduler") as HTMLSelectElement).value).toBe("default");
    });
  });

  describe("LoRAs", () => {
    async function showLoras(loras: LoraInfo[]) {
      const c = core({ loras });
      await show();
      await click("LoRAs", screen, "tab");
      return c;
    }

    it("turns a LoRA on and shows the list the core stored", async () => {
      const { bridge } = await showLoras([lora(), lora({ id: "glow", name: "Glow", active: true, weight: 0.5 })]);
      await click("Use Ink style", screen, "checkbox");
      expect(callsOf(bridge, "set_active_loras")).toEqual([
        {
          loras: [
            { id: "glow", weight: 0.5 },
            { id: "ink", weight: 1 },
          ],
        },
      ]);
      expect((screen.getByRole("checkbox", { name: "Use Ink style" }) as HTMLInputElement).checked).toBe(true);
      expect(screen.getByText("2 of 8 active.")).toBeTruthy();
    });

    it("shows the weight the core held in range", async () => {
      const { bridge } = await showLoras([lora({ active: true })]);
      // The page refuses out-of-range input itself; the core's own clamp still decides what is shown.
      bridge.answer("set_active_loras", [{ id: "ink", weight: 3.5 }]);
      await type("Weight of Ink style", "3.75");
      await act(async () => {
        fireEvent.blur(screen.getByLabelText("Weight of Ink style"));
        await flush();
      });
      expect(callsOf(bridge, "set_active_loras")).toEqual([{ loras: [{ id: "ink", weight: 3.75 }] }]);
      expect((screen.getByLabelText("Weight of Ink style") as HTMLInputElement).value).toBe("3.5");
      await type("Weight of Ink style", "5");
      await act(async () => {
        fireEvent.blur(screen.getByLabelText("Weight of Ink style"));
        await flush();
      });
      expect(screen.getByRole("alert").textContent).toBe("A weight is a number from -4 to 4.");
      expect(callsOf(bridge, "set_active_loras")).toHaveLength(1);
    });

    it("allows no ninth active LoRA", async () => {
      const list = Array.from({ length: 9 }, (_, i) => lora({ id: `l${i}`, name: `LoRA ${i}`, active: i < 8 }));
      await showLoras(list);
      expect((screen.getByRole("checkbox", { name: "Use LoRA 8" }) as HTMLInputElement).disabled).toBe(true);
      expect((screen.getByRole("checkbox", { name: "Use LoRA 0" }) as HTMLInputElement).disabled).toBe(false);
    });

    it("follows the active list other writers store", async () => {
      const { bridge } = await showLoras([lora(), lora({ id: "glow", name: "Glow" })]);
      await emit(bridge, "settings:active-loras-changed", { loras: [{ id: "glow", weight: -2 }] });
      expect((screen.getByRole("checkbox", { name: "Use Glow" }) as HTMLInputElement).checked).toBe(true);
      expect((screen.getByLabelText("Weight of Glow") as HTMLInputElement).value).toBe("-2");
    });

    it("shows the details as text, the catalog's markup never rendered", async () => {
      await showLoras([lora({ name: HOSTILE, trigger_words: [HOSTILE] })]);
      const before = document.querySelectorAll("img").length;
      await click(`Details of ${HOSTILE}`);
      const about = within(screen.getByLabelText(`About ${HOSTILE}`));
      expect(about.getByText("inkstyle")).toBeTruthy();
      expect(about.getByText("Loose ink.")).toBeTruthy();
      expect(screen.getByText(`Trigger words: ${HOSTILE}`)).toBeTruthy();
      expect(document.querySelectorAll("img").length).toBe(before);
    });

    it("deletes a LoRA after asking", async () => {
      const { bridge } = await showLoras([lora()]);
      await click("Delete Ink style");
      await click("Delete", within(screen.getByRole("dialog", { name: "Delete Ink style?" })));
      expect(callsOf(bridge, "delete_lora")).toEqual([{ loraId: "ink" }]);
      expect(screen.getByRole("heading", { name: "No LoRAs yet" })).toBeTruthy();
    });
  });

  describe("getting models", () => {
    async function showGet(c = core()) {
      await show();
      await click("Get models", screen, "tab");
      return c;
    }

    it("installs a curated model by the numbers of its reference and follows it to done", async () => {
      const { bridge } = await showGet();
      const item = within(screen.getByRole("listitem", { name: "DreamShaper (v8)" }));
      await click("Install DreamShaper (v8)", item);
      expect(callsOf(bridge, "install_civitai_model")).toEqual([{ versionId: 128713, fileId: 93211 }]);
      await emit(bridge, "image_model_install:progress", { id: "civitai-128713-93211", downloaded: GiB, total: 2 * GiB, stage: "downloading" });
      expect(item.getByRole("progressbar", { name: "Installing DreamShaper (v8)" }).getAttribute("aria-valuenow")).toBe("50");
      expect((item.getByRole("button", { name: "Install DreamShaper (v8)" }) as HTMLButtonElement).disabled).toBe(true);
      bridge.answer("list_image_models", [model()]);
      await emit(bridge, "image_model_install:done", { id: "civitai-128713-93211" });
      expect(item.getByRole("status").textContent).toBe("Installed");
      await click("Models", screen, "tab");
      expect(screen.getByRole("row", { name: "DreamShaper" })).toBeTruthy();
    });

    it.each([
      [{ reason: "io", hint: "The folder is read-only." }, "The file couldn't be written. The folder is read-only."],
      [{ reason: "pull_failed" }, "The download failed."],
      [{ reason: "invalid_input" }, "The operation failed. (invalid_input)"],
      [{ reason: "cancelled" }, "Cancelled."],
      [
        { reason: "pull_failed", failure_class: "not_available", cause: "sign_in_required" },
        "This file needs a signed-in account on Civitai, which this app doesn't use, so it can't be installed from here.",
      ],
      // The Downloads page's and Discover's words for the same failure, not only "The download failed."
      // Naming this page's Install, which fetches the file again, not the Downloads page's Retry.
      [{ reason: "pull_failed", failure_class: "checksum" }, "The downloaded file didn't match its checksum. Install downloads it again."],
      [{ reason: "pull_failed", failure_class: "not_available", cause: "not_found" }, "The file wasn't found on the server."],
    ])("says why an install failed: %o", async (payload, sentence) => {
      const { bridge } = await showGet();
      const item = within(screen.getByRole("listitem", { name: "DreamShaper (v8)" }));
      await click("Install DreamShaper (v8)", item);
      await emit(bridge, "image_model_install:failed", { id: "civitai-128713-93211", ...payload });
      expect(item.getByRole("alert").textContent).toBe(sentence);
    });

    it.each([
      [{ failure_class: "connection_lost" }, "The connection was lost. Resume continues where it stopped. It can be resumed on the Downloads page."],
      [{ failure_class: "not_available", cause: "link_expired" }, "The download link expired. Resume asks for a new one. It can be resumed on the Downloads page."],
      [{}, "Paused. It can be resumed on the Downloads page."],
    ])("says an install paused and where to resume it: %o", async (payload, sentence) => {
      const { bridge } = await showGet();
      const item = within(screen.getByRole("listitem", { name: "DreamShaper (v8)" }));
      await click("Install DreamShaper (v8)", item);
      await emit(bridge, "image_model_install:paused", {
        id: "civitai-128713-93211",
        queue_id: "civitai-128713-dreamshaper_8",
        downloaded: 1024,
        total: 4096,
        ...payload,
      });
      expect(item.getByRole("alert").textContent).toBe(sentence);
    });

    it.each<[string, Record<string, unknown>, string]>([
      ["paused by the user", {}, "Paused. It can be resumed on the Downloads page."],
      ["held by the switch", { switched_off: "catalog" }, "Downloads from Civitai are turned off in Settings. It can be resumed on the Downloads page."],
    ])("shows a catalog file paused in an earlier run as paused, %s", async (_, extra, sentence) => {
      const c = core();
      // The restart's queue holds the paused file; no event about it comes to this page.
      c.bridge
        .answer("list_curated_image_models", () => [CURATED, { ...CURATED, id: "other", display_name: "Other", asset_ref: "civitai://128713/93299" }])
        .answer("list_install_queue", [
          { id: "civitai-128713-dreamshaper_8", state: "paused", downloaded: 1024, total: 0, model_ref: "civitai:model:128713:93211", ...extra },
        ]);
      await startDownloads();
      await showGet(c);
      const item = within(screen.getByRole("listitem", { name: "DreamShaper (v8)" }));
      expect(item.getByRole("alert").textContent).toBe(sentence);
      // Another file of the same version reads nothing.
      expect(within(screen.getByRole("listitem", { name: "Other" })).queryByRole("alert")).toBeNull();
    });

    it("says catalog access is off and leads to Settings", async () => {
      const c = core();
      c.state.settings.civitai_api_enabled = false;
      await showGet(c);
      expect(screen.getAllByText("Catalog access is turned off").length).toBeGreaterThan(0);
      expect((screen.getByRole("button", { name: "Install DreamShaper (v8)" }) as HTMLButtonElement).disabled).toBe(true);
      expect(screen.queryByRole("search")).toBeNull();
      await click(/^Settings$/, within(screen.getByRole("region", { name: "Catalog" })));
      expect(window.location.pathname).toBe("/settings");
    });

    function hit(patch: Partial<CivitaiSearchHit>): CivitaiSearchHit {
      return { id: 1, name: "Hit", type: "LORA", creator: "someone", downloads: 1200, rating: 4.5, primary_thumb_url: null, nsfw_level: 1, ...patch };
    }

    it("searches with the chosen type, base model and sort, dropping an answer that comes after a newer one", async () => {
      const { bridge } = await showGet();
      const answers: Deferred<unknown>[] = [];
      bridge.answer("civitai_search", () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      });
      await type("Search", "ink");
      await type("Type", "lora");
      await type("Base model", "SDXL 1.0");
      await type("Sort", "likes");
      await click("Search", screen);
      await type("Search", "glow");
      await click("Search", screen);
      expect(callsOf(bridge, "civitai_search")).toEqual([
        { query: "ink", types: ["lora"], baseModels: ["SDXL 1.0"], sort: "likes" },
        { query: "glow", types: ["lora"], baseModels: ["SDXL 1.0"], sort: "likes" },
      ]);
      await act(async () => {
        answers[1]!.resolve([hit({ id: 2, name: "Glow" })]);
        await flush();
      });
      await act(async () => {
        answers[0]!.resolve([hit({ id: 1, name: "Ink" })]);
        await flush();
      });
      expect(screen.getByRole("listitem", { name: "Glow" })).toBeTruthy();
      expect(screen.queryByRole("listitem", { name: "Ink" })).toBeNull();
    });

    it("replaces foreign pictures and blurs adult ones until clicked", async () => {
      const { bridge } = await showGet();
      bridge.answer("civitai_search", [
        hit({ id: 1, name: "Foreign", primary_thumb_url: "https://evil.example/t.jpg" }),
        hit({ id: 2, name: "Catalog", primary_thumb_url: "https://image.civitai.com/t.jpg" }),
        hit({ id: 3, name: "Adult", primary_thumb_url: "https://image.civitai.com/n.jpg", nsfw_level: 4 }),
      ]);
      await click("Search", screen);
      expect(within(screen.getByRole("listitem", { name: "Foreign" })).getByRole("img", { name: "Foreign (no picture)" })).toBeTruthy();
      expect(document.querySelector('img[src^="https://evil.example"]')).toBeNull();
      expect(within(screen.getByRole("listitem", { name: "Catalog" })).getByRole("img", { name: "Catalog" }).getAttribute("src")).toBe(
        "https://image.civitai.com/t.jpg",
      );
      const adult = within(screen.getByRole("listitem", { name: "Adult" }));
      expect(adult.getByRole("button", { name: "Show Adult" }).className).toContain("images__thumb--blurred");
      await click("Show Adult", adult);
      expect(adult.getByRole("button", { name: "Adult" }).className).not.toContain("blurred");
    });

    it("shows a catalog name's direction controls as marks, never the text reordered", async () => {
      const { bridge } = await showGet();
      const odd = "Ink \u202eAROL";
      bridge.answer("civitai_search", [hit({ id: 7, name: odd, creator: "\u2067artist\u2069" })]).answer("civitai_model", {
        id: 7,
        name: odd,
        description: "",
        type: "LORA",
        tags: [],
        creator: "\u0641\u0646\u0627\u0646",
        versions: [{ id: 10, name: "v\u202e2", base_model: "SDXL 1.0", images: [],
          files: [{ id: 20, name: "ink-\u202egpj.safetensors", size_bytes: 1024, type: "Model" }] }],
      } satisfies CivitaiModelDetails);
      await click("Search", screen);
      const item = within(screen.getByRole("listitem", { name: odd }));
      expect(item.getByText("Ink \ufffdAROL")).toBeTruthy();
      expect(item.getByText(/\ufffdartist\ufffd/)).toBeTruthy();
      await click(`Open ${odd}`);
      const article = within(screen.getByRole("article", { name: odd }));
      expect(article.getByRole("heading", { name: "Ink \ufffdAROL" })).toBeTruthy();
      expect(article.getByText(/by \u0641\u0646\u0627\u0646/)).toBeTruthy(); // right-to-left letters as they are
      expect(article.getByText("ink-\ufffdgpj.safetensors")).toBeTruthy();
    });

    it("shows a model's details with its description as text, versions and files, and installs a file as a LoRA", async () => {
      const { bridge } = await showGet();
      const details: CivitaiModelDetails = {
        id: 7,
        name: "Ink LoRA",
        description: `<p>Great</p>${HOSTILE}<script>alert(2)</script>`,
        type: "LORA",
        tags: ["style"],
        creator: "artist",
        versions: [
          {
            id: 10,
            name: "v2",
            base_model: "SDXL 1.0",
            files: [{ id: 20, name: "ink-v2.safetensors", size_bytes: 150 * 1024 ** 2, type: "Model" }],
            images: [
              { url: "https://image.civitai.com/s.jpg", nsfw: true },
              { url: "https://tracker.example/p.gif", nsfw: false },
            ],
          },
          { id: 9, name: "v1", base_model: "SD 1.5", files: [], images: [] },
        ],
      };
      bridge.answer("civitai_search", [hit({ id: 7, name: "Ink LoRA" })]).answer("civitai_model", details);
      await click("Search", screen);
      await click("Open Ink LoRA");
      expect(callsOf(bridge, "civitai_model")).toEqual([{ modelId: 7 }]);
      const article = within(screen.getByRole("article", { name: "Ink LoRA" }));
      expect(article.getByText(/Great/).textContent).toBe("Great");
      expect(document.querySelector("script")).toBeNull();
      expect(document.querySelector('img[src="x"]')).toBeNull();
      expect(article.getByRole("row", { name: "ink-v2.safetensors" }).textContent).toContain("150 MiB");
      expect(article.getByRole("button", { name: "Show Sample 1 of Ink LoRA" })).toBeTruthy();
      expect(article.getByRole("img", { name: "Sample 2 of Ink LoRA (no picture)" })).toBeTruthy();
      await click("Install ink-v2.safetensors", article);
      expect(callsOf(bridge, "install_civitai_lora")).toEqual([{ versionId: 10, fileId: 20 }]);
      await emit(bridge, "image_lora_install:progress", { id: "civitai-10-20", downloaded: 50, total: 100 });
      expect(article.getByRole("progressbar", { name: "Installing ink-v2.safetensors" }).getAttribute("aria-valuenow")).toBe("50");
      await type("Version", "9", article);
      expect(article.getByText("No files in this version.")).toBeTruthy();
    });

    it.each([
      ["LORA", "image_lora_install:failed", "Install as LoRA"],
      ["Checkpoint", "image_model_install:failed", "Install as model"],
    ])("names the button beside a catalog file in its failure's sentence: %s", async (type, event, button) => {
      const { bridge } = await showGet();
      const file = { id: 20, name: "ink.safetensors", size_bytes: 1024, type: "Model" };
      bridge.answer("civitai_search", [hit({ id: 7, name: "Ink" })]).answer("civitai_model", {
        id: 7,
        name: "Ink",
        description: "",
        type,
        tags: [],
        creator: "artist",
        versions: [{ id: 10, name: "v2", base_model: "SDXL 1.0", files: [file], images: [] }],
      });
      await click("Search", screen);
      await click("Open Ink");
      const row = within(screen.getByRole("row", { name: "ink.safetensors" }));
      expect(row.getByRole("button", { name: "Install ink.safetensors" }).textContent).toBe(button);
      await click("Install ink.safetensors", row);
      await emit(bridge, event, { id: "civitai-10-20", reason: "pull_failed", failure_class: "checksum" });
      expect(row.getByRole("alert").textContent).toBe(`The downloaded file didn't match its checksum. ${button} downloads it again.`);
    });

    it.each<[string, Record<string, unknown>, string]>([
      ["a rate limit", { kind: "rate_limited" }, "The catalog is busy; try again in a minute."],
      ["a rate limit that named its wait", { kind: "rate_limited", cause: "rate_limited", retry_after_secs: 30 }, "The catalog is busy; try again in 30 seconds."],
      // Not the unreadable answer the kind alone would say.
      ["a failing catalog server", { kind: "bad_response", cause: "server_error" }, "The catalog had a problem on its side; try again later."],
      ["an answer that does not read", { kind: "bad_response" }, "The catalog's answer to the search couldn't be read; try again later."],
      ["no connection", { kind: "backend_unreachable", cause: "offline" }, "Couldn't reach the catalog; check the connection."],
      // A search has no file: the index's refusal is the search's.
      ["a refused search", { kind: "unauthorized", cause: "refused" }, "The catalog refused the search."],
      ["a refused search from an older core", { kind: "unauthorized" }, "The catalog refused the search."],
    ])("shows a catalog search failure's sentence: %s", async (_, error, sentence) => {
      const { bridge } = await showGet();
      bridge.answer("civitai_search", () => Promise.reject(error));
      await click("Search", screen);
      expect(screen.getByRole("alert").textContent).toBe(sentence);
    });

    it.each<[string, Record<string, unknown>, string]>([
      ["a failing catalog server", { kind: "bad_response", cause: "server_error" }, "The catalog had a problem on its side; try again later."],
      ["an answer that does not read", { kind: "bad_response" }, "The catalog's answer to the model's details couldn't be read; try again later."],
      ["a refusal", { kind: "unauthorized", cause: "refused" }, "The catalog refused the model's details."],
    ])("words a failure of a model's details for the details: %s", async (_, error, sentence) => {
      const { bridge } = await showGet();
      bridge.answer("civitai_search", [hit({ id: 7, name: "Ink LoRA" })]).answer("civitai_model", () => Promise.reject(error));
      await click("Search", screen);
      await click("Open Ink LoRA");
      expect(screen.getByRole("alert").textContent).toBe(sentence);
    });

    it.each([
      ["model", "install_image_model"],
      ["lora", "install_lora"],
    ])("installs a hub file as a %s", async (kind, cmd) => {
      const { bridge } = await showGet();
      const form = within(screen.getByRole("form", { name: "Install from the hub" }));
      await type("Hub file", "not a reference", form);
      await click("Install", form);
      expect(form.getByRole("alert").textContent).toBe('Enter "owner/repository:path/to/file".');
      await type("Hub file", "org/repo:weights/model.safetensors", form);
      await type("Install as", kind, form);
      await click("Install", form);
      expect(callsOf(bridge, cmd)).toEqual([{ assetRef: "org/repo:weights/model.safetensors" }]);
    });

    it("looks a digest up: nothing known, or the version's files", async () => {
      const { bridge } = await showGet();
      bridge.answer("civitai_version_by_hash", null);
      const form = within(screen.getByRole("form", { name: "Look a file up by its SHA-256" }));
      await type("SHA-256", "abc", form);
      await click("Look up", form);
      expect(screen.getByText("A SHA-256 digest is 64 hexadecimal characters.")).toBeTruthy();
      expect(callsOf(bridge, "civitai_version_by_hash")).toEqual([]);
      await type("SHA-256", "a".repeat(64), form);
      await click("Look up", form);
      expect(callsOf(bridge, "civitai_version_by_hash")).toEqual([{ sha256: "a".repeat(64) }]);
      expect(screen.getByText("The catalog knows no file with this digest.")).toBeTruthy();
      bridge.answer("civitai_version_by_hash", {
        id: 5,
        name: "v1",
        model_name: "Found",
        base_model: "SDXL 1.0",
        files: [{ id: 6, name: "found.safetensors", size_bytes: GiB, type: "Model" }],
        images: [],
      });
      await click("Look up", form);
      expect(screen.getByRole("row", { name: "found.safetensors" })).toBeTruthy();
    });

    // The core's answer says what is in place already: such a file reads Installed from the start, for the
    // kind it is installed as only.
    it("shows a file the core found installed as Installed, without an Install button", async () => {
      const { bridge } = await showGet();
      bridge.answer("civitai_version_by_hash", {
        id: 5,
        name: "v1",
        model_name: "Found",
        files: [
          { id: 6, name: "in-place.safetensors", size_bytes: GiB, type: "Model", installed_as: ["model"] },
          { id: 7, name: "absent.safetensors", size_bytes: GiB, type: "Model", installed_as: [] },
        ],
        images: [],
      });
      const form = within(screen.getByRole("form", { name: "Look a file up by its SHA-256" }));
      await type("SHA-256", "a".repeat(64), form);
      await click("Look up", form);
      const inPlace = within(screen.getByRole("row", { name: "in-place.safetensors" }));
      expect(inPlace.getByRole("status").textContent).toBe("Installed");
      expect(inPlace.queryByRole("button")).toBeNull();
      const absent = within(screen.getByRole("row", { name: "absent.safetensors" }));
      expect(absent.getByRole("button", { name: "Install absent.safetensors" }).textContent).toBe("Install as model");
      // As a LoRA the same file is not in place: it may be installed as one.
      await type("Install as", "lora", form);
      expect(
        within(screen.getByRole("row", { name: "in-place.safetensors" })).getByRole("button", { name: "Install in-place.safetensors" })
          .textContent,
      ).toBe("Install as LoRA");
    });
  });

  describe("components", () => {
    async function showComponents(c = core()) {
      await show();
      await click("Components", screen, "tab");
      return c;
    }

    it("says where the runner comes from when it is missing", async () => {
      const c = core();
      c.state.runner = { ...c.state.runner, installed: false, path: null as unknown as string };
      await showComponents(c);
      expect(
        within(screen.getByRole("region", { name: "Image runner" })).getByText(
          "The image programs come with the app but aren't in this installation; a paired phone can fetch them.",
        ),
      ).toBeTruthy();
    });

    it("installs PhotoMaker with progress, busy until the command answers", async () => {
      const c = core();
      const { bridge } = c;
      const answer = deferred();
      bridge.answer("install_photomaker_v1", () => answer.promise);
      await showComponents(c);
      const card = within(screen.getByRole("region", { name: "PhotoMaker" }));
      await click("Install PhotoMaker", card);
      await emit(bridge, "photomaker_install:progress", { id: "photomaker-v1", downloaded: 25, total: 100, stage: "downloading" });
      expect(card.getByRole("progressbar", { name: "Installing PhotoMaker" }).getAttribute("aria-valuenow")).toBe("25");
      await emit(bridge, "photomaker_install:done", { id: "photomaker-v1" });
      expect((card.getByRole("button", { name: "Install PhotoMaker" }) as HTMLButtonElement).disabled).toBe(true);
      await act(async () => {
        answer.resolve({ installed: true, supported: true, active_family_sdxl: true });
        await flush();
      });
      expect(card.getByText(/^Installed/)).toBeTruthy();
      await click("Uninstall PhotoMaker", card);
      bridge.answer("uninstall_photomaker_v1", { installed: false, supported: false, active_family_sdxl: true });
      await click("Uninstall", within(screen.getByRole("dialog", { name: "Uninstall PhotoMaker?" })));
      expect(bridge.commands()).toContain("uninstall_photomaker_v1");
      expect(card.getByRole("button", { name: "Install PhotoMaker" })).toBeTruthy();
    });

    it("says why a PhotoMaker install failed", async () => {
      const c = core();
      c.bridge.answer("install_photomaker_v1", () => Promise.reject({ kind: "backend_unreachable" }));
      await showComponents(c);
      const card = within(screen.getByRole("region", { name: "PhotoMaker" }));
      await click("Install PhotoMaker", card);
      expect(card.getByRole("alert").textContent).toBe("Couldn't reach the service; check the connection.");
    });

    it("installs the Flux companions with the overall bar and slot, and cancels", async () => {
      const c = core();
      c.state.flux = { ...FLUX_OK, clip_l_installed: false, t5xxl_installed: false, total_missing_bytes: 5383389184, has_flux_unet_only_model: true };
      const { bridge } = await showComponents(c);
      const card = within(screen.getByRole("region", { name: "Flux companion files" }));
      expect(card.getByText("T5-XXL: missing")).toBeTruthy();
      await click("Install (5.0 GiB)", card);
      const id = "f".repeat(32);
      await emit(bridge, "flux_companions_install:progress", {
        install_id: id,
        slot: "clip_l",
        downloaded: 100,
        total: 257949696,
        overall_downloaded: 100,
        overall_total: 5383389184,
      });
      await emit(bridge, "flux_companions_install:progress", {
        install_id: "someone-else",
        slot: "vae",
        downloaded: 1,
        total: 1,
        overall_downloaded: 5383389184,
        overall_total: 5383389184,
      });
      expect(card.getByRole("progressbar", { name: "Installing the Flux companion files" }).getAttribute("aria-valuenow")).toBe("0");
      expect(card.getByText("Now: CLIP-L")).toBeTruthy();
      await click("Cancel", card);
      expect(callsOf(bridge, "cancel_install_flux_companions")).toEqual([{ installId: id }]);
      await emit(bridge, "flux_companions_install:failed", { install_id: id, reason: "cancelled" });
      expect(card.queryByRole("progressbar")).toBeNull();
      expect(card.queryByRole("alert")).toBeNull();
    });

    it("says why a Flux install failed and reads the status again when it is done", async () => {
      const c = core();
      c.state.flux = { ...FLUX_OK, vae_installed: false, total_missing_bytes: 351272960, has_flux_unet_only_model: true };
      const { bridge } = await showComponents(c);
      const card = within(screen.getByRole("region", { name: "Flux companion files" }));
      await click("Install (335 MiB)", card);
      await emit(bridge, "flux_companions_install:failed", { install_id: "f".repeat(32), reason: "network", slot: "vae", hint: "timed out" });
      expect(card.getByRole("alert").textContent).toBe("The download failed. timed out");
      await click("Install (335 MiB)", card);
      c.state.flux = { ...FLUX_OK, has_flux_unet_only_model: true };
      await emit(bridge, "flux_companions_install:done", { install_id: "f".repeat(32), installed: true });
      expect(card.getByText("VAE: installed")).toBeTruthy();
      expect(screen.queryByText("A Flux model here needs its companion files before it can make pictures.")).toBeNull();
    });
  });
});
