import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FakeBridge, flush } from "../test/fakeBridge";
import { TitleBar } from "./TitleBar";

function windowBridge(opts: { maximized?: boolean; decorated?: boolean } = {}) {
  let maximized = opts.maximized ?? false;
  const bridge = new FakeBridge()
    .answer("plugin:window|is_maximized", () => maximized)
    .answer("plugin:window|toggle_maximize", () => {
      maximized = !maximized;
      return null;
    })
    .answer("plugin:window|minimize", null)
    .answer("plugin:window|close", null)
    .answer("plugin:window|start_dragging", null);
  if (opts.decorated !== undefined) bridge.answer("plugin:window|is_decorated", opts.decorated);
  return bridge.install();
}

const actions = (b: FakeBridge) =>
  b.commands().filter((c) => !c.endsWith("|is_maximized") && !c.endsWith("|is_decorated"));

describe("TitleBar", () => {
  it("sends each window button to the shell for window main", async () => {
    const bridge = windowBridge();
    render(<TitleBar />);
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(actions(bridge)).toEqual(["plugin:window|minimize", "plugin:window|close"]);
    expect(bridge.calls.every((c) => c.args.label === "main")).toBe(true);
  });

  it("shows Restore once maximized and Maximize again after restoring", async () => {
    windowBridge();
    render(<TitleBar />);
    await act(flush);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Maximize" }));
      await flush();
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Restore" }));
      await flush();
    });
    expect(screen.getByRole("button", { name: "Maximize" })).toBeTruthy();
  });

  it("drags on a press of the title area and toggles on a double press", async () => {
    const bridge = windowBridge();
    render(<TitleBar />);
    await act(flush);
    const drag = screen.getByTestId("titlebar-drag");
    fireEvent.mouseDown(drag, { button: 0, detail: 1 });
    fireEvent.mouseDown(drag, { button: 2, detail: 1 });
    fireEvent.mouseDown(drag, { button: 0, detail: 2 });
    expect(actions(bridge)).toEqual(["plugin:window|start_dragging", "plugin:window|toggle_maximize"]);
  });

  it.each<[string, boolean | undefined, boolean]>([
    ["hides itself when the window has native decorations", true, false],
    ["stays without native decorations", false, true],
    ["stays when the shell cannot tell", undefined, true],
  ])("%s", async (_, decorated, shown) => {
    windowBridge({ decorated });
    render(<TitleBar />);
    await act(flush);
    expect(screen.queryByRole("button", { name: "Close" }) !== null).toBe(shown);
  });
});
