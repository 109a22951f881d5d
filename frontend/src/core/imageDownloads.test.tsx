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

  it("puts a catalog install's events on its queue row, whose id differs after the version", async () => {
    const { bridge } = core([{ id: "civitai-10-inkstyle", state: "downloading", downloaded: 0, total: 0 }]);
    await show();
    await emit(bridge, "image_lora_install:progress", { id: "civitai-10-20", downloaded: 50 * MiB, total: 100 * MiB, stage: "downloading" });
    expect(rowNames()).toEqual(["civitai-10-inkstyle"]);
    const r = within(screen.getByRole("listitem", { name: "civitai-10-inkstyle" }));
    expect(r.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    await click("Cancel", r);
    await click("Discard", r);
    expect(callsOf(bridge, "cancel_install_by_id")).toEqual([{ installId: "civitai-10-inkstyle" }]);
  });

  it("moves a row the events made first onto the queue's id once the queue lists it", async () => {
    const { bridge, state } = core();
    await show();
    nameImageInstall("civitai-10-20", "Ink style v2");
    await emit(bridge, "image_model_install:progress", { id: "civitai-10-20", downloaded: 10 * MiB, total: 100 * MiB });
    expect(rowNames()).toEqual(["Ink style v2"]);
    state.queue = [{ id: "civitai-10-inkstyle", state: "downloading", downloaded: 0, total: 0 }];
    await emit(bridge, "image_model_install:progress", { id: "civitai-99-1", downloaded: 1, total: 2 });
    expect(rowNames()).toEqual(["Ink style v2", "civitai-99-1"]);
    await emit(bridge, "image_model_install:failed", { id: "civitai-99-1", reason: "cancelled" });
    expect(rowNames()).toEqual(["Ink style v2"]);
    await emit(bridge, "image_model_install:progress", { id: "civitai-10-20", downloaded: 60 * MiB, total: 100 * MiB });
    const r = within(screen.getByRole("listitem", { name: "Ink style v2" }));
    expect(r.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("60");
    await click("Cancel", r);
    await click("Discard", r);
    expect(callsOf(bridge, "cancel_install_by_id")).toEqual([{ installId: "civitai-10-inkstyle" }]);
    state.queue = [];
    await emit(bridge, "image_model_install:done", { id: "civitai-10-20" });
    expect(rowNames()).toEqual(["Ink style v2"]);
    expect(screen.getByText("Installed")).toBeTruthy();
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
