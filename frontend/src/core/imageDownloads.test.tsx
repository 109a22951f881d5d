import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { DownloadsPage } from "../pages/Downloads";
import { FakeBridge, flush } from "../test/fakeBridge";
import { resetDownloadsForTests, type QueueEntry } from "./downloads";
import { resetEventStoreForTests, startEventStore } from "./events";
import { addImageDownloadAdapters, nameImageInstall, resetImageDownloadsForTests } from "./imageDownloads";

const MiB = 1024 ** 2;

function core(queue: QueueEntry[] = []) {
  const state = { queue };
  const bridge = new FakeBridge()
    .answer("list_install_queue", () => structuredClone(state.queue))
    .answer("pause_install", null)
    .answer("resume_install", null)
    .answer("cancel_install_by_id", null)
    .answer("cancel_install_flux_companions", null)
    .install();
  startEventStore();
  addImageDownloadAdapters();
  return { bridge, state };
}

async function show() {
  render(<DownloadsPage />);
  await act(flush);
}

async function emit(bridge: FakeBridge, event: string, payload: unknown) {
  await act(async () => {
    bridge.emit(event, payload);
    await flush();
  });
}

async function click(name: string, scope: { getByRole: typeof screen.getByRole }) {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
    await flush();
  });
}

function rowNames(): string[] {
  return screen.queryAllByRole("listitem").map((li) => li.getAttribute("aria-label") ?? "");
}

function callsOf(bridge: FakeBridge, cmd: string) {
  return bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

describe("image installs on the Downloads page", () => {
  beforeEach(() => {
    resetEventStoreForTests();
    resetDownloadsForTests();
    resetImageDownloadsForTests();
    window.localStorage.clear();
  });

  it("puts a catalog install's events on the queue row they name, and two files of one version on two rows", async () => {
    const { bridge, state } = core([
      { id: "civitai-10-dreamforge", state: "downloading", downloaded: 0, total: 0 },
      { id: "civitai-10-dreamforge_fp32", state: "queued", downloaded: 0, total: 0 },
    ]);
    await show();
    nameImageInstall("civitai-10-20", "Dreamforge v2");
    nameImageInstall("civitai-10-21", "Dreamforge v2 fp32");
    await emit(bridge, "image_model_install:progress", {
      id: "civitai-10-20",
      queue_id: "civitai-10-dreamforge",
      downloaded: 50 * MiB,
      total: 100 * MiB,
      stage: "downloading",
    });
    expect(rowNames()).toEqual(["Dreamforge v2", "civitai-10-dreamforge_fp32"]);
    state.queue = [
      { id: "civitai-10-dreamforge", state: "done", downloaded: 0, total: 0 },
      { id: "civitai-10-dreamforge_fp32", state: "downloading", downloaded: 0, total: 0 },
    ];
    await emit(bridge, "image_model_install:done", { id: "civitai-10-20", queue_id: "civitai-10-dreamforge" });
    await emit(bridge, "image_model_install:progress", {
      id: "civitai-10-21",
      queue_id: "civitai-10-dreamforge_fp32",
      downloaded: 10 * MiB,
      total: 200 * MiB,
    });
    state.queue = [];
    await emit(bridge, "image_model_install:failed", {
      id: "civitai-10-21",
      queue_id: "civitai-10-dreamforge_fp32",
      reason: "pull_failed",
      failure_class: "not_available",
      cause: "early_access",
    });
    expect(rowNames()).toEqual(["Dreamforge v2", "Dreamforge v2 fp32"]);
    // The second file's failure is its own; the first stays installed.
    expect(within(screen.getByRole("listitem", { name: "Dreamforge v2" })).getByText("Installed")).toBeTruthy();
    expect(within(screen.getByRole("listitem", { name: "Dreamforge v2" })).queryByRole("alert")).toBeNull();
    const second = within(screen.getByRole("listitem", { name: "Dreamforge v2 fp32" }));
    expect(second.getByText("Failed")).toBeTruthy();
    expect(second.getByRole("alert").textContent).toBe(
      "This version is in early access on Civitai; it can be downloaded once its early access ends.",
    );
  });

  it("never joins an event to another install's row by a shared prefix", async () => {
    const { bridge } = core([{ id: "civitai-10-inkstyle", state: "downloading", downloaded: 0, total: 0 }]);
    await show();
    // A phone's catalog install names no queue entry: a row of its own.
    await emit(bridge, "image_lora_install:progress", { id: "civitai-10-20", downloaded: 50 * MiB, total: 100 * MiB, stage: "downloading" });
    expect(rowNames()).toEqual(["civitai-10-inkstyle", "civitai-10-20"]);
    await emit(bridge, "image_lora_install:failed", { id: "civitai-10-20", reason: "network" });
    expect(within(screen.getByRole("listitem", { name: "civitai-10-inkstyle" })).getByText("Downloading")).toBeTruthy();
  });

  it("pauses a catalog row a failure stopped, says why, and resumes it by its queue id", async () => {
    const { bridge, state } = core([{ id: "civitai-10-inkstyle", state: "downloading", downloaded: 0, total: 0 }]);
    await show();
    nameImageInstall("civitai-10-20", "Ink style");
    await emit(bridge, "image_lora_install:progress", {
      id: "civitai-10-20",
      queue_id: "civitai-10-inkstyle",
      downloaded: 30 * MiB,
      total: 100 * MiB,
    });
    state.queue = [{ id: "civitai-10-inkstyle", state: "paused", downloaded: 24 * MiB, total: 100 * MiB }];
    await emit(bridge, "image_lora_install:paused", {
      id: "civitai-10-20",
      queue_id: "civitai-10-inkstyle",
      downloaded: 24 * MiB,
      total: 100 * MiB,
      failure_class: "connection_lost",
    });
    const r = within(screen.getByRole("listitem", { name: "Ink style" }));
    expect(r.getByText("Paused at 24.0 of 100.0 MiB")).toBeTruthy();
    expect(r.getByRole("alert").textContent).toBe("The connection was lost. Resume continues where it stopped.");
    // An expired storage link pauses too, with its own sentence.
    await emit(bridge, "image_lora_install:paused", {
      id: "civitai-10-20",
      queue_id: "civitai-10-inkstyle",
      downloaded: 24 * MiB,
      total: 100 * MiB,
      failure_class: "not_available",
      cause: "link_expired",
    });
    expect(r.getByRole("alert").textContent).toBe("The download link expired. Resume asks for a new one.");
    // Resume refused while the catalog is switched off: named by the queue id alone (the list names the
    // switch too while it is off).
    state.queue = [
      { id: "civitai-10-inkstyle", state: "paused", downloaded: 24 * MiB, total: 100 * MiB, switched_off: "catalog" },
    ];
    await emit(bridge, "image_lora_install:paused", {
      id: "civitai-10-inkstyle",
      downloaded: 24 * MiB,
      total: 100 * MiB,
      switched_off: "catalog",
    });
    expect(rowNames()).toEqual(["Ink style"]);
    expect(r.getByRole("alert").textContent).toBe("Downloads from Civitai are turned off in Settings.");
    state.queue = [{ id: "civitai-10-inkstyle", state: "queued", downloaded: 0, total: 0 }];
    await click("Resume", r);
    expect(callsOf(bridge, "resume_install")).toEqual([{ installId: "civitai-10-inkstyle" }]);
    expect(r.queryByRole("alert")).toBeNull();
  });

  it("names a waiting catalog row as the queue does, and a failed one offers Retry by its numbers, held by the switch", async () => {
    const { bridge, state } = core([
      { id: "civitai-10-dreamforge", state: "queued", downloaded: 0, total: 0, name: "Dreamforge · dreamforge.safetensors" },
    ]);
    bridge
      .answer("get_settings", { hf_api_enabled: true, civitai_api_enabled: false })
      .answer("install_civitai_model", "civitai-10-20");
    await show();
    // Before any event: the queue's name, never the internal id.
    expect(rowNames()).toEqual(["Dreamforge · dreamforge.safetensors"]);
    state.queue = [];
    await emit(bridge, "image_model_install:failed", {
      id: "civitai-10-20",
      queue_id: "civitai-10-dreamforge",
      reason: "pull_failed",
      failure_class: "checksum",
    });
    const r = within(screen.getByRole("listitem", { name: "Dreamforge · dreamforge.safetensors" }));
    expect(r.getByText("Failed")).toBeTruthy();
    // The catalog is off: Retry asks nothing and says which switch.
    await click("Retry", r);
    expect(callsOf(bridge, "install_civitai_model")).toEqual([]);
    expect(r.getByRole("alert").textContent).toBe("Downloads from Civitai are turned off in Settings.");
    // On again: the same version and file are installed again, as a model.
    bridge.answer("get_settings", { hf_api_enabled: true, civitai_api_enabled: true });
    await click("Retry", r);
    expect(callsOf(bridge, "install_civitai_model")).toEqual([{ versionId: 10, fileId: 20 }]);
    expect(callsOf(bridge, "install_civitai_lora")).toEqual([]);
  });

  it("names a hub image row restored paused as the queue does, and its Retry installs the file again as an image file", async () => {
    const id = "org-styles-ink-v2.safetensors";
    const { bridge, state } = core([
      {
        id,
        state: "paused",
        downloaded: MiB,
        total: 4 * MiB,
        model_ref: "hub:lora:org/styles:ink-v2.safetensors",
        name: "ink-v2.safetensors",
      },
    ]);
    bridge
      .answer("get_settings", { hf_api_enabled: true, civitai_api_enabled: true })
      .answer("install_lora", id)
      .answer("install_model", "wrong");
    await show();
    expect(rowNames()).toEqual(["ink-v2.safetensors"]);
    const r = within(screen.getByRole("listitem", { name: "ink-v2.safetensors" }));
    expect(r.getByText("Paused at 1.0 of 4.0 MiB")).toBeTruthy();

    // Resumed, it fails for good: Retry asks for the LoRA again by its hub reference, never for a language model.
    await click("Resume", r);
    expect(callsOf(bridge, "resume_install")).toEqual([{ installId: id }]);
    state.queue = [];
    await emit(bridge, "image_lora_install:failed", { id, reason: "pull_failed", failure_class: "checksum" });
    await click("Retry", r);
    expect(callsOf(bridge, "install_lora")).toEqual([{ assetRef: "org/styles:ink-v2.safetensors" }]);
    expect(callsOf(bridge, "install_model")).toEqual([]);
    expect(callsOf(bridge, "install_image_model")).toEqual([]);
  });

  it("names a phone's catalog row after the model and the file from its first event, whatever that event is", async () => {
    const { bridge } = core();
    await show();
    const name = "Inkwash Style · inkwash_style_v1.safetensors";
    await emit(bridge, "image_model_install:progress", { id: "civitai-500301-620101", downloaded: 0, total: 0, stage: "downloading", name });
    expect(rowNames()).toEqual([name]);
    await emit(bridge, "image_lora_install:failed", { id: "civitai-500401-630201", reason: "unauthorized", name: "Glow · glow.safetensors" });
    await emit(bridge, "image_lora_install:done", { id: "civitai-500402-630202", name: "glow_v2.safetensors" });
    expect(rowNames()).toEqual([name, "Glow · glow.safetensors", "glow_v2.safetensors"]);
    // A name the page gave the row stays.
    nameImageInstall("civitai-500500-640000", "Lantern glow · lantern.safetensors");
    await emit(bridge, "image_model_install:progress", { id: "civitai-500500-640000", downloaded: 1, total: 2, name: "other" });
    expect(rowNames()[3]).toBe("Lantern glow · lantern.safetensors");
  });

  // The phone's failure reaches the window with its reason for the phone and the class and cause the window's own
  // install of such a file stops on: both rows read one sentence.
  it.each([
    ["the sign-in page", "unauthorized", "not_available", "sign_in_required",
      "This file needs a signed-in account on Civitai, which this app doesn't use, so it can't be installed from here."],
    ["early access", "unauthorized", "not_available", "early_access",
      "This version is in early access on Civitai; it can be downloaded once its early access ends."],
    ["a 404", "not_found", "not_available", "not_found", "The file wasn't found on the server."],
    ["a full disk", "io", "disk_full", undefined, "The disk is full. Free some space, then Retry."],
    ["a wrong digest", "network", "checksum", undefined, "The downloaded file didn't match its checksum. Retry downloads it again."],
    ["an expired link", "network", "not_available", "link_expired", "The download link expired. Retry asks for a new one."],
    ["a lost connection", "network", "connection_lost", undefined, "The connection was lost. Retry to download it again."],
  ])("says a phone's failed catalog install as the window's own: %s", async (_, reason, failureClass, cause, sentence) => {
    const { bridge } = core();
    await show();
    const classed = { failure_class: failureClass, ...(cause ? { cause } : {}) };
    await emit(bridge, "image_model_install:failed", {
      id: "civitai-500301-620101",
      reason,
      ...classed,
      name: "Inkwash Style · inkwash_phone.safetensors",
    });
    nameImageInstall("civitai-500301-620102", "Inkwash Style · inkwash_window.safetensors");
    await emit(bridge, "image_model_install:failed", {
      id: "civitai-500301-620102",
      queue_id: "civitai-500301-inkwash_window",
      reason: "pull_failed",
      ...classed,
    });
    const said = (name: string) => within(screen.getByRole("listitem", { name })).getByRole("alert").textContent;
    expect(said("Inkwash Style · inkwash_phone.safetensors")).toBe(sentence);
    expect(said("Inkwash Style · inkwash_window.safetensors")).toBe(sentence);
  });

  it.each([
    [{ reason: "io", hint: "The folder is read-only." }, "The file couldn't be written. The folder is read-only."],
    [{ reason: "pull_failed" }, "The download failed."],
  ])("says why a hub image install failed: %o", async (payload, sentence) => {
    const id = "org-repo-model.safetensors";
    const { bridge, state } = core([{ id, state: "downloading", downloaded: 0, total: 0 }]);
    await show();
    state.queue = [];
    await emit(bridge, "image_model_install:failed", { id, ...payload });
    expect(within(screen.getByRole("listitem", { name: id })).getByRole("alert").textContent).toBe(sentence);
  });

  it("shows the Flux companion install with its overall bytes and slot, and cancels it outside the queue", async () => {
    const { bridge } = core();
    await show();
    const id = "a".repeat(32);
    await emit(bridge, "flux_companions_install:progress", {
      install_id: id,
      slot: "t5xxl",
      downloaded: 10,
      total: 100,
      overall_downloaded: 600 * MiB,
      overall_total: 1200 * MiB,
    });
    const r = within(screen.getByRole("listitem", { name: "Flux companion files" }));
    expect(r.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    expect(r.getByText("Now: T5-XXL")).toBeTruthy();
    await click("Cancel", r);
    await click("Discard", r);
    expect(callsOf(bridge, "cancel_install_flux_companions")).toEqual([{ installId: id }]);
    expect(callsOf(bridge, "cancel_install_by_id")).toEqual([]);
    await emit(bridge, "flux_companions_install:failed", { install_id: id, reason: "cancelled" });
    expect(rowNames()).toEqual([]);
  });

  it("shows a PhotoMaker download, and nothing when the weights were already there", async () => {
    const { bridge } = core();
    await show();
    await emit(bridge, "photomaker_install:done", true);
    expect(rowNames()).toEqual([]);
    await emit(bridge, "photomaker_install:progress", { id: "photomaker-v1", downloaded: 25, total: 100, stage: "downloading" });
    expect(within(screen.getByRole("listitem", { name: "PhotoMaker weights" })).getByRole("progressbar").getAttribute("aria-valuenow")).toBe(
      "25",
    );
    await emit(bridge, "photomaker_install:done", { id: "photomaker-v1" });
    expect(within(screen.getByRole("listitem", { name: "PhotoMaker weights" })).getByText("Installed")).toBeTruthy();
  });
});
