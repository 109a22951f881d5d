import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBootForTests } from "../boot";
import type { EngineStatus, ModelInfo, RuntimeCounters, SystemMetrics } from "../core";
import { resetEventStoreForTests } from "../core/events";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { HomePage } from "./Home";
import { resetLiveForTests } from "./home/cards";
import { takePairingRequest } from "./phones/pairRequest";

const READY: EngineStatus = { ready: true, percent: 100, stage: "ready", error: null };

function model(patch: Partial<ModelInfo> = {}): ModelInfo {
  return {
    id: "alpha",
    name: "Alpha 7B",
    family: "llama",
    parameters_billions: 7,
    context_window: 8192,
    quantization: "Q4_K_M",
    size_bytes: 4 * 1024 ** 3,
    active: true,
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

function metrics(patch: Partial<SystemMetrics> = {}): SystemMetrics {
  return {
    free_ram_bytes: 6 * 1024 ** 3,
    free_ram_ratio_pct: 37,
    vram_used_mb: 2048,
    vram_total_mb: 8192,
    vram_free_mb: 6144,
    gpu_class: "discrete",
    headroom: "ok",
    ...patch,
  };
}

const COUNTERS: RuntimeCounters = {
  last_tokens_served: 120,
  last_stream_ended_at_unix_s: 1_700_000_000,
  chats_today: 3,
  tokens_today: 4567,
  recent_tps_samples: [21.44, null, 0],
};

/** A core that answers every call Home makes; tests replace single answers. */
function core() {
  const bridge = new FakeBridge()
    .answer("set_general_settings", null)
    .answer("app_version", "0.1.0-alpha.1")
    .answer("get_locale", "en")
    .answer("engine_status", READY)
    .answer("list_models", [model()])
    .answer("bridge_status", { state: "connected", peer_display_name: "Pixel", peers: [{ device_id: "d1", display_name: "Pixel", opened_at: 1 }] })
    .answer("set_status_visible", null)
    .answer("system_metrics_snapshot", null)
    .answer("runtime_counters_snapshot", COUNTERS)
    .answer("system_capabilities", { gpu_name: "RTX 4060", free_ram_bytes: 1, total_ram_bytes: 2, vram_bytes: 0, cpu_threads: 8, gpu_class: "discrete" })
    .answer("image_runner_status", () => Promise.reject({ kind: "not_implemented" }))
    .answer("get_settings", { active_image_model_id: null })
    .answer("take_first_handshake_celebration", true)
    .answer("mark_chat_started", null)
    .answer("warm_llm", null)
    .install();
  return bridge;
}

async function show() {
  const view = render(<HomePage />);
  await act(async () => {
    await flush();
    await new Promise((r) => setTimeout(r, 0));
    await flush();
  });
  return view;
}

async function emit(bridge: FakeBridge, name: string, payload: unknown) {
  await act(async () => {
    bridge.emit(name, payload);
    await flush();
  });
}

function card(title: string) {
  return within(screen.getByRole("region", { name: title }));
}

describe("Home page", () => {
  beforeEach(() => {
    resetEventStoreForTests();
    resetBootForTests();
    resetLiveForTests();
    takePairingRequest();
  });
  afterEach(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
  });

  describe("Engine", () => {
    it("reaches Ready with the active model's name", async () => {
      core();
      await show();
      const engine = card("Engine");
      expect(engine.getByRole("status", { name: "Engine stage" }).textContent).toBe("Ready");
      expect(engine.getByLabelText("Active model").textContent).toBe("Alpha 7B");
      expect(engine.queryByRole("meter")).toBeNull();
    });

    it.each<[string, boolean, string]>([
      ["an event sent after the call beats its late answer", true, "Loading the model 40%"],
      ["an event sent before the call loses to the answer", false, "Ready"],
    ])("%s", async (_, eventAfterCall, shown) => {
      const bridge = core();
      const answer = deferred<EngineStatus>();
      bridge.answer("engine_status", () => answer.promise);
      const warming: EngineStatus = { ready: false, percent: 40, stage: "warming", error: null };
      if (!eventAfterCall) {
        // The store is subscribed from start-up on; this status is older than the call.
        const { startEventStore } = await import("../core");
        startEventStore();
        bridge.emit("engine_status:changed", warming);
      }
      await show();
      expect(bridge.commands()).toContain("engine_status");
      if (eventAfterCall) await emit(bridge, "engine_status:changed", warming);
      await act(async () => {
        answer.resolve(READY);
        await flush();
      });
      expect(card("Engine").getByRole("status", { name: "Engine stage" }).textContent).toBe(shown);
    });

    it("shows the install's own percent while installing", async () => {
      const bridge = core();
      bridge.answer("engine_status", { ready: false, percent: 5, stage: "installing", error: null });
      await show();
      await emit(bridge, "engine_install:progress", { percent: 63, stage: "downloading" });
      const engine = card("Engine");
      expect(engine.getByRole("status", { name: "Engine stage" }).textContent).toBe("Installing the engine 63%");
      expect(engine.getByRole("meter", { name: "Engine progress" }).getAttribute("aria-valuenow")).toBe("63");
    });

    it("says why it failed, with the engine's detail, and Retry loads the active model", async () => {
      const bridge = core();
      bridge.answer("engine_status", {
        ready: false,
        percent: 0,
        stage: "failed",
        error: "model_too_large",
        detail: "<b>cudaMalloc</b> failed",
      });
      await show();
      const engine = card("Engine");
      expect(engine.getByRole("alert").textContent).toBe("There isn't enough memory for this model. <b>cudaMalloc</b> failed.");
      await act(async () => {
        fireEvent.click(engine.getByRole("button", { name: "Retry" }));
        await flush();
      });
      expect(bridge.calls.find((c) => c.cmd === "warm_llm")?.args).toEqual({ modelId: "alpha" });
    });

    it.each<[string, Partial<EngineStatus>, string]>([
      [
        "names the file of the model that failed",
        { model_id: "alpha", file_name: "tiny-llama-one-Q4_K_M.gguf" },
        "tiny-llama-one-Q4_K_M.gguf couldn't be started: The model couldn't be loaded. The engine said: \"out of memory\".",
      ],
      [
        "names it without engine words when there are none",
        { model_id: "alpha", file_name: "tiny-llama-one-Q4_K_M.gguf", detail: null },
        "tiny-llama-one-Q4_K_M.gguf couldn't be started: The model couldn't be loaded.",
      ],
      [
        "shows markup in the file name as text",
        { model_id: "alpha", file_name: "<img src=x onerror=alert(1)>.gguf" },
        "<img src=x onerror=alert(1)>.gguf couldn't be started: The model couldn't be loaded. The engine said: \"out of memory\".",
      ],
      ["keeps the cause alone when no file is named", {}, "The model couldn't be loaded. The engine said: \"out of memory\"."],
      [
        // The server's own line, whose last word would otherwise run into the Retry below it.
        "quotes the server's line inside a sentence that ends",
        { model_id: "alpha", file_name: "broken.gguf", detail: "Engine: gguf_init_from_file_impl: failed to read header" },
        'broken.gguf couldn\'t be started: The model couldn\'t be loaded. The engine said: "gguf_init_from_file_impl: failed to read header".',
      ],
      [
        "keeps a sentence the core wrote whole",
        { error: "not_gguf", detail: "The file doesn't look like a valid GGUF model. Check the URL and try again." },
        "This file can't be used; pick another file. The file doesn't look like a valid GGUF model. Check the URL and try again.",
      ],
    ])("a failed start %s", async (_, patch, sentence) => {
      const bridge = core();
      await show();
      await emit(bridge, "engine_status:changed", {
        ready: false,
        percent: 0,
        stage: "failed",
        error: "model_load_failed",
        detail: "Engine: out of memory",
        ...patch,
      });
      const engine = card("Engine");
      expect(engine.getByRole("status", { name: "Engine stage" }).textContent).toBe("Couldn't start");
      expect(engine.getByRole("alert").textContent).toBe(sentence);
      expect(document.querySelector("img")).toBeNull();
    });

    it("says which model serves instead of one that could not be started", async () => {
      const bridge = core();
      const note = "bad.gguf could not be started: Engine: error. good.gguf is used instead.";
      bridge.answer("engine_status", { ready: true, percent: 100, stage: "ready", error: null, detail: note });
      await show();
      const engine = card("Engine");
      expect(engine.getByRole("status", { name: "Engine stage" }).textContent).toBe("Ready");
      expect(engine.getByLabelText("Engine note").textContent).toBe(note);
      expect(engine.queryByRole("alert")).toBeNull();
    });

    it("shows the sentence of a failed Retry", async () => {
      const bridge = core();
      bridge.answer("engine_status", { ready: false, percent: 0, stage: "failed", error: "model_load_failed" });
      bridge.answer("warm_llm", () => Promise.reject({ kind: "engine_load_timeout" }));
      await show();
      await act(async () => {
        fireEvent.click(card("Engine").getByRole("button", { name: "Retry" }));
        await flush();
      });
      expect(card("Engine").getAllByRole("alert").map((a) => a.textContent)).toContain(
        "The model didn't load within a minute; try a smaller model or context.",
      );
    });

    it("says that none of the installed models can be read, not that none is installed", async () => {
      const bridge = core();
      bridge.answer("engine_status", { ready: false, percent: 0, stage: "failed", error: "no_readable_models" });
      bridge.answer("list_models", [
        model({ active: false, header_readable: false }),
        model({ id: "beta", name: "Beta 3B", active: false, header_readable: false }),
      ]);
      await show();
      const engine = card("Engine");
      expect(engine.getByRole("status", { name: "Engine stage" }).textContent).toBe("Couldn't start");
      expect(engine.getByRole("alert").textContent).toBe(
        "None of the installed models can be read; download one again or install another.",
      );
      expect(engine.queryByText("No language model yet")).toBeNull();
      expect(engine.queryByRole("button", { name: "Retry" })).toBeNull();
    });

    it("offers Discover when no language model is installed", async () => {
      const bridge = core();
      bridge.answer("list_models", []);
      await show();
      expect(card("Engine").getByText("No language model yet")).toBeTruthy();
      await act(async () => {
        fireEvent.click(card("Engine").getByRole("button", { name: "Discover" }));
      });
      expect(window.location.pathname).toBe("/discover");
    });

    it("follows the model list and the active model events", async () => {
      const bridge = core();
      await show();
      await emit(bridge, "model_list_changed", [model({ active: false }), model({ id: "beta", name: "Beta 3B", active: true })]);
      expect(card("Engine").getByLabelText("Active model").textContent).toBe("Beta 3B");
    });
  });

  describe("Host", () => {
    it.each<[string, Partial<SystemMetrics>, string | null, string]>([
      ["GPU figures", {}, "2.0 GiB of 8.0 GiB used", "Plenty of room"],
      ["no GPU figures", { vram_used_mb: null, vram_total_mb: null, vram_free_mb: null }, null, "Plenty of room"],
      ["a total of zero", { vram_used_mb: 0, vram_total_mb: 0 }, null, "Plenty of room"],
      ["little free memory", { free_ram_bytes: 900 * 1024 ** 2, headroom: "swap" }, "2.0 GiB of 8.0 GiB used", "May swap"],
    ])("%s", async (_, patch, gpu, headroom) => {
      const bridge = core();
      await show();
      expect(card("This computer").getByTestId("skeleton")).toBeTruthy();
      await emit(bridge, "system_metrics:tick", metrics(patch));
      const host = card("This computer");
      expect(host.getByRole("meter", { name: "Free memory" }).getAttribute("aria-valuenow")).toBe("37");
      expect(host.getByText(headroom)).toBeTruthy();
      if (gpu) {
        expect(host.getByLabelText("GPU memory").textContent).toBe(gpu);
        expect(host.getByRole("meter", { name: "GPU memory used" }).getAttribute("aria-valuenow")).toBe("25");
      } else {
        expect(host.getByText("GPU memory unknown")).toBeTruthy();
        expect(host.queryByRole("meter", { name: "GPU memory used" })).toBeNull();
      }
      expect(host.getByText("RTX 4060")).toBeTruthy();
    });

    it("shows a tick that came before the page", async () => {
      const bridge = core();
      const { startEventStore } = await import("../core");
      startEventStore();
      bridge.emit("system_metrics:tick", metrics({ free_ram_ratio_pct: 80 }));
      await show();
      expect(card("This computer").getByRole("meter", { name: "Free memory" }).getAttribute("aria-valuenow")).toBe("80");
    });
  });

  describe("the live status", () => {
    it("is visible while shown, hidden with the window and when the page leaves; measures on each show", async () => {
      const bridge = core();
      const view = await show();
      const visibility = () => bridge.calls.filter((c) => c.cmd === "set_status_visible").map((c) => c.args.visible);
      expect(visibility()).toEqual([true]);
      expect(bridge.commands().filter((c) => c === "system_metrics_snapshot")).toHaveLength(1);
      expect(bridge.commands()).toContain("runtime_counters_snapshot");

      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      await act(async () => {
        document.dispatchEvent(new Event("visibilitychange"));
        await flush();
      });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
      await act(async () => {
        document.dispatchEvent(new Event("visibilitychange"));
        await flush();
      });
      expect(visibility()).toEqual([true, false, true]);
      expect(bridge.commands().filter((c) => c === "system_metrics_snapshot")).toHaveLength(2);

      view.unmount();
      await act(flush);
      expect(visibility()).toEqual([true, false, true, false]);
    });

    it("shows a running stream and leaves counting its chat to the core", async () => {
      const bridge = core();
      await show();
      const live = { tps: 12.345, last_token_at_unix_ms: 1, ctx_used: 1500, ctx_max: 4096, streaming: true };
      await emit(bridge, "runtime_metrics:changed", live);
      await emit(bridge, "runtime_metrics:changed", { ...live, tps: 14, ctx_used: 1600 });
      expect(card("Live").getByLabelText("Tokens per second").textContent).toBe("14.0 tokens/s");
      expect(card("Live").getByLabelText("Context used").textContent).toBe("1,600 of 4,096");
      await emit(bridge, "runtime_metrics:changed", { ...live, streaming: false });
      expect(card("Live").getByText("No chat running.")).toBeTruthy();
      await emit(bridge, "runtime_metrics:changed", live);
      expect(bridge.commands()).not.toContain("mark_chat_started");
    });

    it("shows today's counters, then each change; a missing speed is a dash", async () => {
      const bridge = core();
      await show();
      const today = card("Today");
      expect(today.getByLabelText("Chats today").textContent).toBe("3");
      expect(today.getByLabelText("Tokens today").textContent).toBe("4,567");
      expect(today.getByLabelText("Last speeds").textContent).toBe("21.4 · — · — tokens/s");
      await emit(bridge, "runtime_counters:changed", { ...COUNTERS, chats_today: 4 });
      expect(card("Today").getByLabelText("Chats today").textContent).toBe("4");
    });
  });

  describe("figures of later versions", () => {
    it("leaves out what answers not_implemented, without an error", async () => {
      const bridge = core();
      const unbuilt = () => Promise.reject({ kind: "not_implemented" });
      for (const c of ["runtime_counters_snapshot", "system_capabilities", "set_status_visible", "system_metrics_snapshot"])
        bridge.answer(c, unbuilt);
      await show();
      expect(screen.queryByRole("region", { name: "Today" })).toBeNull();
      expect(screen.queryByRole("region", { name: "Images" })).toBeNull();
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.getByRole("region", { name: "Engine" })).toBeTruthy();
    });

    it("shows the image model and its warm state when the runner answers", async () => {
      const bridge = core();
      bridge.answer("image_runner_status", { installed: true, image_warm_state: "idle" });
      bridge.answer("get_settings", { active_image_model_id: "sdxl-base" });
      await show();
      const images = card("Images");
      expect(images.getByLabelText("Active image model").textContent).toBe("sdxl-base");
      expect(images.getByLabelText("Image model state").textContent).toBe("Not loaded");
      await emit(bridge, "image_model_warm:progress", { model_id: "sdxl-base", stage: "warm" });
      expect(card("Images").getByLabelText("Image model state").textContent).toBe("Loaded");
    });
  });

  describe("Phones", () => {
    it("shows the link and who is connected; Pair opens Phones with pairing", async () => {
      const bridge = core();
      await show();
      const phones = card("Phones");
      expect(phones.getByLabelText("Phone link").textContent).toBe("Connected");
      expect(phones.getByRole("list", { name: "Connected phones" }).textContent).toBe("Pixel");
      await emit(bridge, "bridge_status:changed", { state: "waiting_for_peer", peer_display_name: null, peers: [] });
      expect(card("Phones").getByText("No phone connected.")).toBeTruthy();
      await act(async () => {
        fireEvent.click(card("Phones").getByRole("button", { name: "Pair a phone" }));
      });
      expect(window.location.pathname).toBe("/phones");
      expect(takePairingRequest()).toBe(true);
    });

    // The Phones page's note, word for word, in place of the button: Pair would only make a code that can't
    // pair, and the Phones page would not show it.
    // A link that waits while the keyring stands in the way lets no phone in: its headline says so rather than
    // "Waiting for a phone" above a note that contradicts it.
    it.each([
      { reason: "keyring_locked", state: "waiting_for_peer", headline: "Phones can't connect", why: /keyring is locked/, fix: /Unlock the keyring.*restart Quorva/ },
      { reason: "keyring_unavailable", state: "waiting_for_peer", headline: "Phones can't connect", why: /keyring couldn't be read/, fix: /keyring service is running/ },
      { reason: "keyring_unavailable", state: "idle", headline: "Off", why: /keyring couldn't be read/, fix: /keyring service is running/ },
      { reason: "link_failed", state: "failed", headline: "Couldn't start", why: /phone link couldn't start/, fix: /another port or bind address/ },
    ])("says why a phone can't pair instead of offering Pair when $reason ($state)", async ({ reason, state, headline, why, fix }) => {
      const bridge = core();
      bridge.answer("bridge_status", { state, peer_display_name: null, peers: [], pairing: { available: false, reason, notice: null } });
      await show();
      const phones = card("Phones");
      expect(phones.getByLabelText("Phone link").textContent).toBe(headline);
      const note = within(phones.getByRole("status", { name: "Pairing unavailable" }));
      expect(note.getByText(why)).toBeTruthy();
      expect(note.getByText(fix)).toBeTruthy();
      expect(phones.queryByRole("button", { name: "Pair a phone" })).toBeNull();
      expect(takePairingRequest()).toBe(false);
      expect(bridge.commands()).not.toContain("generate_pairing_qr");
    });

    it("keeps Waiting for a phone and Pair while only the default keyring is missing: phones pair and connect", async () => {
      const bridge = core();
      bridge.answer("bridge_status", {
        state: "waiting_for_peer",
        peer_display_name: null,
        peers: [],
        pairing: { available: true, reason: null, notice: "keyring_missing" },
      });
      await show();
      const phones = card("Phones");
      expect(phones.getByLabelText("Phone link").textContent).toBe("Waiting for a phone");
      expect(phones.getByRole("button", { name: "Pair a phone" })).toBeTruthy();
    });

    it("brings Pair back once the link that failed runs again", async () => {
      const bridge = core();
      bridge.answer("bridge_status", { state: "waiting_for_peer", peer_display_name: null, peers: [], pairing: { available: true, reason: null } });
      await show();
      await emit(bridge, "bridge_status:changed", { state: "failed", peer_display_name: null, peers: [] });
      expect(card("Phones").queryByRole("button", { name: "Pair a phone" })).toBeNull();
      expect(card("Phones").getByText(/phone link couldn't start/)).toBeTruthy();
      await emit(bridge, "bridge_status:changed", { state: "waiting_for_peer", peer_display_name: null, peers: [] });
      expect(card("Phones").getByRole("button", { name: "Pair a phone" })).toBeTruthy();
    });

    it.each<[string, boolean, boolean]>([
      ["shows the banner once when the core hands out the celebration", true, true],
      ["shows nothing when it was taken before", false, false],
    ])("%s", async (_, answer, banner) => {
      const bridge = core();
      bridge.answer("take_first_handshake_celebration", answer);
      await show();
      expect(bridge.commands()).not.toContain("take_first_handshake_celebration");
      await emit(bridge, "device:online", { device_id: "d1" });
      await emit(bridge, "device:online", { device_id: "d2" });
      expect(bridge.commands().filter((c) => c === "take_first_handshake_celebration")).toHaveLength(1);
      expect(screen.queryByText(/Your first phone is connected/) !== null).toBe(banner);
    });
  });
});
