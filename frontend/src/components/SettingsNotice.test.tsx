import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetBootForTests } from "../boot";
import type { SettingsNotice as Notice } from "../core";
import { resetEventStoreForTests } from "../core/events";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { noticeText, resetSettingsNoticeForTests, SettingsNotice } from "./SettingsNotice";

const kept = "/home/u/.local/share/com.quorva.desktop/settings.json.unreadable-20261215-113000";
const path = "/home/u/.local/share/com.quorva.desktop/settings.json";

function notice(patch: Partial<Notice> = {}): Notice {
  return { state: "partial", reset_keys: ["hf_api_enabled"], path, kept_as: kept, ...patch };
}

describe("settings notice", () => {
  beforeEach(() => {
    resetBootForTests();
    resetSettingsNoticeForTests();
    resetEventStoreForTests();
  });

  it.each<[string, Notice, string[]]>([
    [
      "names the reset keys and the kept file",
      notice({ reset_keys: ["hf_api_enabled", "locale"] }),
      [
        "Some settings couldn't be read and are back to their defaults: hf_api_enabled, locale.",
        `The old file was kept as ${kept}.`,
      ],
    ],
    [
      "says every setting was reset when nothing read",
      notice({ state: "unreadable", reset_keys: [] }),
      ["The settings file couldn't be read, so every setting is back to its default.", `The old file was kept as ${kept}.`],
    ],
    [
      "says a huge file was not read",
      notice({ state: "too_large", reset_keys: [] }),
      [
        "The settings file was too large to be a settings file, so every setting is back to its default.",
        `The old file was kept as ${kept}.`,
      ],
    ],
    [
      "says where the file stayed when it could not be kept",
      notice({ state: "unreadable", reset_keys: [], kept_as: null }),
      [
        "The settings file couldn't be read, so every setting is back to its default.",
        `The old file was left in place at ${path}.`,
      ],
    ],
    [
      "tells of a folder in the file's place and what to do",
      notice({ state: "directory", reset_keys: [], kept_as: null }),
      [
        `Settings can't be saved: a folder stands where the settings file goes (${path}). Move that folder away, then restart the app.`,
      ],
    ],
  ])("%s", (_, n, lines) => {
    expect(noticeText(n)).toEqual(lines);
  });

  it("asks once, after the page's start, and shows the notice until dismissed", async () => {
    const version = deferred();
    const bridge = new FakeBridge()
      .answer("app_version", () => version.promise)
      .answer("get_settings_notice", notice())
      .install();
    const first = render(<SettingsNotice />);
    await act(flush);
    // The start's calls come first.
    expect(bridge.commands()).not.toContain("get_settings_notice");
    version.resolve("1.0.0");
    await act(flush);
    expect(screen.getByRole("alert", { name: "Settings notice" }).textContent).toContain("hf_api_enabled");
    // A second mount (another page) does not ask again.
    first.unmount();
    render(<SettingsNotice />);
    await act(flush);
    expect(bridge.commands().filter((c) => c === "get_settings_notice")).toHaveLength(1);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
      await flush();
    });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["null", () => null],
    ["a failure", () => Promise.reject({ kind: "io_error" })],
  ])("shows nothing for %s", async (_, answer) => {
    new FakeBridge().answer("get_settings_notice", answer).install();
    render(<SettingsNotice />);
    await act(flush);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
