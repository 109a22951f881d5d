import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { hubModelId, startEventStore, type HfFile, type HfModelHit } from "../core";
import { resetDownloadsForTests, startDownloads, type QueueEntry } from "../core/downloads";
import { resetEventStoreForTests } from "../core/events";
import { navigate } from "../router";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { DiscoverPage, installIdOf } from "./Discover";

const REPO = "bartowski/Qwen2.5-7B-Instruct-GGUF";
const SHA = "a5f58eb1c3a0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aa";
const CAPS = {
  total_ram_bytes: 32 * 1024 ** 3,
  free_ram_bytes: 16 * 1024 ** 3,
  vram_bytes: 8 * 1024 ** 3,
  cpu_threads: 8,
  gpu_name: "Test GPU",
  gpu_class: "discrete",
};

function hit(id: string, patch: Partial<HfModelHit> = {}): HfModelHit {
  return { id, downloads: 1234, likes: 5, tags: ["gguf", "llama"], lastModified: "2024-09-20T08:00:00.000Z", ...patch };
}

const FILES: HfFile[] = [
  { path: "Qwen2.5-7B-Instruct-Q4_K_M.gguf", size: 4683074240, lfs_oid_sha256: SHA },
  { path: "tiny.gguf", size: 77, lfs_oid_sha256: null },
];

const CURATED = [
  {
    tier: "recommended",
    models: [
      {
        spec: { id: "bartowski/Llama-3.2-3B-Instruct-GGUF:Llama-3.2-3B-Instruct-Q4_K_M.gguf", name: "Llama 3.2 3B", size_bytes: 2 * 1024 ** 3, tagline: "Small and quick" },
        fit: { tier: "recommended", rationale: "Fits in GPU memory", breakdown: { total_bytes: 3 * 1024 ** 3, available_bytes: 8 * 1024 ** 3 } },
      },
    ],
  },
  { tier: "over_budget", models: [] },
];

/** What the model folders hold, as `list_models` answers: the models installed from these hub files. */
let installedRefs: string[] = [];
const listModels = () => installedRefs.map((ref) => ({ id: hubModelId(ref), name: ref.split(":")[1] }));

/** A core with the hub on and a small hub behind it. */
function core() {
  const bridge = new FakeBridge()
    .answer("list_models", listModels)
    .answer("get_settings", () => ({ hf_api_enabled: true }))
    .answer("system_capabilities", () => structuredClone(CAPS))
    .answer("curated_llms_for_host", () => structuredClone(CURATED))
    .answer("classify_fit", () => ({ fit: "fits_comfortably", speed: "fast", gpu_offload: true }))
    .answer("hf_trending", () => [hit(REPO), hit("TheBloke/Llama-2-7B-GGUF", { tags: [] })])
    .answer("hf_search_sorted", ({ query }: Record<string, unknown>) => [hit(`found/${String(query)}`)])
    .answer("hf_files", () => structuredClone(FILES))
    .answer("hf_readme", () => "# Qwen\n\nQuantised.")
    .answer("hf_org_avatar", () => ({ data_uri: "data:image/png;base64,UE5HIQ==" }))
    .answer("install_model", () => "install-1")
    .answer("open_external", () => null)
    .install();
  startEventStore();
  return bridge;
}

async function show() {
  render(<DiscoverPage />);
  await act(flush);
}

async function click(name: string | RegExp, scope: { getByRole: typeof screen.getByRole } = screen, role = "button") {
  await act(async () => {
    fireEvent.click(scope.getByRole(role as "button", { name }));
    await flush();
  });
}

const callsOf = (bridge: FakeBridge, cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

/** A file's failure sentence: in the table's row right below the file's own, which holds none. */
function failureOf(path: string): HTMLElement | null {
  const row = screen.getByRole("row", { name: path });
  expect(within(row).queryByRole("alert")).toBeNull();
  const next = row.nextElementSibling;
  return next instanceof HTMLElement && !next.hasAttribute("aria-label") ? within(next).queryByRole("alert") : null;
}

async function openRepo(bridge: FakeBridge, repo = REPO) {
  await click("Trending", screen, "tab");
  await click(`Open ${repo}`);
  void bridge;
}

describe("Discover page", () => {
  beforeEach(() => {
    resetEventStoreForTests();
    resetDownloadsForTests();
    navigate("/discover");
    installedRefs = [];
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("says hub access is off, offers Settings and asks the hub nothing", async () => {
    const bridge = core().answer("get_settings", () => ({ hf_api_enabled: false }));
    await show();
    expect(screen.getByText("Hub access is turned off")).toBeTruthy();
    expect(bridge.commands().filter((c) => c.startsWith("hf_") || c === "curated_llms_for_host")).toEqual([]);
    await click("Open Settings");
    expect(window.location.pathname).toBe("/settings");
  });

  describe("Recommended", () => {
    it("probes the host once and shows the curated sections with a gauge and Install", async () => {
      const bridge = core();
      await show();
      expect(callsOf(bridge, "system_capabilities")).toHaveLength(1);
      expect(callsOf(bridge, "curated_llms_for_host")).toEqual([{ caps: CAPS }]);
      const item = within(screen.getByRole("listitem", { name: "Llama 3.2 3B" }));
      expect(item.getByText("Small and quick")).toBeTruthy();
      expect(item.getByText("Fits in GPU memory")).toBeTruthy();
      expect(item.getByRole("meter").getAttribute("value")).toBe(String(3 * 1024 ** 3));
      expect(screen.queryByText("Too large for this computer")).toBeNull(); // an empty tier is left out
      await click("Install Llama 3.2 3B", item);
      expect(callsOf(bridge, "install_model")).toEqual([
        { repoOrUrl: CURATED[0]!.models[0]!.spec.id, expectedSha256: null, downloadMmproj: true },
      ]);
      // Visiting another tab and back reuses the host record.
      await click("Trending", screen, "tab");
      await click("Recommended", screen, "tab");
      expect(callsOf(bridge, "system_capabilities")).toHaveLength(1);
    });

    it.each([
      ["the host probe", "system_capabilities"],
      ["the curated list", "curated_llms_for_host"],
    ])("shows the unbuilt sentence when %s is not built yet", async (_what, cmd) => {
      core().answer(cmd, () => Promise.reject({ kind: "not_implemented" }));
      await show();
      expect(screen.getByText("This isn't available in this version.")).toBeTruthy();
    });

    it("shows loading, then nothing found for empty sections", async () => {
      const bridge = core();
      const later = deferred();
      bridge.answer("curated_llms_for_host", () => later.promise);
      await show();
      expect(screen.getByRole("status", { name: "Loading recommendations" })).toBeTruthy();
      await act(async () => {
        later.resolve([{ tier: "recommended", models: [] }]);
        await flush();
      });
      expect(screen.getByText("Nothing found")).toBeTruthy();
    });

    it("shows a hub failure with Retry", async () => {
      const bridge = core().answer("curated_llms_for_host", () => Promise.reject({ kind: "backend_unreachable" }));
      await show();
      expect(screen.getByRole("alert").textContent).toContain("Couldn't reach the model hub");
      bridge.answer("curated_llms_for_host", () => structuredClone(CURATED));
      await click("Retry recommendations");
      expect(screen.getByRole("listitem", { name: "Llama 3.2 3B" })).toBeTruthy();
    });
  });

  describe("Trending", () => {
    it("asks for 20 in the chosen order and lists the rows", async () => {
      const bridge = core();
      await show();
      await click("Trending", screen, "tab");
      expect(callsOf(bridge, "hf_trending")).toEqual([{ limit: 20, sort: "trending" }]);
      const row = within(screen.getByRole("row", { name: REPO }));
      expect(row.getByText("1,234")).toBeTruthy();
      expect(row.getByText("2024-09-20")).toBeTruthy();
      expect(row.getByText("llama")).toBeTruthy();
      await act(async () => {
        fireEvent.change(screen.getByRole("combobox", { name: "Order of trending models" }), { target: { value: "likes" } });
        await flush();
      });
      expect(callsOf(bridge, "hf_trending").at(-1)).toEqual({ limit: 20, sort: "likes" });
    });

    it("shows a hub name's direction controls as marks, never the text reordered", async () => {
      const odd = "evil/rtl-\u202egnp.exe";
      core()
        .answer("hf_trending", () => [hit(odd, { tags: ["\u2066tag\u2069", "\u0639\u0631\u0628\u064a"] })])
        .answer("hf_files", () => [{ path: "model-\u202e1fgg.gguf", size: 77, lfs_oid_sha256: null }]);
      await show();
      await click("Trending", screen, "tab");
      const row = within(screen.getByRole("row", { name: odd }));
      expect(row.getByRole("button", { name: `Open ${odd}` }).textContent).toBe("evil/rtl-\ufffdgnp.exe");
      expect(row.getByText("\ufffdtag\ufffd")).toBeTruthy();
      expect(row.getByText("\u0639\u0631\u0628\u064a")).toBeTruthy(); // right-to-left letters as they are
      await click(`Open ${odd}`);
      expect(screen.getByRole("heading", { name: "evil/rtl-\ufffdgnp.exe" })).toBeTruthy();
      expect(screen.getByText("model-\ufffd1fgg.gguf")).toBeTruthy();
    });

    it("shows loading, nothing found, and a failure with Retry", async () => {
      const bridge = core();
      const later = deferred();
      bridge.answer("hf_trending", () => later.promise);
      await show();
      await click("Trending", screen, "tab");
      expect(screen.getByRole("status", { name: "Loading trending models" })).toBeTruthy();
      await act(async () => {
        later.resolve([]);
        await flush();
      });
      expect(screen.getByText("Nothing found")).toBeTruthy();

      bridge.answer("hf_trending", () => Promise.reject({ kind: "backend_unreachable" }));
      await act(async () => {
        fireEvent.change(screen.getByRole("combobox", { name: "Order of trending models" }), { target: { value: "likes" } });
        await flush();
      });
      expect(screen.getByRole("alert").textContent).toContain("Couldn't reach the model hub");
      bridge.answer("hf_trending", () => [hit(REPO)]);
      await click("Retry trending models");
      expect(screen.getByRole("row", { name: REPO })).toBeTruthy();
    });

    it("says the hub is limiting requests, with its wait, and offers Retry", async () => {
      core().answer("hf_trending", () =>
        Promise.reject({ kind: "backend_unreachable", cause: "rate_limited", retry_after_secs: 187 }),
      );
      await show();
      await click("Trending", screen, "tab");
      expect(screen.getByRole("alert").textContent).toContain("The model hub is limiting requests; try again in 4 minutes.");
      expect(screen.getByRole("button", { name: "Retry trending models" })).toBeTruthy();
    });

    it("says which other failure happened", async () => {
      core().answer("hf_trending", () => Promise.reject({ kind: "io_error" }));
      await show();
      await click("Trending", screen, "tab");
      expect(screen.getByRole("alert").textContent).toContain("Files couldn't be read or written");
    });
  });

  describe("Search", () => {
    async function type(text: string) {
      await act(async () => {
        fireEvent.change(screen.getByRole("searchbox", { name: "Search text" }), { target: { value: text } });
        await flush();
      });
    }
    async function wait(ms: number) {
      await act(async () => {
        vi.advanceTimersByTime(ms);
        await flush();
      });
    }

    it("waits for a pause in typing and sends the last text with 30 in the chosen order", async () => {
      vi.useFakeTimers();
      const bridge = core();
      await show();
      await click("Search", screen, "tab");
      await type("qw");
      await wait(200);
      await type("qwen");
      await wait(299);
      expect(callsOf(bridge, "hf_search_sorted")).toEqual([]);
      await wait(1);
      expect(callsOf(bridge, "hf_search_sorted")).toEqual([{ query: "qwen", limit: 30, sort: "downloads" }]);
      expect(screen.getByRole("row", { name: "found/qwen" })).toBeTruthy();
      await act(async () => {
        fireEvent.change(screen.getByRole("combobox", { name: "Order of search results" }), { target: { value: "last_modified" } });
        await flush();
      });
      expect(callsOf(bridge, "hf_search_sorted").at(-1)).toEqual({ query: "qwen", limit: 30, sort: "last_modified" });
    });

    it("shows only the newest answer", async () => {
      vi.useFakeTimers();
      const bridge = core();
      const first = deferred();
      const second = deferred();
      bridge.answer("hf_search_sorted", ({ query }: Record<string, unknown>) => (query === "old" ? first.promise : second.promise));
      await show();
      await click("Search", screen, "tab");
      await type("old");
      await wait(300);
      await type("new");
      await wait(300);
      await act(async () => {
        second.resolve([hit("new/model")]);
        await flush();
      });
      await act(async () => {
        first.resolve([hit("old/model")]);
        await flush();
      });
      expect(screen.getByRole("row", { name: "new/model" })).toBeTruthy();
      expect(screen.queryByRole("row", { name: "old/model" })).toBeNull();
    });

    it("sends at most 128 UTF-8 bytes and says so beyond that", async () => {
      vi.useFakeTimers();
      const bridge = core();
      await show();
      await click("Search", screen, "tab");
      const euros = (n: number) => "€".repeat(n); // three bytes each
      await type(euros(43)); // 129 bytes
      await wait(1000);
      expect(screen.getByRole("note").textContent).toContain("128 bytes");
      expect(callsOf(bridge, "hf_search_sorted")).toEqual([]);
      await type(euros(42) + "ab"); // 128 bytes
      await wait(300);
      expect(screen.queryByRole("note")).toBeNull();
      expect(callsOf(bridge, "hf_search_sorted")).toEqual([{ query: euros(42) + "ab", limit: 30, sort: "downloads" }]);
      await type("  " + euros(42) + "ac "); // white space around is not counted
      await wait(300);
      expect(screen.queryByRole("note")).toBeNull();
      expect(callsOf(bridge, "hf_search_sorted").at(-1)).toEqual({ query: euros(42) + "ac", limit: 30, sort: "downloads" });
    });

    it("shows nothing found and a failure with Retry", async () => {
      vi.useFakeTimers();
      const bridge = core().answer("hf_search_sorted", () => []);
      await show();
      await click("Search", screen, "tab");
      await type("zzz");
      await wait(300);
      expect(screen.getByText("Nothing found")).toBeTruthy();
      bridge.answer("hf_search_sorted", () => Promise.reject({ kind: "backend_unreachable" }));
      await type("zzzz");
      await wait(300);
      expect(screen.getByRole("alert").textContent).toContain("Couldn't reach the model hub");
      bridge.answer("hf_search_sorted", () => [hit("z/z")]);
      await click("Retry the search");
      expect(screen.getByRole("row", { name: "z/z" })).toBeTruthy();
    });

    it.each<[string, Record<string, unknown>, string]>([
      ["an answer that is not JSON", { cause: "unreadable" }, "The model hub's answer to the search couldn't be read; try again later."],
      ["a refused search", { cause: "refused" }, "The model hub refused the search."],
      ["a failing hub", { cause: "server_error" }, "The model hub had a problem on its side; try again later."],
      ["no connection", { cause: "offline" }, "Couldn't reach the model hub"],
    ])("words a failed search for the search: %s", async (_, cause, sentence) => {
      vi.useFakeTimers();
      core().answer("hf_search_sorted", () => Promise.reject({ kind: "backend_unreachable", ...cause }));
      await show();
      await click("Search", screen, "tab");
      await type("qwen");
      await wait(300);
      // The sentence, then its Retry.
      expect(screen.getByRole("alert").textContent).toBe(`${sentence}Retry`);
    });
  });

  describe("Repository", () => {
    it("lists the GGUF files with size, short SHA-256 and fit, and installs the chosen one", async () => {
      const bridge = core();
      await show();
      await openRepo(bridge);
      expect(callsOf(bridge, "hf_files")).toEqual([{ repo: REPO }]);
      const q4 = within(screen.getByRole("row", { name: FILES[0]!.path }));
      expect(q4.getByText("4.4 GiB")).toBeTruthy();
      expect(q4.getByText(SHA.slice(0, 12))).toBeTruthy();
      expect(q4.getByLabelText(`Fit of ${FILES[0]!.path}`).textContent).toBe("Fits well, fast, GPU");
      expect(q4.getByRole("meter")).toBeTruthy();
      expect(callsOf(bridge, "classify_fit")[0]).toEqual({ sizeBytes: FILES[0]!.size, caps: CAPS });

      const pending = deferred();
      bridge.answer("install_model", () => pending.promise);
      await click(`Install ${FILES[0]!.path}`, q4);
      expect((q4.getByRole("button", { name: `Install ${FILES[0]!.path}` }) as HTMLButtonElement).disabled).toBe(true);
      await click(`Install ${FILES[1]!.path}`, within(screen.getByRole("row", { name: FILES[1]!.path })));
      expect(callsOf(bridge, "install_model")).toEqual([
        { repoOrUrl: `${REPO}:${FILES[0]!.path}`, expectedSha256: SHA, downloadMmproj: true },
        { repoOrUrl: `${REPO}:tiny.gguf`, expectedSha256: null, downloadMmproj: true },
      ]);
    });

    it.each([
      ["an id alone", (id: string) => id],
      ["an object", (id: string) => ({ id })],
    ])("turns a row Queued, then Installed when done comes as %s", async (_shape, done) => {
      const bridge = core().answer("install_model", () => new Promise(() => undefined));
      await show();
      await openRepo(bridge);
      const row = () => within(screen.getByRole("row", { name: FILES[0]!.path }));
      await click(`Install ${FILES[0]!.path}`, row());
      await act(async () => {
        bridge.emit("model_install:queued", { id: "inst-7", model_ref: `${REPO}:${FILES[0]!.path}` });
        await flush();
      });
      expect(row().getByText("Queued")).toBeTruthy();
      await act(async () => {
        bridge.emit("model_install:done", done("inst-other"));
        await flush();
      });
      expect(row().getByText("Queued")).toBeTruthy();
      installedRefs = [`${REPO}:${FILES[0]!.path}`];
      await act(async () => {
        bridge.emit("model_install:done", done("inst-7"));
        await flush();
      });
      expect(row().getByText("Installed")).toBeTruthy();
    });

    it("reads Installed from the model folders: on opening, after a finished install, and after a deletion", async () => {
      const q4Ref = `${REPO}:${FILES[0]!.path}`;
      const tinyRef = `${REPO}:tiny.gguf`;
      installedRefs = [q4Ref];
      const bridge = core();
      await show();
      await openRepo(bridge);
      const q4 = () => within(screen.getByRole("row", { name: FILES[0]!.path }));
      const tiny = () => within(screen.getByRole("row", { name: "tiny.gguf" }));
      // Installed before this visit: the folders say so.
      expect(q4().getByText("Installed")).toBeTruthy();
      expect(tiny().getByRole("button", { name: "Install tiny.gguf" })).toBeTruthy();

      // The file deleted by hand: the next model list (the core's watcher) takes the badge away.
      installedRefs = [];
      await act(async () => {
        bridge.emit("model_list_changed", []);
        await flush();
      });
      expect(q4().getByRole("button", { name: `Install ${FILES[0]!.path}` })).toBeTruthy();

      // An install that finishes reads Installed while the folders hold it, and not after it is deleted.
      await click("Install tiny.gguf", tiny());
      await act(async () => {
        bridge.emit("model_install:queued", { id: "install-1", model_ref: tinyRef });
        await flush();
      });
      expect(tiny().getByText("Queued")).toBeTruthy();
      installedRefs = [tinyRef];
      await act(async () => {
        bridge.emit("model_install:done", "install-1");
        await flush();
      });
      expect(tiny().getByText("Installed")).toBeTruthy();
      installedRefs = [];
      await act(async () => {
        bridge.emit("model_list_changed", []);
        await flush();
      });
      expect(tiny().getByRole("button", { name: "Install tiny.gguf" })).toBeTruthy();

      // Opening the repository again reads the folders again.
      installedRefs = [tinyRef];
      const before = callsOf(bridge, "list_models").length;
      await click("Back to the list");
      await click(`Open ${REPO}`);
      expect(callsOf(bridge, "list_models").length).toBeGreaterThan(before);
      expect(tiny().getByText("Installed")).toBeTruthy();
    });

    it("drops a list that a later one overtook", async () => {
      const ref = `${REPO}:tiny.gguf`;
      const first = deferred<unknown>();
      const answers: (() => unknown)[] = [() => [], () => first.promise, () => [{ id: hubModelId(ref) }]];
      const bridge = core().answer("list_models", () => (answers.shift() ?? (() => []))());
      await show(); // the page's own read
      await openRepo(bridge); // the repository's read, held back
      await act(async () => {
        bridge.emit("model_list_changed", []); // a later read that finds the file
        await flush();
      });
      const tiny = within(screen.getByRole("row", { name: "tiny.gguf" }));
      expect(tiny.getByText("Installed")).toBeTruthy();
      await act(async () => {
        first.resolve([]);
        await flush();
      });
      expect(tiny.getByText("Installed")).toBeTruthy();
    });

    // The same words as the Downloads page's row and the Images page's line for the same failure.
    it.each<[string, string, Record<string, unknown>, string | undefined]>([
      ["a failure says why and offers Install again", "network", {}, "The download failed."],
      ["a cancel offers Install again quietly", "cancelled", {}, undefined],
      [
        "a checksum failure says so",
        "pull_failed",
        { failure_class: "checksum" },
        // The button beside it is Install, not the Downloads page's Retry.
        "The downloaded file didn't match its checksum. Install downloads it again.",
      ],
      ["a missing file says so", "pull_failed", { failure_class: "not_available", cause: "not_found" }, "The file wasn't found on the server."],
      ["a classed write failure gives its hint", "io", { hint: "Permission denied — try a different download folder (Settings > Models)." },
        "The file couldn't be written. Permission denied — try a different download folder (Settings > Models)."],
    ])("after a queued install ends: %s", async (_, reason, extra, sentence) => {
      const bridge = core();
      await show();
      await openRepo(bridge);
      const tiny = () => within(screen.getByRole("row", { name: "tiny.gguf" }));
      await click("Install tiny.gguf", tiny());
      expect(tiny().getByText("Queued")).toBeTruthy();
      await act(async () => {
        bridge.emit("model_install:failed", { id: "install-1", reason, ...extra });
        await flush();
      });
      expect(tiny().getByRole("button", { name: "Install tiny.gguf" })).toBeTruthy();
      expect(failureOf("tiny.gguf")?.textContent).toBe(sentence);
    });

    it("shows a failed install's sentence, scrolled into view, and lets the user try again", async () => {
      const shown: Element[] = [];
      const scrollIntoView = vi.fn(function (this: Element) {
        shown.push(this);
      });
      Object.defineProperty(Element.prototype, "scrollIntoView", { value: scrollIntoView, configurable: true });
      const bridge = core().answer("install_model", () => Promise.reject({ kind: "io_error" }));
      await show();
      await openRepo(bridge);
      const row = within(screen.getByRole("row", { name: "tiny.gguf" }));
      try {
        await click("Install tiny.gguf", row);
      } finally {
        delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
      }
      expect(failureOf("tiny.gguf")?.textContent).toContain("Files couldn't be read or written");
      // A sentence under the table's last row would otherwise hang below its scrolled area.
      expect(shown).toContain(failureOf("tiny.gguf"));
      expect(scrollIntoView).toHaveBeenCalledWith({ block: "nearest" });
      expect((row.getByRole("button", { name: "Install tiny.gguf" }) as HTMLButtonElement).disabled).toBe(false);
    });

    // The sentence takes a row of its own: the file below keeps its row, its Installed badge and its fit.
    it("puts a failure's sentence in its own row between its file and the next", async () => {
      installedRefs = [`${REPO}:tiny.gguf`];
      const bridge = core().answer("install_model", () => Promise.reject({ kind: "io_error" }));
      await show();
      await openRepo(bridge);
      const q4 = FILES[0]!.path;
      await click(`Install ${q4}`, within(screen.getByRole("row", { name: q4 })));
      const rows = within(screen.getByRole("table", { name: "Files" })).getAllByRole("row").slice(1);
      expect(rows.map((r) => r.getAttribute("aria-label"))).toEqual([q4, null, "tiny.gguf"]);
      expect(within(rows[1]!).getByRole("alert").textContent).toContain("Files couldn't be read or written");
      expect(within(rows[0]!).getByRole("button", { name: `Install ${q4}` })).toBeTruthy();
      expect(within(rows[2]!).getByText("Installed")).toBeTruthy();
      expect(within(rows[2]!).getByLabelText("Fit of tiny.gguf")).toBeTruthy();
    });

    it("shows the unbuilt sentence in place of the fit when the host is unknown", async () => {
      const bridge = core().answer("system_capabilities", () => Promise.reject({ kind: "not_implemented" }));
      await show();
      await openRepo(bridge);
      const row = within(screen.getByRole("row", { name: "tiny.gguf" }));
      expect(row.getByText("This isn't available in this version.")).toBeTruthy();
      expect(callsOf(bridge, "classify_fit")).toEqual([]);
    });

    it("says when there are no GGUF files, and shows a failure with Retry", async () => {
      const bridge = core().answer("hf_files", () => []);
      await show();
      await openRepo(bridge);
      expect(screen.getByText("No GGUF files here")).toBeTruthy();
      await click("Back to the list");
      bridge.answer("hf_files", () => Promise.reject({ kind: "backend_unreachable" }));
      await click(`Open ${REPO}`);
      const files = within(screen.getByRole("region", { name: "GGUF files" }));
      expect(files.getByRole("alert").textContent).toContain("Couldn't reach the model hub");
      bridge.answer("hf_files", () => structuredClone(FILES));
      await click("Retry the files", files);
      expect(screen.getByRole("row", { name: "tiny.gguf" })).toBeTruthy();
    });

    it("says a gated repository's files need approval on the hub, once and without Retry", async () => {
      const gated = { kind: "backend_unreachable", cause: "needs_approval" };
      const bridge = core()
        .answer("hf_files", () => Promise.reject(gated))
        .answer("hf_readme", () => Promise.reject(gated));
      await show();
      await openRepo(bridge);
      const files = within(screen.getByRole("region", { name: "GGUF files" }));
      expect(files.getByRole("alert").textContent).toBe(
        "This repository's files need approval on the Hugging Face hub, which this program can't ask for, so they can't be installed from here.",
      );
      expect(files.queryByRole("button", { name: "Retry the files" })).toBeNull();
      expect(screen.queryByRole("region", { name: "README" })).toBeNull();
      expect(screen.getAllByRole("alert")).toHaveLength(1);
      // The hub's own page stays one click away.
      await click("Open on the hub");
      expect(callsOf(bridge, "open_external")).toEqual([{ url: `https://huggingface.co/${REPO}` }]);
    });

    it.each<[string, Record<string, unknown>, string, boolean]>([
      ["a rate limit with its wait", { cause: "rate_limited", retry_after_secs: 30 }, "The model hub is limiting requests; try again in 30 seconds.", true],
      ["a failing hub", { cause: "server_error" }, "The model hub had a problem on its side; try again later.", true],
      ["no connection", { cause: "offline" }, "Couldn't reach the model hub", true],
      ["a missing repository", { cause: "not_found" }, "The model hub has no such repository.", false],
      ["an unreadable list", { cause: "unreadable" }, "The model hub's answer to the list of files couldn't be read; try again later.", true],
    ])("names the cause of a failed file list: %s", async (_, cause, sentence, retry) => {
      const bridge = core().answer("hf_files", () => Promise.reject({ kind: "backend_unreachable", ...cause }));
      await show();
      await openRepo(bridge);
      const files = within(screen.getByRole("region", { name: "GGUF files" }));
      expect(files.getByRole("alert").textContent).toContain(sentence);
      expect(files.queryByRole("button", { name: "Retry the files" }) !== null).toBe(retry);
      // The README did not fail: it is shown.
      expect(screen.getByRole("region", { name: "README" })).toBeTruthy();
    });

    it("opens the repository on the hub", async () => {
      const bridge = core();
      await show();
      await openRepo(bridge);
      await click("Open on the hub");
      expect(callsOf(bridge, "open_external")).toEqual([{ url: `https://huggingface.co/${REPO}` }]);
    });

    it("asks for each owner's picture once and shows only data: pictures", async () => {
      const bridge = core();
      await show();
      await openRepo(bridge);
      const img = screen.getByRole("img", { name: "Picture of bartowski" });
      expect(img.tagName).toBe("IMG");
      expect(img.getAttribute("src")).toBe("data:image/png;base64,UE5HIQ==");
      await click("Back to the list");
      await click(`Open ${REPO}`);
      expect(callsOf(bridge, "hf_org_avatar")).toEqual([{ slug: "bartowski" }]);

      bridge.answer("hf_org_avatar", () => ({ data_uri: "https://evil.example/a.png" }));
      await click("Back to the list");
      await click("Open TheBloke/Llama-2-7B-GGUF");
      const placeholder = screen.getByRole("img", { name: "Picture of TheBloke" });
      expect(placeholder.tagName).toBe("SPAN");
      expect(placeholder.textContent).toBe("T");
      expect(document.querySelector('img[src^="https:"]')).toBeNull();
    });

    it("shows a failed picture as the lettered placeholder", async () => {
      const bridge = core().answer("hf_org_avatar", () => Promise.reject({ kind: "backend_unreachable" }));
      await show();
      await openRepo(bridge);
      expect(screen.getByRole("img", { name: "Picture of bartowski" }).textContent).toBe("B");
    });
  });

  describe("A download the queue holds", () => {
    const ref = `${REPO}:${FILES[0]!.path}`;
    const id = installIdOf(ref);
    const row = () => within(screen.getByRole("row", { name: FILES[0]!.path }));

    /** The page as the window shows it: the Downloads rows followed from the start, the queue as `queue` lists it. */
    async function showWith(bridge: FakeBridge, queue: () => QueueEntry[]) {
      bridge.answer("list_install_queue", queue).answer("resume_install", () => null);
      await act(async () => {
        await startDownloads();
      });
      await show();
      await openRepo(bridge);
    }

    it("names the queue's row of a reference as the core does", () => {
      expect(installIdOf(" o/r:é x.gguf ")).toBe("o-r---x.gguf");
      expect(installIdOf(`${REPO}:sub/${FILES[0]!.path}`)).toBe(`bartowski-Qwen2.5-7B-Instruct-GGUF-sub-${FILES[0]!.path}`);
      expect(installIdOf(`o/r:${"a".repeat(300)}.gguf`)).toHaveLength(200);
    });

    it("shows a paused download (restored, known only from the queue) as paused with Resume in place of Install", async () => {
      const bridge = core();
      let paused = true;
      await showWith(bridge, () => [
        paused
          ? { id, state: "paused", downloaded: 980000, total: 0, model_ref: ref }
          : { id, state: "queued", downloaded: 0, total: 0 },
      ]);
      expect(row().getByText("Paused")).toBeTruthy();
      expect(row().queryByRole("button", { name: `Install ${FILES[0]!.path}` })).toBeNull();
      paused = false;
      await click(`Resume ${FILES[0]!.path}`, row());
      expect(callsOf(bridge, "resume_install")).toEqual([{ installId: id }]);
      expect(callsOf(bridge, "install_model")).toEqual([]);
      expect(row().getByText("Queued")).toBeTruthy();
      await act(async () => {
        bridge.emit("model_install:progress", { id, downloaded: 990000, total: 4683074240 });
        await flush();
      });
      expect(row().getByText("Downloading")).toBeTruthy();
    });

    it("reads a download paused on the Downloads page as paused, not as the Queued of its install", async () => {
      const bridge = core().answer("install_model", () => id);
      let state: QueueEntry["state"] = "downloading";
      await showWith(bridge, () => [{ id, state, downloaded: state === "paused" ? 5000 : 0, total: 0 }]);
      expect(row().getByText("Downloading")).toBeTruthy();
      state = "paused";
      await act(async () => {
        bridge.emit("model_install:paused", { id, downloaded: 5000, total: 4683074240 });
        await flush();
      });
      expect(row().getByText("Paused")).toBeTruthy();
      expect(row().getByRole("button", { name: `Resume ${FILES[0]!.path}` })).toBeTruthy();
    });

    it("says why Resume fetched nothing while the hub is turned off", async () => {
      const bridge = core();
      await showWith(bridge, () => [{ id, state: "paused", downloaded: 980000, total: 0, model_ref: ref, switched_off: "hub" }]);
      expect(row().getByRole("alert").textContent).toBe("Downloads from the Hugging Face hub are turned off in Settings.");
      expect(row().getByRole("button", { name: `Resume ${FILES[0]!.path}` })).toBeTruthy();
    });

    it("says so when the core answers that the model is already downloading", async () => {
      const bridge = core().answer("install_model", () => Promise.reject({ kind: "install_in_progress" }));
      await showWith(bridge, () => []);
      await click(`Install ${FILES[1]!.path}`, within(screen.getByRole("row", { name: FILES[1]!.path })));
      expect(failureOf(FILES[1]!.path)?.textContent).toBe(
        "This model is already downloading or waiting its turn; see Downloads.",
      );
    });
  });

  describe("README", () => {
    async function showReadme(text: string | null) {
      const bridge = core().answer("hf_readme", () => text);
      await show();
      await openRepo(bridge);
      return { bridge, readme: screen.getByRole("region", { name: "README" }) };
    }

    it("renders Markdown and keeps raw HTML inert", async () => {
      const { readme } = await showReadme(
        "# Title\n\n<img src=x onerror=alert(1)>\n\n<script>alert(2)</script>\n\nText with <b>bold</b> and **strong**.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
      );
      expect(readme.querySelector("h1")?.textContent).toBe("Title");
      expect(readme.querySelector("strong")?.textContent).toBe("strong");
      expect(readme.querySelector("table")).toBeTruthy();
      expect(readme.querySelector("script")).toBeNull();
      expect(readme.querySelector("img")).toBeNull();
      expect(readme.querySelector("b")).toBeNull();
      expect(readme.querySelector("[onerror]")).toBeNull();
      // Dropped, not shown as text either.
      expect(readme.textContent).not.toContain("alert(");
      expect(readme.textContent).toContain("Text with bold and strong.");
    });

    it("opens https links outside, keeps other links as text and turns pictures into links", async () => {
      const { bridge, readme } = await showReadme(
        "[site](https://example.org/a) [js](javascript:alert(1)) [plain](http://example.org/b) [rel](docs/x.md)\n\n![logo](https://example.org/logo.png) ![local](assets/x.png)",
      );
      const links = [...readme.querySelectorAll("a")];
      expect(links.map((a) => a.textContent)).toEqual(["site", "Image: logo"]);
      for (const text of ["js", "plain", "rel", "Image: local"]) {
        const el = within(readme).getByText(text);
        expect(el.closest("a")).toBeNull();
      }
      expect(readme.querySelector("img")).toBeNull();
      await act(async () => {
        fireEvent.click(within(readme).getByText("site"));
        await flush();
      });
      await act(async () => {
        fireEvent.click(within(readme).getByText("Image: logo"));
        await flush();
      });
      expect(callsOf(bridge, "open_external")).toEqual([{ url: "https://example.org/a" }, { url: "https://example.org/logo.png" }]);
    });

    it("leaves out the card's metadata block", async () => {
      const { readme } = await showReadme("---\r\nlicense: apache-2.0\r\nbase_model: Qwen/Qwen2.5-7B\r\n---\r\n# Qwen\r\n");
      expect(readme.querySelector("h1")?.textContent).toBe("Qwen");
      expect(readme.textContent).not.toContain("license");
      expect(readme.querySelector("hr")).toBeNull();
    });

    it("says there is no README", async () => {
      const { readme } = await showReadme(null);
      expect(within(readme).getByText("No README")).toBeTruthy();
    });

    it("shows a failure with Retry", async () => {
      const bridge = core().answer("hf_readme", () => Promise.reject({ kind: "backend_unreachable" }));
      await show();
      await openRepo(bridge);
      const readme = within(screen.getByRole("region", { name: "README" }));
      expect(readme.getByRole("alert").textContent).toContain("Couldn't reach the model hub");
      bridge.answer("hf_readme", () => "back");
      await click("Retry the README", readme);
      expect(readme.getByText("back")).toBeTruthy();
    });
  });
});
