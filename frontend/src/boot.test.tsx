import { render } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { boot, resetBootForTests } from "./boot";
import { resetSettingsNoticeForTests } from "./components/SettingsNotice";
import { EVENTS, generalFlags } from "./core";
import { resetEventStoreForTests } from "./core/events";
import { deferred, FakeBridge, flush } from "./test/fakeBridge";

describe("boot order", () => {
  beforeEach(() => {
    resetBootForTests();
    resetSettingsNoticeForTests();
    resetEventStoreForTests();
    window.localStorage.clear();
  });

  it("subscribes to every event before the first call, then sends the stored window flags", async () => {
    generalFlags.write({ minimizeToTray: true, confirmOnQuit: false });
    const bridge = new FakeBridge().answer("set_general_settings", null).install();
    let subscribedAtFirstCall = -1;
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = (cmd, args) => {
      if (subscribedAtFirstCall < 0) subscribedAtFirstCall = bridge.handlers.size;
      return invoke(cmd, args);
    };
    await boot();
    expect(subscribedAtFirstCall).toBe(EVENTS.length);
    expect(bridge.calls[0]).toEqual({
      cmd: "set_general_settings",
      args: { minimizeToTray: true, confirmOnQuit: false },
    });
  });

  it("sends both flags off when nothing is stored", async () => {
    const bridge = new FakeBridge().install();
    await boot();
    expect(bridge.calls[0]!.args).toEqual({ minimizeToTray: false, confirmOnQuit: false });
  });

  it.each([
    ["resolved", (d: ReturnType<typeof deferred>) => d.resolve("0.1.0-alpha.1")],
    ["rejected", (d: ReturnType<typeof deferred>) => d.reject({ kind: "not_implemented" })],
  ])("asks for the locale only after app_version has %s", async (_, settle) => {
    const version = deferred();
    const bridge = new FakeBridge()
      .answer("app_version", () => version.promise)
      .answer("get_locale", "en-US")
      .install();

    const done = boot();
    await flush();
    expect(bridge.commands()).toEqual(["set_general_settings", "app_version"]);

    settle(version);
    const result = await done;
    expect(bridge.commands()).toEqual([
      "set_general_settings",
      "app_version",
      "get_locale",
      "engine_status",
      "bridge_status",
    ]);
    expect(bridge.calls[2]!.args).toEqual({});
    expect(result.locale).toEqual({ ok: true, value: "en-US" });
  });

  it("reports both answers, failures included", async () => {
    new FakeBridge().answer("app_version", "0.1.0-alpha.1").install();
    const result = await boot();
    expect(result.version).toEqual({ ok: true, value: "0.1.0-alpha.1" });
    expect(result.locale).toEqual({ ok: false, error: "Command get_locale not found" });
  });

  it("runs once when the app mounts, in that order, and sets the page language", async () => {
    window.history.replaceState(null, "", "/");
    const version = deferred();
    const bridge = new FakeBridge()
      .answer("app_version", () => version.promise)
      .answer("get_locale", "de-DE")
      .install();

    render(<App />);
    await flush();
    const boots = () => bridge.commands().filter((c) => !c.startsWith("plugin:"));
    expect(boots()).toEqual(["set_general_settings", "app_version"]);

    version.resolve("0.1.0-alpha.1");
    await flush();
    // Then the two states the core announces only on change, what the start found wrong with the settings
    // file, and the download queue, for the rail's badge and the paused downloads restored at start.
    expect(boots()).toEqual([
      "set_general_settings",
      "app_version",
      "get_locale",
      "engine_status",
      "bridge_status",
      "get_settings_notice",
      "list_install_queue",
    ]);
    expect(document.documentElement.lang).toBe("de-DE");
  });

  it("keeps the page alive without the shell", async () => {
    delete window.__QUORVA_IPC__;
    const result = await boot();
    expect(result.version.ok).toBe(false);
    expect(result.locale.ok).toBe(false);
  });
});
