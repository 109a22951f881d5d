import { describe, expect, it } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { admittedImageUrl, catalog, catalogInstallId, htmlToText, images, parseAssetRef } from "./images";

describe("catalog pictures", () => {
  it.each<[string, string | null | undefined, string | undefined]>([
    ["the catalog's image host", "https://image.civitai.com/x/y.jpeg", "https://image.civitai.com/x/y.jpeg"],
    ["a catalog subdomain", "https://cdn.civitai.com/a.png", "https://cdn.civitai.com/a.png"],
    ["a data URL", "data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["plain http", "http://image.civitai.com/a.png", undefined],
    ["a foreign host", "https://evil.example/a.png", undefined],
    ["a host that only ends like the catalog", "https://notcivitai.com/a.png", undefined],
    ["the catalog's bare domain, which the page's policy does not admit", "https://civitai.com/a.png", undefined],
    ["the catalog's name inside another host", "https://image.civitai.com.evil.example/a.png", undefined],
    ["credentials in the address", "https://user@image.civitai.com/a.png", undefined],
    ["another port", "https://image.civitai.com:8443/a.png", undefined],
    ["a data URL of another type", "data:text/html,<script>", undefined],
    ["javascript", "javascript:alert(1)", undefined],
    ["nothing", null, undefined],
    ["an empty text", "", undefined],
  ])("%s", (_, url, shown) => {
    expect(admittedImageUrl(url)).toBe(shown);
  });
});

describe("catalog descriptions", () => {
  it("reads HTML as text: markup is never kept, entities are decoded, blocks become lines", () => {
    expect(htmlToText('<p>Hi <b>there</b> &amp; welcome</p><img src=x onerror="alert(1)"><p>Line two<br>three</p>')).toBe(
      "Hi there & welcome\nLine two\nthree",
    );
  });

  it("runs nothing and loads nothing while parsing", () => {
    const before = document.querySelectorAll("img").length;
    const hit = { ran: false };
    (window as unknown as { __ran: typeof hit }).__ran = hit;
    htmlToText('<img src=x onerror="window.__ran.ran = true"><script>window.__ran.ran = true</script>');
    expect(hit.ran).toBe(false);
    expect(document.querySelectorAll("img").length).toBe(before);
  });

  it("leaves out the text of scripts and styles", () => {
    expect(htmlToText("<p>Shown</p><script>alert(2)</script><style>p{}</style>")).toBe("Shown");
  });

  it("gives an empty text for nothing", () => {
    expect(htmlToText(null)).toBe("");
    expect(htmlToText("")).toBe("");
  });
});

describe("asset references", () => {
  it.each<[string, { versionId: number; fileId: number } | undefined]>([
    ["civitai://128713/93211", { versionId: 128713, fileId: 93211 }],
    ["civitai://1/2", { versionId: 1, fileId: 2 }],
    ["civitai://128713", undefined],
    ["civitai://a/b", undefined],
    ["https://civitai.com/128713/93211", undefined],
    ["civitai://1/2/3", undefined],
  ])("%s", (ref, parsed) => {
    expect(parseAssetRef(ref)).toEqual(parsed);
  });

  it("names a catalog install as its events do", () => {
    expect(catalogInstallId(10, 20)).toBe("civitai-10-20");
  });
});

describe("the image commands", () => {
  it("lists nothing, without an error, while the core has no image listing", async () => {
    new FakeBridge()
      .answer("list_image_models", () => Promise.reject({ kind: "not_implemented" }))
      .answer("list_image_loras", () => Promise.reject({ kind: "not_implemented" }))
      .install();
    await expect(images.models()).resolves.toEqual([]);
    await expect(images.loras()).resolves.toEqual([]);
  });

  it("passes every other failure on", async () => {
    new FakeBridge().answer("list_image_models", () => Promise.reject({ kind: "io_error" })).install();
    await expect(images.models()).rejects.toEqual({ kind: "io_error" });
  });

  it("sends the argument keys the core reads", async () => {
    const bridge = new FakeBridge()
      .answer("set_active_image_model", null)
      .answer("set_active_loras", [])
      .answer("unload_active_model", null)
      .answer("civitai_search", [])
      .answer("install_civitai_lora", "civitai-1-2")
      .answer("install_civitai_model", "civitai-1-3")
      .answer("set_image_model_defaults", null)
      .install();
    await images.setActive(null);
    await images.setActiveLoras([{ id: "a", weight: 0.5 }]);
    await images.unload();
    await catalog.search("cat", "lora", ["SDXL 1.0"], "likes");
    await catalog.install("lora", 1, 2);
    await catalog.install("model", 1, 3);
    await images.setDefaults("m", null);
    expect(bridge.calls).toEqual([
      { cmd: "set_active_image_model", args: { modelId: null } },
      { cmd: "set_active_loras", args: { loras: [{ id: "a", weight: 0.5 }] } },
      { cmd: "unload_active_model", args: { kind: "image" } },
      { cmd: "civitai_search", args: { query: "cat", types: ["lora"], baseModels: ["SDXL 1.0"], sort: "likes" } },
      { cmd: "install_civitai_lora", args: { versionId: 1, fileId: 2 } },
      { cmd: "install_civitai_model", args: { versionId: 1, fileId: 3 } },
      { cmd: "set_image_model_defaults", args: { modelId: "m", defaults: null } },
    ]);
  });
});
