import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetBootForTests } from "../boot";
import { resetEventStoreForTests } from "../core/events";
import { FakeBridge, flush } from "../test/fakeBridge";
import { DiagnosticsPage } from "./Diagnostics";

const DUMP = "# Quorva Desktop diagnostic dump\nversion=0.1.0-alpha.1\n<img src=x onerror=alert(1)>\n";

function core() {
  return new FakeBridge()
    .answer("set_general_settings", null)
    .answer("app_version", "0.1.0-alpha.1")
    .answer("get_locale", "en")
    .answer("engine_status", { ready: true, percent: 100, stage: "ready", error: null })
    .answer("probe_ollama", { installed: true, running: true })
    .answer("disk_space", { free_bytes: 25 * 1024 ** 3, total_bytes: 100 * 1024 ** 3 })
    .answer("preflight_report", { webview2: true, vcredist: true })
    .answer("get_redacted_diagnostics", "version=0.1.0-alpha.1\nbuild=unknown\ntarget=x86_64-unknown-linux-gnu\nunix=1")
    .answer("get_full_diagnostics", DUMP)
    .answer("open_logs_folder", null)
    .answer("open_data_folder", null)
    .install();
}

async function show() {
  render(<DiagnosticsPage />);
  await act(async () => {
    await flush();
    await new Promise((r) => setTimeout(r, 0));
    await flush();
  });
}

function block(title: string) {
  return within(screen.getByRole("region", { name: title }));
}

async function click(scope: ReturnType<typeof block>, name: string) {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
    await flush();
  });
}

describe("Diagnostics page", () => {
  const clipboard = Object.getOwnPropertyDescriptor(navigator, "clipboard");
  beforeEach(() => {
    resetEventStoreForTests();
    resetBootForTests();
  });
  afterEach(() => {
    if (clipboard) Object.defineProperty(navigator, "clipboard", clipboard);
    else delete (navigator as { clipboard?: unknown }).clipboard;
    vi.restoreAllMocks();
  });

  it("shows every block, the dump as text, and asks for the dump with the dark theme", async () => {
    const bridge = core();
    await show();
    expect(block("Engine checks").getByLabelText("Engine stage").textContent).toBe("Ready");
    expect(block("Engine checks").getByLabelText("Engine installed").textContent).toBe("Yes");
    expect(block("Engine checks").getByLabelText("Engine answering").textContent).toBe("Yes");
    expect(block("Disk space").getByLabelText("Free disk space").textContent).toBe("25.0 GiB free of 100.0 GiB");
    expect(block("Disk space").getByRole("meter").getAttribute("aria-valuenow")).toBe("75");
    expect(block("Start-up checks").getByLabelText("Web view check").textContent).toBe("Passed");
    expect(block("Short report").getByText(/build=unknown/)).toBeTruthy();
    expect(block("Full diagnostics").getByLabelText("Diagnostics text").textContent).toBe(DUMP);
    expect(document.querySelector("img")).toBeNull();
    expect(bridge.calls.find((c) => c.cmd === "get_full_diagnostics")?.args).toEqual({ theme: "dark" });
  });

  it.each<[string, (bridge: FakeBridge) => void, string]>([
    ["a disk that couldn't be measured", (b) => b.answer("disk_space", { free_bytes: 0, total_bytes: 0 }), "couldn't be measured"],
    ["a failed block", (b) => b.answer("disk_space", () => Promise.reject({ kind: "io_error" })), "Files couldn't be read"],
  ])("%s", async (_, change, text) => {
    const bridge = core();
    change(bridge);
    await show();
    expect(block("Disk space").getByText(new RegExp(text))).toBeTruthy();
    expect(block("Disk space").queryByRole("meter")).toBeNull();
  });

  it("leaves out a block whose command is not in this version", async () => {
    const bridge = core();
    bridge.answer("preflight_report", () => Promise.reject({ kind: "not_implemented" }));
    await show();
    expect(screen.queryByRole("region", { name: "Start-up checks" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("checks the engine again when its status changes", async () => {
    const bridge = core();
    await show();
    bridge.answer("probe_ollama", { installed: true, running: false });
    bridge.answer("engine_status", { ready: false, percent: 0, stage: "unloaded", error: null });
    await act(async () => {
      bridge.emit("engine_status:changed", { ready: false, percent: 0, stage: "unloaded", error: null });
      await flush();
    });
    expect(bridge.commands().filter((c) => c === "probe_ollama")).toHaveLength(2);
    expect(block("Engine checks").getByLabelText("Engine answering").textContent).toBe("No");
    expect(block("Engine checks").getByLabelText("Engine stage").textContent).toBe("Unloaded");
  });

  it("copies the dump through the clipboard", async () => {
    core();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    await show();
    await click(block("Full diagnostics"), "Copy diagnostics");
    expect(writeText).toHaveBeenCalledWith(DUMP);
    expect(block("Full diagnostics").getByRole("status").textContent).toBe("Copied");
  });

  it.each<[string, boolean, string]>([
    ["falls back to the selection copy when the clipboard refuses", true, "Copied"],
    ["says so when neither way copies", false, "Couldn't copy; select the text and copy it."],
  ])("%s", async (_, execWorks, said) => {
    core();
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: () => Promise.reject(new Error("not allowed")) },
    });
    let copied: string | undefined;
    document.execCommand = vi.fn(() => {
      copied = (document.activeElement as HTMLTextAreaElement | null)?.value;
      return execWorks;
    });
    await show();
    await click(block("Full diagnostics"), "Copy diagnostics");
    expect(document.execCommand).toHaveBeenCalledWith("copy");
    expect(copied).toBe(DUMP);
    expect(block("Full diagnostics").getByRole("status").textContent).toBe(said);
    expect(document.querySelectorAll("textarea")).toHaveLength(0);
  });

  it.each<[string, unknown, string]>([
    ["no program", { kind: "io_error" }, "No program could open the folder"],
    ["another failure", "Command open_logs_folder not found", "Something went wrong inside the app; details are in the log."],
  ])("opens the folders; %s shows its sentence", async (_, error, sentence) => {
    const bridge = core();
    await show();
    const folders = block("Folders");
    await click(folders, "Open data folder");
    expect(bridge.commands()).toContain("open_data_folder");
    expect(folders.queryByRole("alert")).toBeNull();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.answer("open_logs_folder", () => Promise.reject(error));
    await click(folders, "Open logs folder");
    expect(folders.getByRole("alert").textContent).toBe(sentence);
  });
});
