import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { resetBootForTests } from "./boot";
import { resolveRoute, syncFromLocation } from "./router";
import { FakeBridge } from "./test/fakeBridge";

describe("resolveRoute", () => {
  it.each<[string, string]>([
    ["/", "home"],
    ["", "home"],
    ["/index.html", "home"],
    ["/models", "models"],
    ["/models/", "models"],
    ["/Models", "models"],
    ["//settings", "settings"],
    ["/settings?section=about", "settings"],
    ["/diagnostics#top", "diagnostics"],
    ["/does-not-exist", "home"],
    ["/models/extra", "home"],
    ["/%E0%A4%A", "home"],
    ["/%64ownloads", "downloads"],
  ])("%j -> %s", (path, id) => {
    expect(resolveRoute(path).id).toBe(id);
  });
});

function startAt(path: string) {
  window.history.replaceState(null, "", path);
  syncFromLocation();
  resetBootForTests();
  new FakeBridge().answer("app_version", "0.1.0-alpha.1").answer("get_locale", "en").install();
  render(<App />);
}

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

describe("routing in the app", () => {
  beforeEach(() => {
    window.history.replaceState(null, "", "/");
    syncFromLocation();
  });

  it("shows Home for a path that names no page and corrects the address", () => {
    startAt("/no/such/page");
    expect(heading()).toBe("Home");
    expect(window.location.pathname).toBe("/");
  });

  it("opens the page the path names", () => {
    startAt("/phones");
    expect(heading()).toBe("Phones");
    expect(screen.getByRole("link", { name: "Phones" }).getAttribute("aria-current")).toBe("page");
  });

  it("follows rail links and the history", () => {
    startAt("/");
    fireEvent.click(screen.getByRole("link", { name: "Models" }));
    expect(heading()).toBe("Models");
    expect(window.location.pathname).toBe("/models");
    expect(screen.getByRole("link", { name: "Home" }).getAttribute("aria-current")).toBeNull();

    fireEvent.click(screen.getByRole("link", { name: "Diagnostics" }));
    expect(heading()).toBe("Diagnostics");

    act(() => {
      window.history.replaceState(null, "", "/models");
      window.dispatchEvent(new PopStateEvent("popstate"));
    });
    expect(heading()).toBe("Models");
  });

  it("offers every page of the rail", () => {
    startAt("/");
    const names = screen
      .getByRole("navigation", { name: "Main" })
      .querySelectorAll("a");
    expect(Array.from(names, (a) => a.getAttribute("aria-label"))).toEqual([
      "Home",
      "Models",
      "Discover",
      "Downloads",
      "Phones",
      "Images",
      "Settings",
      "Diagnostics",
    ]);
  });
});
