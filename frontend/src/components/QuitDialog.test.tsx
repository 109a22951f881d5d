import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { App } from "../App";
import { resetBootForTests } from "../boot";
import { generalFlags } from "../core";
import { resetEventStoreForTests } from "../core/events";
import { syncFromLocation } from "../router";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { resetQuitDialogForTests } from "./QuitDialog";

const DETAIL = "Phones lose the link and loaded models stop.";

async function start(quitAnswer: () => unknown = () => deferred().promise) {
  window.history.replaceState(null, "", "/");
  syncFromLocation();
  const bridge = new FakeBridge()
    .answer("app_version", "0.1.0-alpha.1")
    .answer("get_locale", "en")
    .answer("set_general_settings", null)
    .answer("plugin:window|close", null)
    .answer("confirmed_quit", quitAnswer)
    .install();
  render(<App />);
  await act(flush);
  return bridge;
}

const dialog = () => screen.queryByRole("dialog", { name: "Quit?" });
const quits = (b: FakeBridge) => b.calls.filter((c) => c.cmd === "confirmed_quit");

async function press(name: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
    await flush();
  });
}

async function emit(bridge: FakeBridge, event: "confirm:quit") {
  await act(async () => {
    bridge.emit(event, null);
    await flush();
  });
}

describe("the quit dialog", () => {
  beforeEach(() => {
    resetBootForTests();
    resetEventStoreForTests();
    resetQuitDialogForTests();
    window.localStorage.clear();
  });

  it("opens on the core's confirm:quit on any page, once however often it is asked, and Cancel closes it", async () => {
    window.history.replaceState(null, "", "/downloads");
    const bridge = await start();
    expect(dialog()).toBeNull();

    await emit(bridge, "confirm:quit");
    await emit(bridge, "confirm:quit");
    expect(screen.getAllByRole("dialog", { name: "Quit?" })).toHaveLength(1);
    expect(dialog()!.textContent).toContain(`Quit?${DETAIL}`);
    expect(screen.getByRole("button", { name: "Cancel" })).toBe(document.activeElement);

    await press("Cancel");
    expect(dialog()).toBeNull();
    expect(quits(bridge)).toEqual([]);

    // Asked again after a Cancel, it opens again.
    await emit(bridge, "confirm:quit");
    expect(dialog()).not.toBeNull();
  });

  it.each<[string, () => unknown]>([
    ["never answers (the program has ended)", () => deferred().promise],
    ["refuses", () => Promise.reject({ kind: "internal", message: "no" })],
  ])("Quit calls confirmed_quit once per press; when the call %s the question stays", async (_, answer) => {
    const bridge = await start(answer);
    await emit(bridge, "confirm:quit");
    await press("Quit");
    expect(quits(bridge)).toEqual([{ cmd: "confirmed_quit", args: {} }]);
    expect(dialog()).not.toBeNull();
    expect(bridge.commands()).not.toContain("plugin:window|close");
  });

  it.each<[boolean, boolean, "asks" | "closes"]>([
    [false, true, "asks"],
    [false, false, "closes"],
    [true, true, "closes"],
    [true, false, "closes"],
  ])("the title bar's Close with minimize-to-tray %s and confirm-on-quit %s %s", async (minimizeToTray, confirmOnQuit, does) => {
    generalFlags.write({ minimizeToTray, confirmOnQuit });
    const bridge = await start();
    await press("Close");
    const closes = bridge.calls.filter((c) => c.cmd === "plugin:window|close");
    if (does === "asks") {
      expect(dialog()!.textContent).toContain(DETAIL);
      expect(closes).toEqual([]);
      await press("Quit");
      expect(quits(bridge)).toHaveLength(1);
    } else {
      expect(dialog()).toBeNull();
      expect(closes).toEqual([{ cmd: "plugin:window|close", args: { label: "main" } }]);
      expect(quits(bridge)).toEqual([]);
    }
  });

  it("follows the flags as Settings saved them last, not as they were at start", async () => {
    const bridge = await start();
    generalFlags.write({ minimizeToTray: false, confirmOnQuit: true });
    await press("Close");
    expect(dialog()).not.toBeNull();
    await press("Cancel");
    generalFlags.write({ minimizeToTray: false, confirmOnQuit: false });
    await press("Close");
    expect(dialog()).toBeNull();
    expect(bridge.commands()).toContain("plugin:window|close");
  });
});
