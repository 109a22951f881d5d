import { describe, expect, it } from "vitest";
import { hubModelId, isInstalledRef } from "./discover";

describe("the model id of a hub file", () => {
  it.each<[string, string]>([
    ["Org/Model-GGUF:model.Q4_K_M.gguf", "Org-Model-GGUF-model.Q4_K_M.gguf"],
    ["org/repo:sub dir/file+1.gguf", "org-repo-sub-dir-file-1.gguf"],
    // One "-" per character, however many bytes it takes.
    ["o/r:grün.gguf", "o-r-gr-n.gguf"],
    ["o/r:🦙.gguf", "o-r--.gguf"],
    ["", ""],
  ])("%s is %s", (ref, id) => {
    expect(hubModelId(ref)).toBe(id);
  });

  it("keeps 200 characters", () => {
    expect(hubModelId(`o/r:${"a".repeat(300)}.gguf`)).toBe(`o-r-${"a".repeat(196)}`);
    expect(hubModelId("é".repeat(250))).toBe("-".repeat(200));
  });

  it("finds a file among the installed ids by that id only", () => {
    const ids = new Set(["Org-Model-GGUF-model.Q4_K_M.gguf", "model.Q4_K_M"]);
    expect(isInstalledRef("Org/Model-GGUF:model.Q4_K_M.gguf", ids)).toBe(true);
    // Another repository's file of the same name is not this one.
    expect(isInstalledRef("Other/Model-GGUF:model.Q4_K_M.gguf", ids)).toBe(false);
  });
});
