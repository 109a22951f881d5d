import { describe, expect, it, vi } from "vitest";
import {
  BridgeUnavailableError,
  causeSentence,
  commandError,
  INTERNAL_ERROR_MESSAGE,
  invoke,
  isIpcError,
  listen,
  NO_BRIDGE_MESSAGE,
  reasonSentence,
  waitWords,
  windowControls,
  worthRetrying,
  type BrowsedService,
  type IpcError,
} from "./ipc";
import { FakeBridge } from "./test/fakeBridge";

describe("invoke", () => {
  it("sends the name and arguments and resolves with the result as given", async () => {
    const bridge = new FakeBridge().answer("set_ctx_length", { model_id: "m", ctx_length: 4096 }).install();
    await expect(invoke("set_ctx_length", { modelId: "m", ctxLength: 4096 })).resolves.toEqual({
      model_id: "m",
      ctx_length: 4096,
    });
    expect(bridge.calls).toEqual([{ cmd: "set_ctx_length", args: { modelId: "m", ctxLength: 4096 } }]);
  });

  it("sends an empty object when called without arguments", async () => {
    const bridge = new FakeBridge().answer("app_version", "0.1.0-alpha.1").install();
    await invoke("app_version");
    expect(bridge.calls[0]!.args).toEqual({});
  });

  it.each<[string, unknown]>([
    ["an IpcError object", { kind: "engine_load_failed", reason: "model_load_failed", hint: null }],
    ["a shell text", "Command nope not found"],
  ])("rejects with %s unchanged", async (_, rejection) => {
    new FakeBridge()
      .answer("x", () => {
        throw rejection;
      })
      .install();
    await expect(invoke("x")).rejects.toBe(rejection);
  });

  it("turns a bridge that throws synchronously into a rejection", async () => {
    window.__QUORVA_IPC__ = {
      invoke: () => {
        throw "broken";
      },
      listen: () => () => {},
    };
    let p: Promise<unknown> | undefined;
    expect(() => (p = invoke("x"))).not.toThrow();
    await expect(p).rejects.toBe("broken");
  });

  it("rejects with a clear message when the page runs without the shell", async () => {
    delete window.__QUORVA_IPC__;
    const err = await invoke("app_version").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeUnavailableError);
    expect((err as Error).message).toBe(NO_BRIDGE_MESSAGE);
    expect(commandError(err)).toBe(NO_BRIDGE_MESSAGE);
  });
});

describe("listen", () => {
  it("delivers payloads until unlistened, and unlistens at the bridge once", () => {
    const bridge = new FakeBridge().install();
    const got: unknown[] = [];
    const off = listen("engine_status:changed", (p) => got.push(p));
    bridge.emit("engine_status:changed", { ready: false, stage: "warming" });
    bridge.emit("other", 1);
    off();
    off();
    bridge.emit("engine_status:changed", { ready: true });
    expect(got).toEqual([{ ready: false, stage: "warming" }]);
    expect(bridge.unlistenCount).toBe(1);
  });

  it("ignores late deliveries from a bridge that keeps calling after unlisten", () => {
    let captured: ((p: unknown) => void) | undefined;
    window.__QUORVA_IPC__ = {
      invoke: () => Promise.resolve(null),
      listen: (_e, h) => {
        captured = h;
        return () => {};
      },
    };
    const handler = vi.fn();
    const off = listen("tick", handler);
    captured!(1);
    off();
    captured!(2);
    expect(handler.mock.calls).toEqual([[1]]);
  });

  it("is a no-op without the shell", () => {
    delete window.__QUORVA_IPC__;
    const off = listen("confirm:quit", () => {});
    expect(() => off()).not.toThrow();
  });
});

describe("isIpcError", () => {
  it.each<[unknown, boolean]>([
    [{ kind: "io_error" }, true],
    [{ kind: "image_warm_oom", total_vram_mib: 8192, image_footprint_mib: 6000, max_llm_mib: 1000 }, true],
    [{ kind: "something_else" }, false],
    [{ kind: 3 }, false],
    ["Command x not found", false],
    [null, false],
    [undefined, false],
    [new Error("x"), false],
  ])("%j -> %s", (value, expected) => {
    expect(isIpcError(value)).toBe(expected);
  });
});

describe("commandError", () => {
  it.each<[IpcError, string]>([
    [{ kind: "not_implemented" }, "This isn't available in this version."],
    [{ kind: "ollama_not_running" }, "The model engine isn't running. Load a model and try again."],
    [{ kind: "backend_unreachable" }, "Couldn't reach the service; check the connection."],
    [{ kind: "rate_limited" }, "The catalog is busy; try again in a minute."],
    [{ kind: "not_found" }, "That item no longer exists."],
    [{ kind: "unauthorized" }, "The catalog refused access to this file."],
    [{ kind: "bad_response" }, "The catalog's answer couldn't be read; try again later."],
    [{ kind: "pairing_handshake_failed" }, "The phone couldn't be paired; scan a new code."],
    [{ kind: "pairing_expired" }, "This code expired or was used; make a new one."],
    [{ kind: "storage_error" }, "The system keyring couldn't be read or written."],
    [{ kind: "invalid_input" }, "That value isn't accepted."],
    [{ kind: "io_error" }, "Files couldn't be read or written; check the folder and its permissions."],
    [{ kind: "engine_load_timeout" }, "The model didn't load within a minute; try a smaller model or context."],
    [{ kind: "install_in_progress" }, "This model is already downloading or waiting its turn; see Downloads."],
    [
      { kind: "engine_load_failed", reason: "model_too_large", hint: "Try a smaller quantization." },
      "The model couldn't be loaded. Try a smaller quantization. There isn't enough memory for this model.",
    ],
    [
      { kind: "engine_load_failed", reason: "weird_code", hint: null },
      "The model couldn't be loaded. The operation failed. (weird_code)",
    ],
    [
      { kind: "engine_load_failed", reason: "model_load_failed", hint: "Engine: failed to read header" },
      'The model couldn\'t be loaded. The engine said: "failed to read header". The model couldn\'t be loaded.',
    ],
    [
      { kind: "image_warm_oom", total_vram_mib: 8192, image_footprint_mib: 6100, max_llm_mib: 1500 },
      "This image model needs about 6100 of 8192 MiB GPU memory; the language model may then use 1500 MiB.",
    ],
    [
      { kind: "image_warm_oom_host_ram", available_ram_mib: 900, image_footprint_mib: 5000, needed_ram_mib: 5200 },
      "Loading this image model needs 5200 MiB of free memory; 900 MiB are free.",
    ],
  ])("%j", (err, sentence) => {
    expect(commandError(err)).toBe(sentence);
  });

  it.each<[string, IpcError, string, string]>([
    [
      "a full disk",
      { kind: "io_error", cause: "disk_full" },
      "The disk is full. Free some space, then try again.",
      "This change applies until Quorva quits, but it couldn't be saved because the disk is full. Free some space, then save again.",
    ],
    [
      "a folder that refuses this user",
      { kind: "io_error", cause: "permission_denied" },
      "The folder doesn't allow writing; check its permissions.",
      "This change applies until Quorva quits, but it couldn't be saved because the settings folder doesn't allow writing; check its permissions.",
    ],
    [
      "a read-only file system",
      { kind: "io_error", cause: "read_only" },
      "The disk is read-only; nothing can be written to it.",
      "This change applies until Quorva quits, but it couldn't be saved because the disk is read-only.",
    ],
    // No cause, or one of another kind: nothing is claimed about the change.
    [
      "no cause",
      { kind: "io_error" },
      "Files couldn't be read or written; check the folder and its permissions.",
      "Files couldn't be read or written; check the folder and its permissions.",
    ],
    [
      "a browsing cause",
      { kind: "io_error", cause: "offline" },
      "Files couldn't be read or written; check the folder and its permissions.",
      "Files couldn't be read or written; check the folder and its permissions.",
    ],
  ])("words a failed write's cause: %s", (_, err, alone, unsaved) => {
    expect(commandError(err)).toBe(alone);
    expect(commandError(err, "settings")).toBe(unsaved);
  });

  it("words an unreachable backend as the engine for model commands", () => {
    expect(commandError({ kind: "backend_unreachable" }, "model")).toBe("The model engine couldn't start.");
  });

  it("gives a neutral sentence for a shell text and logs the text", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(commandError("command set_locale missing required key locale")).toBe(INTERNAL_ERROR_MESSAGE);
    expect(log).toHaveBeenCalledWith("command failed", "command set_locale missing required key locale");
  });

  it("never shows a bare reason code", () => {
    expect(reasonSentence("cancelled")).toBe("Cancelled.");
    expect(reasonSentence("brand_new")).toMatch(/^The operation failed\./);
  });
});

describe("causeSentence", () => {
  it.each<[string, unknown, BrowsedService, string | undefined]>([
    [
      "a gated repository",
      { kind: "backend_unreachable", cause: "needs_approval" },
      "hub",
      "This repository's files need approval on the Hugging Face hub, which this program can't ask for, so they can't be installed from here.",
    ],
    ["a rate limit with its wait", { kind: "backend_unreachable", cause: "rate_limited", retry_after_secs: 187 }, "hub", "The model hub is limiting requests; try again in 4 minutes."],
    ["a rate limit of seconds", { kind: "rate_limited", cause: "rate_limited", retry_after_secs: 30 }, "catalog", "The catalog is busy; try again in 30 seconds."],
    // The kind's own sentence ("The catalog is busy; try again in a minute.") says it.
    ["the catalog's rate limit without a wait", { kind: "rate_limited", cause: "rate_limited" }, "catalog", undefined],
    ["a rate limit without a wait", { kind: "backend_unreachable", cause: "rate_limited" }, "hub", "The model hub is limiting requests; try again later."],
    ["a wait that is no number", { kind: "backend_unreachable", cause: "rate_limited", retry_after_secs: "soon" }, "hub", "The model hub is limiting requests; try again later."],
    ["a missing repository", { kind: "backend_unreachable", cause: "not_found" }, "hub", "The model hub has no such repository."],
    ["a failing hub", { kind: "backend_unreachable", cause: "server_error" }, "hub", "The model hub had a problem on its side; try again later."],
    ["a failing catalog, not an unreadable answer", { kind: "bad_response", cause: "server_error" }, "catalog", "The catalog had a problem on its side; try again later."],
    ["the hub offline", { kind: "backend_unreachable", cause: "offline" }, "hub", "Couldn't reach the model hub"],
    ["the catalog offline", { kind: "backend_unreachable", cause: "offline" }, "catalog", "Couldn't reach the catalog; check the connection."],
    // The kind's own sentence says it as well.
    ["the catalog's not found", { kind: "not_found", cause: "not_found" }, "catalog", undefined],
    ["no cause", { kind: "bad_response" }, "catalog", undefined],
    ["a cause this page does not know", { kind: "backend_unreachable", cause: "weather" }, "hub", undefined],
    ["a shell text", "invalid args", "hub", undefined],
  ])("words %s", (_, error, service, sentence) => {
    expect(causeSentence(error, service)).toBe(sentence);
  });

  it("says when asking again cannot help", () => {
    expect(worthRetrying({ kind: "backend_unreachable", cause: "needs_approval" })).toBe(false);
    expect(worthRetrying({ kind: "backend_unreachable", cause: "not_found" })).toBe(false);
    expect(worthRetrying({ kind: "backend_unreachable", cause: "rate_limited" })).toBe(true);
    expect(worthRetrying({ kind: "backend_unreachable" })).toBe(true);
  });

  it.each<[number, string]>([
    [0, "1 second"],
    [1, "1 second"],
    [1.2, "2 seconds"],
    [59, "59 seconds"],
    [60, "1 minute"],
    [61, "2 minutes"],
    [3600, "60 minutes"],
  ])("words a wait of %s s as %s", (secs, words) => {
    expect(waitWords(secs)).toBe(words);
  });
});

describe("windowControls", () => {
  it.each<[keyof typeof windowControls, string]>([
    ["minimize", "plugin:window|minimize"],
    ["toggleMaximize", "plugin:window|toggle_maximize"],
    ["close", "plugin:window|close"],
    ["startDragging", "plugin:window|start_dragging"],
    ["isMaximized", "plugin:window|is_maximized"],
    ["isDecorated", "plugin:window|is_decorated"],
  ])("%s invokes %s for window main", async (op, cmd) => {
    const bridge = new FakeBridge().answer(cmd, null).install();
    await windowControls[op]();
    expect(bridge.calls).toEqual([{ cmd, args: { label: "main" } }]);
  });
});
