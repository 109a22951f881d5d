import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { startEventStore } from "../core";
import { RESTARTED_NOTE, resetDownloadsForTests, type QueueEntry } from "../core/downloads";
import { resetEventStoreForTests } from "../core/events";
import { NavRail } from "../components/NavRail";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import type { DownloadsNotice } from "../core/commands";
import {
  classSentence,
  DownloadsPage,
  formatBytes,
  formatProgress,
  NO_LONGER_THE_PART_FILE,
  resetDownloadsNoticeForTests,
} from "./Downloads";

const GiB = 1024 ** 3;
const ID = "Org-Model-GGUF-model.Q4_K_M.gguf";
const REF = "Org/Model-GGUF:model.Q4_K_M.gguf";

/** A core whose queue the test sets; every queue command is recorded and answers null. */
function core(queue: QueueEntry[] = [], options: { hubOn?: boolean; notice?: DownloadsNotice | null } = {}) {
  const state = { queue };
  const bridge = new FakeBridge()
    .answer("list_install_queue", () => structuredClone(state.queue))
    .answer("pause_install", null)
    .answer("resume_install", null)
    .answer("cancel_install_by_id", null)
    .answer("install_model", ID)
    .answer("get_settings", { hf_api_enabled: options.hubOn ?? true, civitai_api_enabled: true })
    .answer("get_downloads_notice", options.notice ?? null)
    .install();
  startEventStore();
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

async function click(name: string | RegExp, scope: { getByRole: typeof screen.getByRole } = screen) {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
    await flush();
  });
}

function row(name: string) {
  return within(screen.getByRole("listitem", { name }));
}

function queued(bridge: FakeBridge, id = ID, ref = REF, name = "model.Q4_K_M.gguf") {
  return emit(bridge, "model_install:queued", { id, model_ref: ref, name });
}

describe("formatting", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KiB"],
    [1.2 * GiB, "1.2 GiB"],
  ])("formatBytes(%d) is %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [1.2 * GiB, 4.7 * GiB, "1.2 of 4.7 GiB"],
    [300 * 1024 ** 2, 4.7 * GiB, "0.3 of 4.7 GiB"],
    [5 * GiB, 4.7 * GiB, "4.7 of 4.7 GiB"],
  ])("formatProgress(%d, %d) is %s", (done, total, text) => {
    expect(formatProgress(done, total)).toBe(text);
  });
});

describe("the sentence of a classed stop", () => {
  it.each<[Parameters<typeof classSentence>[0], number | undefined, "paused" | "failed", string | undefined]>([
    ["rate_limited", 30, "paused", "The server asked us to slow down: try again in 30 s."],
    ["rate_limited", 0, "failed", "The server asked us to slow down: try again in 0 s."],
    ["rate_limited", undefined, "paused", "The server asked us to slow down: try again later."],
    ["server_failed", undefined, "paused", "The server ran into a problem. Resume tries again."],
    ["server_failed", undefined, "failed", "The server ran into a problem. Retry to try again."],
    ["connection_lost", undefined, "paused", "The connection was lost. Resume continues where it stopped."],
    ["connection_lost", undefined, "failed", "The connection was lost. Retry to download it again."],
    ["stalled", undefined, "paused", "No data arrived for a while. Resume continues where it stopped."],
    ["wrong_range", undefined, "failed", "The server sent the wrong part of the file. Retry downloads it from the start."],
    ["not_available", undefined, "failed", "The file wasn't found, or the server doesn't allow downloading it."],
    ["checksum", undefined, "failed", "The downloaded file didn't match its checksum. Retry downloads it again."],
    ["disk_full", undefined, "paused", "The disk is full. Free some space, then Resume."],
    ["disk_full", 12, "failed", "The disk is full. Free some space, then Retry."],
    // These leave the words to the reason and its hint.
    ["other", 5, "failed", undefined],
    [undefined, undefined, "paused", undefined],
  ])("%s (wait %s) on a %s row", (cls, wait, phase, sentence) => {
    expect(classSentence(cls, wait, phase)).toBe(sentence);
  });
});

describe("Downloads page", () => {
  beforeEach(() => {
    resetEventStoreForTests();
    resetDownloadsForTests();
    resetDownloadsNoticeForTests();
    window.localStorage.clear();
  });

  it("says so when nothing downloads", async () => {
    core();
    await show();
    expect(screen.getByText("No downloads")).toBeTruthy();
  });

  it("shows a running install's bytes, percent, speed and stage, and the rail counts it", async () => {
    const { bridge, state } = core();
    render(<NavRail active="downloads" />);
    await show();
    await queued(bridge);
    state.queue = [{ id: ID, state: "downloading", downloaded: 0, total: 0 }];
    await emit(bridge, "model_install:progress", {
      id: ID,
      downloaded: 1.2 * GiB,
      total: 4.7 * GiB,
      stage: "downloading",
      bytes_per_second: 10 * 1024 ** 2,
    });
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByText("1.2 of 4.7 GiB")).toBeTruthy();
    expect(r.getByText("25%")).toBeTruthy();
    expect(r.getByText("10.0 MiB/s")).toBeTruthy();
    expect(r.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");
    expect(screen.getByRole("status", { name: "1 active downloads" })).toBeTruthy();

    // The rate is smoothed: one slow sample does not make it drop to the sample.
    await emit(bridge, "model_install:progress", {
      id: ID,
      downloaded: 1.3 * GiB,
      total: 4.7 * GiB,
      stage: "downloading",
      bytes_per_second: 0,
    });
    expect(r.getByText("7.0 MiB/s")).toBeTruthy();

    await emit(bridge, "model_install:progress", { id: ID, downloaded: 4.7 * GiB, total: 4.7 * GiB, stage: "verifying" });
    expect(r.getByText("Verifying…")).toBeTruthy();
    expect(r.queryByRole("button", { name: "Pause" })).toBeNull();

    state.queue = [];
    await emit(bridge, "model_install:done", ID);
    expect(r.getByText("Installed")).toBeTruthy();
    expect(screen.queryByRole("status", { name: /active downloads/ })).toBeNull();
  });

  it("pauses the running row and resumes it; the queue list follows each command", async () => {
    const { bridge, state } = core();
    await show();
    await queued(bridge);
    state.queue = [{ id: ID, state: "downloading", downloaded: 0, total: 0 }];
    await emit(bridge, "model_install:progress", { id: ID, downloaded: GiB, total: 4 * GiB, stage: "downloading" });

    state.queue = [{ id: ID, state: "paused", downloaded: GiB, total: 0 }];
    await click("Pause", row("model.Q4_K_M.gguf"));
    await emit(bridge, "model_install:paused", { id: ID, downloaded: GiB, total: 4 * GiB });
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByText("Paused")).toBeTruthy();
    expect(r.getByText("Paused at 1.0 of 4.0 GiB")).toBeTruthy();
    // The user's own pause is no failure.
    expect(r.queryByRole("alert")).toBeNull();
    expect(r.queryByRole("button", { name: "Pause" })).toBeNull();

    state.queue = [{ id: ID, state: "queued", downloaded: 0, total: 0 }];
    await click("Resume", r);
    const calls = bridge.calls.filter((c) => c.cmd !== "list_install_queue" && c.cmd !== "get_downloads_notice");
    expect(calls.map((c) => c.cmd)).toEqual(["pause_install", "resume_install"]);
    expect(calls[1]!.args).toEqual({ installId: ID });
    expect(r.getByText("Waiting")).toBeTruthy();
    // Each command and each event but progress reads the queue again.
    expect(bridge.commands().filter((c) => c === "list_install_queue").length).toBeGreaterThanOrEqual(4);
  });

  it("asks before a cancel throws away downloaded bytes, and cancels at once when there are none", async () => {
    const { bridge, state } = core([
      { id: "a", state: "paused", downloaded: 2 * GiB, total: 0 },
      { id: "b", state: "queued", downloaded: 0, total: 0 },
    ]);
    await show();

    await click("Cancel", row("a"));
    expect(bridge.commands()).not.toContain("cancel_install_by_id");
    expect(screen.getByText("Discard the 2.0 GiB downloaded so far?")).toBeTruthy();
    await click("Keep");
    expect(bridge.commands()).not.toContain("cancel_install_by_id");

    await click("Cancel", row("a"));
    state.queue = [{ id: "b", state: "queued", downloaded: 0, total: 0 }];
    await click("Discard");
    await emit(bridge, "model_install:failed", { id: "a", reason: "cancelled" });
    expect(screen.queryByRole("listitem", { name: "a" })).toBeNull();

    // A queued entry: no bytes, no question; it sends no event and leaves the list by the queue's answer.
    state.queue = [];
    await click("Cancel", row("b"));
    expect(bridge.calls.filter((c) => c.cmd === "cancel_install_by_id").map((c) => c.args)).toEqual([
      { installId: "a" },
      { installId: "b" },
    ]);
    expect(screen.getByText("No downloads")).toBeTruthy();
  });

  it("shows a failure in words with its hint, and Retry installs the kept reference again", async () => {
    const { bridge, state } = core();
    await show();
    await queued(bridge);
    await emit(bridge, "model_install:failed", {
      id: ID,
      reason: "io",
      hint: "The folder is synchronised by a cloud service.",
    });
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByRole("alert").textContent).toBe(
      "The file couldn't be written. The folder is synchronised by a cloud service.",
    );

    state.queue = [{ id: ID, state: "queued", downloaded: 0, total: 0 }];
    await click("Retry", r);
    expect(bridge.calls.find((c) => c.cmd === "install_model")!.args).toEqual({ repoOrUrl: REF, downloadMmproj: true });
    await queued(bridge);
    expect(r.queryByRole("alert")).toBeNull();
    expect(r.getByText("Waiting")).toBeTruthy();
  });

  it("shows downloads paused before a restart with their name, count and Resume", async () => {
    // The name was kept when the install was queued, in the run before.
    window.localStorage.setItem("quorva.downloads.names", JSON.stringify({ [ID]: { name: "model.Q4_K_M.gguf", modelRef: REF } }));
    const { bridge } = core([{ id: ID, state: "paused", downloaded: 1.2 * GiB, total: 0 }]);
    await show();
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByText("Paused at 1.2 GiB")).toBeTruthy();
    expect(r.getByRole("button", { name: "Resume" })).toBeTruthy();

    // A restored entry paused again with nothing new to say keeps its count.
    await emit(bridge, "model_install:paused", { id: ID, downloaded: 0, total: 0 });
    expect(r.getByText("Paused at 1.2 GiB")).toBeTruthy();
  });

  it("restarts the bar with a note when the server could not continue", async () => {
    const { bridge, state } = core([{ id: ID, state: "downloading", downloaded: 0, total: 0 }]);
    await show();
    await emit(bridge, "model_install:progress", { id: ID, downloaded: 2 * GiB, total: 4 * GiB, stage: "downloading" });
    state.queue = [{ id: ID, state: "downloading", downloaded: 0, total: 0 }];
    await emit(bridge, "model_install:resumed_from_start", ID);
    const r = row(ID);
    expect(r.getByText(RESTARTED_NOTE)).toBeTruthy();
    expect(r.getByText("0.0 of 4.0 GiB")).toBeTruthy();
  });

  it("drops a queue answer that a later one overtook, and one older than the row's last event", async () => {
    const first = deferred<QueueEntry[]>();
    const second = deferred<QueueEntry[]>();
    const answers = [first, second];
    const bridge = new FakeBridge().answer("list_install_queue", () => answers.shift()!.promise).install();
    startEventStore();
    await show(); // asks (first)

    await queued(bridge, "x", "o/r:x.gguf", "x.gguf"); // asks again (second)
    await act(async () => {
      second.resolve([{ id: "x", state: "downloading", downloaded: 0, total: 0 }]);
      await flush();
    });
    expect(row("x.gguf").getByText("Downloading")).toBeTruthy();
    // The first answer, from before the install was queued, arrives last: it must not remove the row.
    await act(async () => {
      first.resolve([]);
      await flush();
    });
    expect(row("x.gguf").getByText("Downloading")).toBeTruthy();
  });

  it("keeps a just-queued row that the queue does not list yet", async () => {
    const { bridge } = core([]);
    await show();
    await queued(bridge);
    expect(row("model.Q4_K_M.gguf").getByText("Waiting")).toBeTruthy();
  });

  it("shows names from the page as text", async () => {
    const { bridge } = core();
    await show();
    await queued(bridge, "evil", "o/r:e.gguf", "<img src=x onerror=alert(1)>");
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
  });

  it("shows a test run's failure as a warning on an installed row", async () => {
    const { bridge } = core();
    await show();
    await queued(bridge);
    await emit(bridge, "model_install:done", ID);
    await emit(bridge, "model_install:warning", {
      id: ID,
      reason: "model_too_large",
      hint: "  Try a smaller quantisation.  ",
    });
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByText("Installed")).toBeTruthy();
    expect(r.getByRole("status").textContent).toBe(
      "Installed, but a test run failed. There isn't enough memory for this model. Try a smaller quantisation.",
    );
    expect(r.queryByRole("alert")).toBeNull();
    expect(r.getByRole("button", { name: "Clear" })).toBeTruthy();

    // Without a hint: the reason's sentence alone. A later install of the same file clears it.
    await emit(bridge, "model_install:warning", { id: ID, reason: "unknown_code" });
    expect(r.getByRole("status").textContent).toBe(
      "Installed, but a test run failed. The operation failed. (unknown_code)",
    );
    await emit(bridge, "model_install:done", ID);
    expect(r.queryByRole("status")).toBeNull();
  });

  it("says why a failure paused a row, resumes it from there, and forgets the reason once it runs", async () => {
    const { bridge, state } = core();
    await show();
    await queued(bridge);
    await emit(bridge, "model_install:progress", { id: ID, downloaded: GiB, total: 4 * GiB, stage: "downloading" });
    state.queue = [{ id: ID, state: "paused", downloaded: GiB, total: 0 }];
    await emit(bridge, "model_install:paused", {
      id: ID,
      downloaded: GiB,
      total: 4 * GiB,
      failure_class: "rate_limited",
      retry_after_secs: 30,
    });
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByText("Paused")).toBeTruthy();
    expect(r.getByText("Paused at 1.0 of 4.0 GiB")).toBeTruthy();
    expect(r.getByRole("alert").textContent).toBe("The server asked us to slow down: try again in 30 s.");
    // The paused row's one way on is Resume, which continues from the part file.
    expect(r.queryByRole("button", { name: "Retry" })).toBeNull();

    state.queue = [{ id: ID, state: "queued", downloaded: 0, total: 0 }];
    await click("Resume", r);
    expect(bridge.calls.filter((c) => c.cmd === "resume_install").map((c) => c.args)).toEqual([{ installId: ID }]);
    expect(bridge.commands()).not.toContain("install_model");
    expect(r.getByText("Waiting")).toBeTruthy();
    expect(r.queryByRole("alert")).toBeNull();

    // Stopped again by a cut connection, then running: the sentence goes with the first progress.
    state.queue = [{ id: ID, state: "paused", downloaded: 2 * GiB, total: 0 }];
    await emit(bridge, "model_install:paused", { id: ID, downloaded: 2 * GiB, total: 4 * GiB, failure_class: "connection_lost" });
    expect(r.getByRole("alert").textContent).toBe("The connection was lost. Resume continues where it stopped.");
    state.queue = [{ id: ID, state: "downloading", downloaded: 0, total: 0 }];
    await emit(bridge, "model_install:progress", { id: ID, downloaded: 2.5 * GiB, total: 4 * GiB, stage: "downloading" });
    expect(r.queryByRole("alert")).toBeNull();

    // A pause of the user's own after a classed one says nothing.
    state.queue = [{ id: ID, state: "paused", downloaded: 2 * GiB, total: 0 }];
    await emit(bridge, "model_install:paused", { id: ID, downloaded: 2 * GiB, total: 4 * GiB, failure_class: "stalled" });
    expect(r.getByRole("alert")).toBeTruthy();
    state.queue = [{ id: ID, state: "paused", downloaded: 3 * GiB, total: 0 }];
    await emit(bridge, "model_install:paused", { id: ID, downloaded: 3 * GiB, total: 4 * GiB });
    expect(r.queryByRole("alert")).toBeNull();
    expect(r.getByText("Paused at 3.0 of 4.0 GiB")).toBeTruthy();
  });

  it("shows the core's hint on a row paused because its whole file couldn't be moved into place, with Resume", async () => {
    const { bridge, state } = core();
    await show();
    await queued(bridge);
    await emit(bridge, "model_install:progress", { id: ID, downloaded: 4 * GiB, total: 4 * GiB, stage: "verifying" });
    const hint = "Permission denied — try a different download folder (Settings > Models).";
    state.queue = [{ id: ID, state: "paused", downloaded: 4 * GiB, total: 4 * GiB }];
    await emit(bridge, "model_install:paused", { id: ID, downloaded: 4 * GiB, total: 4 * GiB, hint, failure_class: "other" });
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByText("Paused")).toBeTruthy();
    expect(r.getByText("Paused at 4.0 of 4.0 GiB")).toBeTruthy();
    // Word for word what a failed write says, on the row whose Resume installs the file it already has.
    expect(r.getByRole("alert").textContent).toBe(`The file couldn't be written. ${hint}`);
    expect(r.queryByRole("button", { name: "Retry" })).toBeNull();
    state.queue = [{ id: ID, state: "queued", downloaded: 0, total: 0 }];
    await click("Resume", r);
    expect(bridge.calls.filter((c) => c.cmd === "resume_install").map((c) => c.args)).toEqual([{ installId: ID }]);
    expect(r.queryByRole("alert")).toBeNull();

    // Without a hint such a pause reads as a failure with no more said; the user's own pause says nothing.
    state.queue = [{ id: ID, state: "paused", downloaded: 4 * GiB, total: 4 * GiB }];
    await emit(bridge, "model_install:paused", { id: ID, downloaded: 4 * GiB, total: 4 * GiB, failure_class: "other" });
    expect(r.getByRole("alert").textContent).toBe("The download failed.");
    await emit(bridge, "model_install:paused", { id: ID, downloaded: 4 * GiB, total: 4 * GiB, hint });
    expect(r.queryByRole("alert")).toBeNull();
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["a class says why", { reason: "pull_failed", failure_class: "checksum" }, "The downloaded file didn't match its checksum. Retry downloads it again."],
    [
      "a class outranks the reason and hint",
      { reason: "disk_full", hint: "Free 3 GB.", failure_class: "not_available" },
      "The file wasn't found, or the server doesn't allow downloading it.",
    ],
    ["other keeps the reason and hint", { reason: "io", hint: "Check the folder.", failure_class: "other" }, "The file couldn't be written. Check the folder."],
    ["an unknown class keeps the reason", { reason: "io", failure_class: "cosmic_rays" }, "The file couldn't be written."],
    ["not found has its own sentence", { reason: "pull_failed", failure_class: "not_available", cause: "not_found" }, "The file wasn't found on the server."],
    [
      "not allowed has its own sentence",
      { reason: "pull_failed", failure_class: "not_available", cause: "not_allowed" },
      "The server doesn't allow downloading this file.",
    ],
    [
      "a catalog file that needs an account says so",
      { reason: "pull_failed", failure_class: "not_available", cause: "sign_in_required" },
      "This file needs a signed-in account on Civitai, which this app doesn't use, so it can't be installed from here.",
    ],
    [
      "early access says so",
      { reason: "pull_failed", failure_class: "not_available", cause: "early_access" },
      "This version is in early access on Civitai; it can be downloaded once its early access ends.",
    ],
    ["an unknown cause leaves the class to speak", { reason: "pull_failed", failure_class: "checksum", cause: "gremlins" }, "The downloaded file didn't match its checksum. Retry downloads it again."],
  ])("on a failed row, %s", async (_, extra, sentence) => {
    const { bridge } = core();
    await show();
    await queued(bridge);
    await emit(bridge, "model_install:failed", { id: ID, ...extra });
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByText("Failed")).toBeTruthy();
    expect(r.getByRole("alert").textContent).toBe(sentence);
    expect(r.getByRole("button", { name: "Retry" })).toBeTruthy();
  });

  it("a row that failed part way shows no progress: its part file is gone", async () => {
    const { bridge } = core();
    await show();
    await queued(bridge);
    await emit(bridge, "model_install:progress", { id: ID, downloaded: 0.95 * 1024 ** 2, total: 4 * 1024 ** 2, stage: "downloading" });
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByText("0.9 of 4.0 MiB")).toBeTruthy();
    expect(r.getByText("23%")).toBeTruthy();
    await emit(bridge, "model_install:failed", { id: ID, reason: "pull_failed", failure_class: "not_available", cause: "not_found" });
    expect(r.getByText("Failed")).toBeTruthy();
    expect(r.queryByText(/of 4\.0 MiB/)).toBeNull();
    expect(r.queryByText(/%$/)).toBeNull();
    expect(r.queryByRole("progressbar")).toBeNull();
    expect(r.getByRole("alert").textContent).toBe("The file wasn't found on the server.");
  });

  it("with the hub switched off, Retry asks for nothing and a refused Resume keeps the row paused, both saying why", async () => {
    const { bridge, state } = core([], { hubOn: false });
    await show();
    await queued(bridge);
    await emit(bridge, "model_install:failed", { id: ID, reason: "pull_failed", failure_class: "server_failed" });
    const r = row("model.Q4_K_M.gguf");
    await click("Retry", r);
    expect(bridge.commands()).not.toContain("install_model");
    expect(r.getByText("Failed")).toBeTruthy();
    expect(r.getByRole("alert").textContent).toBe("Downloads from the Hugging Face hub are turned off in Settings.");
    expect(screen.queryAllByRole("alert")).toHaveLength(1);

    // A paused row whose Resume the core refused: still paused, with Resume, saying which switch (the list
    // names it too while the switch is off).
    state.queue = [{ id: ID, state: "paused", downloaded: GiB, total: 0, switched_off: "hub" }];
    await emit(bridge, "model_install:paused", { id: ID, downloaded: GiB, total: 4 * GiB, switched_off: "hub" });
    expect(r.getByText("Paused at 1.0 of 4.0 GiB")).toBeTruthy();
    expect(r.getByRole("alert").textContent).toBe("Downloads from the Hugging Face hub are turned off in Settings.");
    expect(r.getByRole("button", { name: "Resume" })).toBeTruthy();
    // Running again (the switch turned on, Resume clicked) the sentence goes.
    state.queue = [{ id: ID, state: "downloading", downloaded: 0, total: 0 }];
    await emit(bridge, "model_install:progress", { id: ID, downloaded: 1.5 * GiB, total: 4 * GiB, stage: "downloading" });
    expect(r.queryByRole("alert")).toBeNull();
  });

  it("a row restored before the page listened takes its switch and its reference from the list: it says why Resume fetches nothing, and Retry works after a failed check", async () => {
    const { bridge, state } = core(
      [{ id: ID, state: "paused", downloaded: GiB, total: 4 * GiB, model_ref: REF, switched_off: "hub" }],
      { hubOn: false },
    );
    localStorage.clear();
    await show();
    // No queued event was ever seen: the row is named after its reference's file.
    const r = row("model.Q4_K_M.gguf");
    expect(r.getByText("Paused at 1.0 of 4.0 GiB")).toBeTruthy();
    expect(r.getByRole("alert").textContent).toBe("Downloads from the Hugging Face hub are turned off in Settings.");

    // The switch turned on: the next list no longer names it.
    bridge.answer("get_settings", { hf_api_enabled: true, civitai_api_enabled: true });
    state.queue = [{ id: ID, state: "paused", downloaded: GiB, total: 4 * GiB, model_ref: REF }];
    await click("Resume", r);
    expect(r.queryByRole("alert")).toBeNull();

    // Its resume fails the checksum: Retry installs the reference again.
    state.queue = [];
    await emit(bridge, "model_install:failed", { id: ID, reason: "pull_failed", failure_class: "checksum" });
    await click("Retry", r);
    expect(bridge.calls.filter((c) => c.cmd === "install_model").map((c) => c.args)).toEqual([
      { repoOrUrl: REF, downloadMmproj: true },
    ]);
  });

  it("says which paused downloads a damaged list lost, where the list was kept and their part files", async () => {
    resetDownloadsNoticeForTests();
    core([], {
      notice: {
        path: "/home/u/.config/Quorva/downloads-state.json",
        kept_as: "/home/u/.config/Quorva/downloads-state.json.unreadable-20261216-061500",
        downloads: ["Org-Model-GGUF-big.Q8_0.gguf"],
        part_files: ["/home/u/models/Org/Model-GGUF/big.Q8_0.gguf.part"],
      },
    });
    await show();
    const notice = within(screen.getByRole("status", { name: "Downloads not restored" }));
    expect(notice.getByText(/Org-Model-GGUF-big\.Q8_0\.gguf couldn't be resumed/)).toBeTruthy();
    expect(notice.getByText(/kept as \/home\/u\/\.config\/Quorva\/downloads-state\.json\.unreadable-20261216-061500/)).toBeTruthy();
    expect(notice.getByText("/home/u/models/Org/Model-GGUF/big.Q8_0.gguf.part")).toBeTruthy();
    await click("Dismiss", notice);
    expect(screen.queryByRole("status", { name: "Downloads not restored" })).toBeNull();
    resetDownloadsNoticeForTests();
  });

  it("names lost downloads as the user knew them, by model and file, by file, else by id", async () => {
    resetDownloadsNoticeForTests();
    core([], {
      notice: {
        path: "/home/u/.config/Quorva/downloads-state.json",
        kept_as: null,
        downloads: [
          "quantlab-Tinystral-3B-Instruct-GGUF-Tinystral-3B-Instruct-Q4_K_M.gguf",
          "civitai-13-Ink",
          "unnamed",
        ],
        lost: [
          {
            id: "quantlab-Tinystral-3B-Instruct-GGUF-Tinystral-3B-Instruct-Q4_K_M.gguf",
            name: "quantlab/Tinystral-3B-Instruct-GGUF · Tinystral-3B-Instruct-Q4_K_M.gguf",
          },
          { id: "civitai-13-Ink", name: "Ink.safetensors" },
          { id: "unnamed", name: "unnamed" },
        ],
        part_files: [],
      },
    });
    await show();
    const notice = within(screen.getByRole("status", { name: "Downloads not restored" }));
    const sentence = notice.getByText(/was damaged/).textContent ?? "";
    expect(sentence).toContain(
      "so quantlab/Tinystral-3B-Instruct-GGUF · Tinystral-3B-Instruct-Q4_K_M.gguf, Ink.safetensors, unnamed couldn't be resumed.",
    );
    expect(sentence).not.toContain("quantlab-Tinystral");
    resetDownloadsNoticeForTests();
  });

  it("names the entries the list did not accept with their part files, and says why a Remove left a path alone", async () => {
    resetDownloadsNoticeForTests();
    const part = "/home/u/models/other.Q4_K_M.gguf.part";
    const { bridge } = core([], {
      notice: {
        path: "/home/u/.config/Quorva/downloads-state.json",
        kept_as: null,
        downloads: [],
        refused: ["victim"],
        part_files: [part],
        parts: [{ path: part, bytes: 4096 }],
        not_a_file: false,
      },
    });
    bridge.answer("remove_download_part", () => {
      throw { kind: "not_found" };
    });
    await show();
    const notice = within(screen.getByRole("status", { name: "Downloads not restored" }));
    expect(notice.getByText("Some paused downloads couldn't be restored")).toBeTruthy();
    expect(
      notice.getByText("The list of paused downloads doesn't name victim the way this program does, so it couldn't be resumed."),
    ).toBeTruthy();
    expect(notice.queryByText(/was damaged/)).toBeNull();
    expect(notice.getByText("Their partly downloaded files stay on disk until you remove them:")).toBeTruthy();
    await click(`Remove ${part}`, notice);
    expect(notice.getByRole("alert").textContent).toBe(NO_LONGER_THE_PART_FILE);
    expect(notice.getByText(`${part} (4.0 KiB)`)).toBeTruthy();
    resetDownloadsNoticeForTests();
  });

  it("names each part file no download resumes with its size, removes one when asked, and says when the list is no file", async () => {
    resetDownloadsNoticeForTests();
    const { bridge } = core([], {
      notice: {
        path: "/home/u/.config/Quorva/downloads-state.json",
        kept_as: null,
        downloads: [],
        part_files: ["/home/u/image/models/civitai-10-dreamforge.download", "/home/u/models/big.Q8_0.gguf.part"],
        parts: [
          { path: "/home/u/image/models/civitai-10-dreamforge.download", bytes: 820000 },
          { path: "/home/u/models/big.Q8_0.gguf.part", bytes: 3 * GiB },
        ],
        not_a_file: true,
      },
    });
    bridge.answer("remove_download_part", null);
    await show();
    const notice = within(screen.getByRole("status", { name: "Downloads not restored" }));
    expect(notice.getByText(/is not a file, so it wasn't read, and pauses will not be kept/)).toBeTruthy();
    expect(notice.queryByText(/was damaged/)).toBeNull();
    expect(notice.getByText("/home/u/image/models/civitai-10-dreamforge.download (800.8 KiB)")).toBeTruthy();
    expect(notice.getByText("/home/u/models/big.Q8_0.gguf.part (3.0 GiB)")).toBeTruthy();
    await click("Remove /home/u/models/big.Q8_0.gguf.part", notice);
    expect(bridge.calls.filter((c) => c.cmd === "remove_download_part").map((c) => c.args)).toEqual([
      { path: "/home/u/models/big.Q8_0.gguf.part" },
    ]);
    expect(notice.queryByText(/big\.Q8_0\.gguf\.part/)).toBeNull();
    expect(notice.getByText(/civitai-10-dreamforge\.download/)).toBeTruthy();
    resetDownloadsNoticeForTests();
  });

  it("shows a restored row's total when the core knows it, and its count alone when not", async () => {
    const { bridge } = core([
      { id: "known", state: "paused", downloaded: 1.2 * GiB, total: 4.7 * GiB },
      { id: "unknown", state: "paused", downloaded: 1.2 * GiB, total: 0 },
    ]);
    await show();
    expect(row("known").getByText("Paused at 1.2 of 4.7 GiB")).toBeTruthy();
    expect(row("known").getByText("25%")).toBeTruthy();
    expect(row("unknown").getByText("Paused at 1.2 GiB")).toBeTruthy();
    // The restore's own event with the total gives it to the row the queue listed without one.
    await emit(bridge, "model_install:paused", { id: "unknown", downloaded: 1.2 * GiB, total: 2.4 * GiB });
    expect(row("unknown").getByText("Paused at 1.2 of 2.4 GiB")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("follows a vision file download on a row of its own", async () => {
    const { bridge } = core();
    await show();
    await emit(bridge, "mmproj_install:started", { model_id: ID, name: "model.Q4_K_M.gguf" });
    const r = row("Vision file for model.Q4_K_M.gguf");
    expect(r.getByText("Downloading")).toBeTruthy();
    await emit(bridge, "mmproj_install:progress", { model_id: ID, downloaded: 512 * 1024 ** 2, total: GiB });
    expect(r.getByText("0.5 of 1.0 GiB")).toBeTruthy();
    expect(r.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    // Not a queue entry: nothing to pause or cancel.
    expect(r.queryByRole("button")).toBeNull();
    await emit(bridge, "mmproj_install:done", { model_id: ID });
    expect(r.getByText("Installed")).toBeTruthy();
    expect(r.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("100");

    // A late install from the Models page names no file; it fails with its reason.
    await emit(bridge, "mmproj_install:started", { model_id: "other" });
    const o = row("Vision file for other");
    await emit(bridge, "mmproj_install:failed", { model_id: "other", reason: "not_available" });
    expect(o.getByRole("alert").textContent).toBe("There is no vision file for this model.");
    expect(o.queryByRole("progressbar")).toBeNull();
    await click("Clear", o);
    expect(screen.queryByRole("listitem", { name: "Vision file for other" })).toBeNull();
    // The queue never listed these rows, so reading it keeps them.
    expect(screen.getByRole("listitem", { name: "Vision file for model.Q4_K_M.gguf" })).toBeTruthy();
  });

  it("shows the engine install's percent and step, and on failure that the app retries", async () => {
    const { bridge } = core();
    await show();
    await emit(bridge, "engine_install:progress", { percent: 42, stage: "downloading" });
    const r = row("Model engine (llama-server)");
    expect(r.getByText("Downloading")).toBeTruthy();
    expect(r.getByText("42%")).toBeTruthy();
    expect(r.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("42");
    await emit(bridge, "engine_install:progress", { percent: 0, stage: "extracting" });
    expect(r.getByText("Unpacking…")).toBeTruthy();
    expect(r.queryByRole("button")).toBeNull();

    await emit(bridge, "engine_install:failed", { reason: "checksum_mismatch" });
    expect(r.getByRole("alert").textContent).toBe("The download is damaged; download it again.");
    expect(r.getByText("The app tries again on its own later.")).toBeTruthy();
    expect(r.getByText("Failed")).toBeTruthy();

    // The next try starts over and succeeds.
    await emit(bridge, "engine_install:progress", { percent: 0, stage: "downloading" });
    expect(r.queryByRole("alert")).toBeNull();
    expect(r.queryByText("The app tries again on its own later.")).toBeNull();
    await emit(bridge, "engine_install:progress", { percent: 100, stage: "starting" });
    expect(r.getByText("Starting…")).toBeTruthy();
    await emit(bridge, "engine_install:done", {});
    expect(r.getByText("Installed")).toBeTruthy();
    expect(r.getByRole("button", { name: "Clear" })).toBeTruthy();
  });
});
