import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { startEventStore, type EngineStatus, type ModelInfo } from "../core";
import { resetEventStoreForTests } from "../core/events";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { ModelsPage } from "./Models";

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

const READY: EngineStatus = { ready: true, percent: 100, stage: "ready", error: null };
const UNLOADED: EngineStatus = { ready: false, percent: 0, stage: "unloaded", error: null };

/** A core that keeps a model list and answers the page's commands from it. */
function core(initial: ModelInfo[] = [model(), model({ id: "beta", name: "Beta 3B" })]) {
  const state = { list: structuredClone(initial), engine: initial.some((m) => m.active) ? READY : UNLOADED };
  const setActive = (id: string) => {
    state.list.forEach((m) => (m.active = m.id === id));
    state.engine = id === "" ? UNLOADED : READY;
    bridge.emit("engine_status:changed", state.engine);
  };
  const bridge = new FakeBridge()
    .answer("list_models", () => structuredClone(state.list))
    .answer("engine_status", () => state.engine)
    .answer("set_active_model", ({ id }: Record<string, unknown>) => {
      setActive(id as string);
      return null;
    })
    .answer("warm_llm", ({ modelId }: Record<string, unknown>) => {
      setActive(modelId as string);
      return null;
    })
    .answer("unload_active_model", () => {
      setActive("");
      return null;
    })
    .answer("rename_model", ({ id, label }: Record<string, unknown>) => {
      state.list.find((m) => m.id === id)!.name = label as string;
      return null;
    })
    .answer("remove_model", ({ id }: Record<string, unknown>) => {
      state.list = state.list.filter((m) => m.id !== id);
      return null;
    })
    .answer("download_mmproj_for_installed", () => Promise.reject({ kind: "not_implemented" }))
    .install();
  startEventStore();
  return { bridge, state };
}

async function show() {
  render(<ModelsPage />);
  await act(flush);
}

/** A row's name is its model's, then its file's: tests find it by either the whole of it or the model's. */
function named(name: string) {
  return (label: string) => label === name || label.startsWith(`${name} (`);
}

function row(name: string) {
  return within(screen.getByRole("row", { name: named(name) }));
}

async function emit(bridge: FakeBridge, name: string, payload: unknown) {
  await act(async () => {
    bridge.emit(name, payload);
    await flush();
  });
}

function button(scope: { getByRole: typeof screen.getByRole }, name: string) {
  return scope.getByRole("button", { name }) as HTMLButtonElement;
}

async function click(name: string | RegExp, scope: { getByRole: typeof screen.getByRole } = screen) {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
    await flush();
  });
}

describe("Models page", () => {
  beforeEach(() => {
    resetEventStoreForTests();
  });

  describe("the engine line", () => {
    const READY: EngineStatus = { ready: true, percent: 100, stage: "ready", error: null };

    it("shows Ready on a page opened after the engine became ready", async () => {
      const { bridge } = core();
      // Ready was announced before this page (or the store) existed: no event will come again.
      bridge.answer("engine_status", READY);
      await show();
      expect(screen.getByRole("status", { name: "Engine" }).textContent).toBe("Engine: Ready");
    });

    it("shows a dash only until the core has answered, and a newer event over a late answer", async () => {
      const { bridge } = core();
      const answer = deferred<unknown>();
      bridge.answer("engine_status", () => answer.promise);
      await show();
      expect(screen.getByRole("status", { name: "Engine" }).textContent).toBe("Engine: —");
      await act(async () => {
        bridge.emit("engine_status:changed", { ready: false, percent: 75, stage: "warming", error: null });
        answer.resolve(READY);
        await flush();
      });
      expect(screen.getByRole("status", { name: "Engine" }).textContent).toBe("Engine: Loading 75%");
    });
  });

  describe("states", () => {
    it("shows skeleton rows while the list loads, then the table", async () => {
      const { bridge } = core();
      const list = deferred<ModelInfo[]>();
      bridge.answer("list_models", () => list.promise);
      render(<ModelsPage />);
      expect(screen.getAllByTestId("skeleton-row")).toHaveLength(3);
      await act(async () => {
        list.resolve([model({ active: true })]);
        await flush();
      });
      expect(screen.queryByTestId("skeleton-row")).toBeNull();
      const alpha = row("Alpha 7B");
      expect(alpha.getByText("Active")).toBeTruthy();
      expect(alpha.getByText("llama")).toBeTruthy();
      expect(alpha.getByText("Q4_K_M")).toBeTruthy();
      expect(alpha.getByText("4.0 GiB")).toBeTruthy();
      expect(alpha.getByText("8K")).toBeTruthy();
    });

    it("reads small sizes true, not as one megabyte", async () => {
      const sizes: [number, string][] = [
        [3, "3 B"],
        [77, "77 B"],
        [60 * 1024, "60 KiB"],
        [1024 ** 2 - 1, "1 MiB"],
        [512 * 1024 ** 2, "512 MiB"],
        [4683074240, "4.4 GiB"],
        [0, "—"], // a size the list could not read
      ];
      core(sizes.map(([size_bytes], i) => model({ id: `m${i}`, name: `Model ${i}`, size_bytes })));
      await show();
      sizes.forEach(([, text], i) => expect(row(`Model ${i}`).getByText(text)).toBeTruthy());
    });

    it("says no models are installed and offers Discover", async () => {
      core([]);
      await show();
      expect(screen.getByText("No models installed")).toBeTruthy();
      await click("Discover");
      expect(window.location.pathname).toBe("/discover");
    });

    it("shows the sentence of a failed list and tries again", async () => {
      const { bridge } = core();
      bridge.answer("list_models", () => Promise.reject({ kind: "io_error" }));
      await show();
      expect(screen.getByRole("alert").textContent).toContain("Files couldn't be read or written");
      bridge.answer("list_models", () => [model()]);
      await click("Try again");
      expect(screen.getByRole("row", { name: named("Alpha 7B") })).toBeTruthy();
    });

    it("shows capability chips and markup in names as text", async () => {
      core([model({ name: "<img src=x onerror=alert(1)>", vision_supported: true, reasoning_supported: true })]);
      await show();
      const r = row("<img src=x onerror=alert(1)>");
      expect(r.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
      expect(document.querySelector("img")).toBeNull();
      expect(r.getByText("Vision")).toBeTruthy();
      expect(r.getByText("Reasoning")).toBeTruthy();
    });

    it("drops a list answer that a newer one overtook", async () => {
      const { bridge } = core();
      const first = deferred<ModelInfo[]>();
      bridge.answer("list_models", () => first.promise);
      await show();
      bridge.answer("list_models", () => [model({ name: "Fresh" })]);
      await act(async () => {
        window.__QUORVA_IPC__ && (window.__QUORVA_IPC__ as FakeBridge).emit("model_list_changed", []);
        await flush();
      });
      await act(async () => {
        first.resolve([model({ name: "Stale" })]);
        await flush();
      });
      expect(screen.queryByText("Stale")).toBeNull();
      expect(screen.getByText("Fresh")).toBeTruthy();
    });
  });

  describe("actions", () => {
    it("makes a model active, showing the load's stage and percent while it runs, and moves the badge", async () => {
      const { bridge, state } = core([model({ active: true }), model({ id: "beta", name: "Beta 3B" })]);
      const load = deferred<null>();
      bridge.answer("set_active_model", ({ id }: Record<string, unknown>) =>
        load.promise.then(() => {
          state.list.forEach((m) => (m.active = m.id === id));
          return null;
        }),
      );
      await show();
      await click("Make Beta 3B active");
      expect(bridge.calls.find((c) => c.cmd === "set_active_model")?.args).toEqual({ id: "beta" });
      // Every action waits while one runs.
      for (const b of screen.getAllByRole("button")) expect((b as HTMLButtonElement).disabled).toBe(true);

      await act(async () => {
        bridge.emit("engine_status:changed", { ready: false, percent: 75, stage: "warming", error: null });
        await flush();
      });
      const bar = row("Beta 3B").getByRole("progressbar");
      expect(bar.getAttribute("aria-valuenow")).toBe("75");
      expect(row("Beta 3B").getByText("Loading 75%")).toBeTruthy();

      await act(async () => {
        load.resolve(null);
        await flush();
      });
      await act(async () => {
        bridge.emit("engine_status:changed", { ready: true, percent: 100, stage: "ready", error: null });
        await flush();
      });
      expect(row("Beta 3B").getByText("Active")).toBeTruthy();
      expect(row("Alpha 7B").queryByText("Active")).toBeNull();
      expect(screen.queryByRole("progressbar")).toBeNull();
      expect(screen.getByRole("status", { name: "Engine" }).textContent).toBe("Engine: Ready");
    });

    it.each([
      [{ kind: "engine_load_timeout" }, "The model didn't load within a minute"],
      [{ kind: "backend_unreachable" }, "The model engine couldn't start."],
      [
        { kind: "engine_load_failed", reason: "model_too_large", hint: "Try a smaller quantization." },
        "Try a smaller quantization.",
      ],
      [{ kind: "engine_load_failed", reason: "cancelled", hint: null }, "Loading was cancelled."],
      ["invalid args `id` for command `set_active_model`: bad", "Something went wrong inside the app"],
    ])("shows a failed switch in its row: %j", async (error, sentence) => {
      const { bridge } = core();
      bridge.answer("set_active_model", () => Promise.reject(error));
      await show();
      await click("Make Beta 3B active");
      expect(row("Beta 3B").getByRole("alert").textContent).toContain(sentence);
      expect(row("Alpha 7B").queryByRole("alert")).toBeNull();
    });

    it("shows the reason sentence with the hint of a failed load", async () => {
      const { bridge } = core();
      bridge.answer("warm_llm", () =>
        Promise.reject({ kind: "engine_load_failed", reason: "model_load_failed", hint: "out of memory <b>x</b>" }),
      );
      await show();
      await click("Load Alpha 7B now");
      const text = row("Alpha 7B").getByRole("alert").textContent ?? "";
      expect(text).toContain("The model couldn't be loaded.");
      expect(text).toContain("out of memory <b>x</b>");
      expect(bridge.calls.find((c) => c.cmd === "warm_llm")?.args).toEqual({ modelId: "alpha" });
    });

    it("loads now and unloads the active model", async () => {
      const { bridge } = core();
      await show();
      await click("Load Alpha 7B now");
      expect(row("Alpha 7B").getByText("Active")).toBeTruthy();
      await click("Unload Alpha 7B");
      expect(bridge.calls.find((c) => c.cmd === "unload_active_model")?.args).toEqual({ kind: "llm" });
      expect(screen.queryByText("Active")).toBeNull();
    });

    it("refreshes when the core says the active model changed", async () => {
      const { bridge, state } = core();
      await show();
      state.list[1]!.active = true;
      await act(async () => {
        bridge.emit("settings:active-model-changed", { id: "beta" });
        await flush();
      });
      expect(row("Beta 3B").getByText("Active")).toBeTruthy();
    });
  });

  describe("rename", () => {
    it("checks the name before sending and sends it trimmed", async () => {
      const { bridge } = core();
      await show();
      await click("Rename Alpha 7B");
      const input = screen.getByLabelText("New name for Alpha 7B");
      for (const [bad, why] of [
        ["   ", "Enter a name."],
        ["a/b", '"/"'],
        ["a\\b", '"/"'],
        ["a..b", '"/"'],
        ["x".repeat(65), "at most 64"],
        ["a\u0085b", "control"],
      ] as const) {
        fireEvent.change(input, { target: { value: bad } });
        await click("Save");
        expect(screen.getByRole("alert").textContent).toContain(why);
      }
      expect(bridge.commands()).not.toContain("rename_model");

      fireEvent.change(input, { target: { value: `  ${"é".repeat(64)}  ` } });
      await click("Save");
      expect(bridge.calls.find((c) => c.cmd === "rename_model")?.args).toEqual({ id: "alpha", label: "é".repeat(64) });
      expect(screen.getByRole("row", { name: named("é".repeat(64)) })).toBeTruthy();
    });

    it("keeps the field open with the sentence when the core refuses", async () => {
      const { bridge } = core();
      bridge.answer("rename_model", () => Promise.reject({ kind: "io_error" }));
      await show();
      await click("Rename Alpha 7B");
      await click("Save");
      expect(screen.getByRole("alert").textContent).toContain("Files couldn't be read or written");
      expect(screen.getByLabelText("New name for Alpha 7B")).toBeTruthy();
    });
  });

  describe("remove", () => {
    it("asks first, naming the model, and removes only after confirming", async () => {
      const { bridge } = core();
      await show();
      await click("Remove Alpha 7B");
      const dialog = within(screen.getByRole("dialog"));
      expect(dialog.getByText("Remove Alpha 7B?")).toBeTruthy();
      expect(dialog.getByText(/deleted from disk/)).toBeTruthy();
      await click("Cancel", dialog);
      expect(bridge.commands()).not.toContain("remove_model");

      await click("Remove Alpha 7B");
      await click("Remove", within(screen.getByRole("dialog")));
      expect(bridge.calls.find((c) => c.cmd === "remove_model")?.args).toEqual({ id: "alpha" });
      expect(screen.queryByRole("row", { name: named("Alpha 7B") })).toBeNull();
    });

    it("shows a refused removal in the row", async () => {
      const { bridge } = core();
      bridge.answer("remove_model", () => Promise.reject({ kind: "io_error" }));
      await show();
      await click("Remove Alpha 7B");
      await click("Remove", within(screen.getByRole("dialog")));
      expect(row("Alpha 7B").getByRole("alert").textContent).toContain("Files couldn't be read or written");
    });
  });

  describe("vision file", () => {
    it("is offered only for a vision-capable model without one, and says when it is not available", async () => {
      const { bridge } = core([
        model({ id: "v", name: "Seer", multimodal_capable: true, repo: "org/seer" }),
        model({ id: "w", name: "Has one", multimodal_capable: true, mmproj_present: true, repo: "org/w" }),
        model({ id: "x", name: "Local", multimodal_capable: true }),
      ]);
      await show();
      expect(row("Has one").queryByRole("button", { name: /vision/ })).toBeNull();
      expect(row("Local").queryByRole("button", { name: /vision/ })).toBeNull();
      await click("Add vision file to Seer");
      expect(bridge.calls.find((c) => c.cmd === "download_mmproj_for_installed")?.args).toEqual({ modelId: "v" });
      expect(row("Seer").getByRole("alert").textContent).toContain("This isn't available in this version.");

      await act(async () => {
        bridge.emit("mmproj_install:progress", { model_id: "v", downloaded: 50, total: 200 });
        await flush();
      });
      expect(row("Seer").getByText("Vision file 25%")).toBeTruthy();
      await act(async () => {
        bridge.emit("mmproj_install:done", { model_id: "v" });
        await flush();
      });
      expect(row("Seer").queryByText(/Vision file/)).toBeNull();
    });
  });

  describe("names and files", () => {
    it("shows each row's file under its whole name, and markup in either as text", async () => {
      const rows: [string, string][] = [
        ["Tiny Llama One", "tiny-llama-one-Q4_K_M.gguf"],
        ["Tiny Llama Two", "tiny-llama-two-Q8_0.gguf"],
        ["<b>Bold</b> <img src=x onerror=alert(1)>", "<i>odd</i> name.gguf"],
      ];
      core(rows.map(([name, file_name], i) => model({ id: `m${i}`, name, file_name })));
      await show();
      for (const [name, file] of rows) {
        const r = within(screen.getByRole("row", { name: `${name} (${file})` }));
        expect(r.getByText(name, { selector: ".models__name" })).toBeTruthy();
        expect(r.getByLabelText(`File of ${name}`).textContent).toBe(file);
        expect(r.getByRole("button", { name: `Make ${name} active` })).toBeTruthy();
      }
      expect(document.querySelector(".models__table b, .models__table i, .models__table img")).toBeNull();
    });

    it.each<[string, Partial<ModelInfo>, string]>([
      [
        "cannot be read",
        { header_readable: false, unreadable_reason: "two tensors have one name" },
        "The engine cannot use this file: its header is damaged or breaks the GGUF format (two tensors have one name)",
      ],
      ["is incomplete", { incomplete: true }, "The file is shorter than its header says: it may still be copying or was cut short"],
    ])("offers no start for a row that %s, each button saying why", async (_, patch, reason) => {
      core([model({ id: "bad", name: "Bad 7B", ...patch }), model({ id: "good", name: "Good 7B" })]);
      await show();
      const bad = row("Bad 7B");
      for (const name of ["Make Bad 7B active", "Load Bad 7B now"]) {
        const b = button(bad, name);
        expect(b.disabled).toBe(true);
        expect(b.title).toBe(reason);
        expect(bad.getByRole("button", { name, description: reason })).toBe(b);
      }
      // Removing or renaming it is still up to the user.
      expect(button(bad, "Remove Bad 7B").disabled).toBe(false);
      expect(button(bad, "Rename Bad 7B").disabled).toBe(false);
      const good = button(row("Good 7B"), "Make Good 7B active");
      expect(good.disabled).toBe(false);
      expect(good.title).toBe("");
      expect(good.getAttribute("aria-describedby")).toBeNull();
    });
  });

  describe("a model that failed to start", () => {
    const rows = () => [
      model({ id: "one", name: "Tiny Llama One", file_name: "tiny-llama-one-Q4_K_M.gguf", active: true }),
      model({ id: "two", name: "Tiny Llama Two", file_name: "tiny-llama-two-Q8_0.gguf" }),
    ];
    const failure: EngineStatus = {
      ready: false,
      percent: 0,
      stage: "failed",
      error: "model_load_failed",
      detail: "out of memory <b>x</b>",
      model_id: "one",
      file_name: "tiny-llama-one-Q4_K_M.gguf",
    };

    it.each(["the status read on opening", "a status sent while open"])(
      "is marked in its row with the cause, offering Retry and no Unload (%s)",
      async (source) => {
        const { bridge, state } = core(rows());
        if (source === "the status read on opening") state.engine = failure;
        await show();
        if (source === "a status sent while open") await emit(bridge, "engine_status:changed", failure);

        const one = row("Tiny Llama One");
        expect(one.getByText("Failed")).toBeTruthy();
        expect(one.getByText("The model couldn't be loaded. out of memory <b>x</b>.")).toBeTruthy();
        expect(document.querySelector(".models__table b")).toBeNull();
        expect(one.queryByRole("button", { name: "Load Tiny Llama One now" })).toBeNull();
        expect(one.queryByRole("button", { name: "Unload Tiny Llama One" })).toBeNull();
        const two = row("Tiny Llama Two");
        expect(two.queryByText("Failed")).toBeNull();
        expect(button(two, "Make Tiny Llama Two active").disabled).toBe(false);
        expect(button(two, "Load Tiny Llama Two now").disabled).toBe(false);

        await click("Retry Tiny Llama One");
        expect(bridge.calls.filter((c) => c.cmd === "warm_llm").map((c) => c.args)).toEqual([{ modelId: "one" }]);
        // Served again: the mark goes and Unload is back.
        expect(row("Tiny Llama One").queryByText("Failed")).toBeNull();
        expect(row("Tiny Llama One").getByRole("button", { name: "Unload Tiny Llama One" })).toBeTruthy();
        expect(row("Tiny Llama One").getByRole("button", { name: "Load Tiny Llama One now" })).toBeTruthy();
      },
    );

    it("marks no row for a failure that names no model, and offers Unload only while a model is served", async () => {
      const { bridge } = core(rows());
      await show();
      expect(row("Tiny Llama One").getByRole("button", { name: "Unload Tiny Llama One" })).toBeTruthy();
      await emit(bridge, "engine_status:changed", { ready: false, percent: 0, stage: "failed", error: "binary_not_found" });
      expect(screen.queryByText("Failed", { selector: ".models__badge" })).toBeNull();
      expect(row("Tiny Llama One").getByRole("button", { name: "Load Tiny Llama One now" })).toBeTruthy();
      expect(row("Tiny Llama One").queryByRole("button", { name: "Unload Tiny Llama One" })).toBeNull();
      await emit(bridge, "engine_status:changed", { ready: false, percent: 30, stage: "warming", error: null });
      expect(row("Tiny Llama One").getByRole("button", { name: "Unload Tiny Llama One" })).toBeTruthy();
      await emit(bridge, "engine_status:changed", { ready: false, percent: 0, stage: "unloaded", error: null });
      expect(row("Tiny Llama One").queryByRole("button", { name: "Unload Tiny Llama One" })).toBeNull();
    });
  });

  describe("fit chip", () => {
    const caps = { total_ram_bytes: 32 * 1024 ** 3, free_ram_bytes: 16 * 1024 ** 3, vram_bytes: 8 * 1024 ** 3, cpu_threads: 8, gpu_name: null, gpu_class: "discrete" };

    it("judges each row against one probe of this computer", async () => {
      const { bridge } = core([model(), model({ id: "big", name: "Big 70B", size_bytes: 40 * 1024 ** 3 })]);
      bridge
        .answer("system_capabilities", caps)
        .answer("classify_fit", ({ sizeBytes }: Record<string, unknown>) =>
          (sizeBytes as number) > 16 * 1024 ** 3
            ? { fit: "may_swap", speed: "slow", gpu_offload: false }
            : { fit: "fits_comfortably", speed: "fast", gpu_offload: true },
        );
      await show();
      expect(row("Alpha 7B").getByLabelText("Fit of Alpha 7B").textContent).toBe("Fits well, fast, GPU");
      expect(row("Big 70B").getByLabelText("Fit of Big 70B").textContent).toBe("May not fit, slow");
      expect(bridge.commands().filter((c) => c === "system_capabilities")).toHaveLength(1);
      const judged = bridge.calls.filter((c) => c.cmd === "classify_fit");
      expect(judged.map((c) => c.args.sizeBytes)).toEqual([4 * 1024 ** 3, 40 * 1024 ** 3]);
      expect(judged[0]!.args.caps).toEqual(caps);
    });

    it("shows a model whose header cannot be read as unreadable, with its reason and no verdict asked for it", async () => {
      const { bridge, state } = core([
        model(),
        model({
          id: "hostile",
          name: "Hostile",
          size_bytes: 1024,
          header_readable: false,
          unreadable_reason: "two tensors have one name",
        }),
      ]);
      bridge.answer("system_capabilities", caps).answer("classify_fit", { fit: "fits_comfortably", speed: "fast", gpu_offload: true });
      await show();
      const hostile = row("Hostile");
      expect(hostile.getByLabelText("Fit of Hostile").textContent).toBe("Unreadable header");
      expect(hostile.getByText("Unreadable")).toBeTruthy();
      expect(
        hostile.getByText(
          "The engine cannot use this file: its header is damaged or breaks the GGUF format (two tensors have one name)",
        ),
      ).toBeTruthy();
      expect(hostile.queryByText("Incomplete")).toBeNull();
      // The engine cannot start it: neither action is offered.
      expect((hostile.getByLabelText("Make Hostile active") as HTMLButtonElement).disabled).toBe(true);
      expect((hostile.getByLabelText("Load Hostile now") as HTMLButtonElement).disabled).toBe(true);
      expect(row("Alpha 7B").getByLabelText("Fit of Alpha 7B").textContent).toBe("Fits well, fast, GPU");
      expect(row("Alpha 7B").queryByText("Unreadable")).toBeNull();
      // Only the readable model is judged; a later list that marks it unreadable drops its verdict.
      expect(bridge.calls.filter((c) => c.cmd === "classify_fit").map((c) => c.args.sizeBytes)).toEqual([4 * 1024 ** 3]);
      state.list = [model({ header_readable: false })];
      await act(async () => {
        bridge.emit("model_list_changed", []);
        await flush();
      });
      expect(row("Alpha 7B").getByLabelText("Fit of Alpha 7B").textContent).toBe("Unreadable header");
      // A list from a core that gives no reason still says why in a sentence.
      expect(
        row("Alpha 7B").getByText("The engine cannot use this file: its header is damaged or breaks the GGUF format"),
      ).toBeTruthy();
    });

    it("marks a file cut short with its badge and reason, and asks no verdict for it", async () => {
      const { bridge, state } = core([
        model(),
        model({ id: "cut", name: "Cut 7B", size_bytes: 3000, incomplete: true }),
      ]);
      bridge.answer("system_capabilities", caps).answer("classify_fit", { fit: "fits_comfortably", speed: "fast", gpu_offload: true });
      await show();
      const cut = row("Cut 7B");
      expect(cut.getByText("Incomplete")).toBeTruthy();
      expect(
        cut.getByText("The file is shorter than its header says: it may still be copying or was cut short"),
      ).toBeTruthy();
      expect(cut.getByLabelText("Fit of Cut 7B").textContent).toBe("Incomplete file");
      expect(row("Alpha 7B").queryByText("Incomplete")).toBeNull();
      expect(bridge.calls.filter((c) => c.cmd === "classify_fit").map((c) => c.args.sizeBytes)).toEqual([4 * 1024 ** 3]);
      // Not startable until the copy completes.
      expect((cut.getByLabelText("Make Cut 7B active") as HTMLButtonElement).disabled).toBe(true);
      // Once the copy completes the next list drops the mark, and it can be started.
      state.list = [model(), model({ id: "cut", name: "Cut 7B", size_bytes: 3000 })];
      await act(async () => {
        bridge.emit("model_list_changed", []);
        await flush();
      });
      expect(row("Cut 7B").queryByText("Incomplete")).toBeNull();
      expect(row("Cut 7B").getByLabelText("Fit of Cut 7B").textContent).toBe("Fits well, fast, GPU");
      expect((row("Cut 7B").getByLabelText("Make Cut 7B active") as HTMLButtonElement).disabled).toBe(false);
    });

    it("names rows that read alike by their files, with what was found in each", async () => {
      const { bridge } = core([
        model(),
        model({
          id: "fake-cut",
          name: "Fake",
          size_bytes: 14,
          header_readable: false,
          unreadable_reason: "the header ends after 14 bytes",
          file_name: "fake-cut.gguf",
        }),
        model({
          id: "fake-fifo",
          name: "Fake",
          size_bytes: 0,
          header_readable: false,
          unreadable_reason: "not a regular file",
          file_name: "fake-fifo.gguf",
        }),
        model({ id: "fake-copy", name: "Fake", size_bytes: 3000, incomplete: true, file_name: "fake-copy.gguf" }),
      ]);
      bridge.answer("system_capabilities", caps).answer("classify_fit", { fit: "fits_comfortably", speed: "fast", gpu_offload: true });
      await show();
      const cut = row("Fake (fake-cut.gguf)");
      expect(cut.getByLabelText("File of Fake").textContent).toBe("fake-cut.gguf");
      expect(
        cut.getByText("The engine cannot use this file: its header is damaged or breaks the GGUF format (the header ends after 14 bytes)"),
      ).toBeTruthy();
      const fifo = row("Fake (fake-fifo.gguf)");
      expect(fifo.getByLabelText("File of Fake").textContent).toBe("fake-fifo.gguf");
      expect(fifo.getByText(/\(not a regular file\)$/)).toBeTruthy();
      const copy = row("Fake (fake-copy.gguf)");
      expect(copy.getByLabelText("File of Fake").textContent).toBe("fake-copy.gguf");
      expect(copy.getByText("Incomplete")).toBeTruthy();
      // A readable, whole row names its file too.
      expect(screen.getByRole("row", { name: "Alpha 7B (alpha.gguf)" })).toBeTruthy();
      expect(row("Alpha 7B").getByLabelText("File of Alpha 7B").textContent).toBe("alpha.gguf");
    });

    it("shows no chip and no error when the host cannot be judged", async () => {
      const { bridge } = core();
      bridge.answer("system_capabilities", () => Promise.reject({ kind: "not_implemented" }));
      await show();
      expect(row("Alpha 7B").queryByLabelText("Fit of Alpha 7B")).toBeNull();
      expect(screen.queryByRole("alert")).toBeNull();
      expect(bridge.commands()).not.toContain("classify_fit");
    });
  });
});
