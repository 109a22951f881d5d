import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it, vi } from "vitest";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { About } from "./About";

describe("About", () => {
  it("shows a loading state, then the version", async () => {
    const version = deferred();
    new FakeBridge().answer("app_version", () => version.promise).install();
    render(<About />);
    expect(screen.getByRole("status").textContent).toContain("Reading the version");

    await act(async () => {
      version.resolve("0.1.0-alpha.1");
      await flush();
    });
    expect(screen.getByTestId("app-version").textContent).toBe("0.1.0-alpha.1");
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows the failure as a sentence and recovers on Retry", async () => {
    let fail = true;
    const bridge = new FakeBridge()
      .answer("app_version", () => (fail ? Promise.reject({ kind: "io_error" }) : "0.1.0-alpha.1"))
      .install();
    render(<About />);
    await act(flush);

    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("Files couldn't be read or written");
    expect(alert.textContent).not.toContain("io_error");

    fail = false;
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      await flush();
    });
    expect(screen.getByTestId("app-version").textContent).toBe("0.1.0-alpha.1");
    expect(bridge.commands()).toEqual(["app_version", "app_version"]);
  });

  it("does not show a shell text to the user", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    new FakeBridge().install(); // no answer: "Command app_version not found"
    render(<About />);
    await act(flush);
    const text = screen.getByRole("alert").textContent ?? "";
    expect(text).toContain("Something went wrong inside the app");
    expect(text).not.toContain("Command app_version not found");
  });

  it("keeps the latest answer when an earlier request settles last", async () => {
    // StrictMode mounts twice, so two requests race; the first must not win.
    const first = deferred();
    const second = deferred();
    const answers = [first, second];
    new FakeBridge().answer("app_version", () => answers.shift()!.promise).install();
    render(
      <StrictMode>
        <About />
      </StrictMode>,
    );
    expect(answers).toHaveLength(0);
    await act(async () => {
      second.resolve("0.1.0-alpha.1");
      await flush();
      first.reject({ kind: "io_error" });
      await flush();
    });
    expect(screen.getByTestId("app-version").textContent).toBe("0.1.0-alpha.1");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
