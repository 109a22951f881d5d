import { describe, expect, it } from "vitest";

import { shownName } from "./shownName";

describe("shownName", () => {
  it.each([
    ["plain name", "Qwen2.5 7B Instruct", "Qwen2.5 7B Instruct"],
    ["a right-to-left override", "rtl-\u202egnp.exe", "rtl-\ufffdgnp.exe"],
    ["an override closed by a pop", "\u202eevil\u202c name", "\ufffdevil\ufffd name"],
    ["every embedding and override", "\u202a\u202b\u202c\u202d\u202e", "\ufffd".repeat(5)],
    ["every isolate", "a\u2066b\u2067c\u2068d\u2069", "a\ufffdb\ufffdc\ufffdd\ufffd"],
    ["control characters", "line\nbreak\u0007\u0085", "line\ufffdbreak\ufffd\ufffd"],
    ["Arabic and Hebrew as they are", "نموذج עברית", "نموذج עברית"],
    ["the marks that only hint a direction", "a\u200eb\u200fc", "a\u200eb\u200fc"],
  ])("%s", (_, name, shown) => {
    expect(shownName(name)).toBe(shown);
  });

  it("passes a missing name through", () => {
    expect(shownName(undefined)).toBeUndefined();
    expect(shownName(null)).toBeNull();
  });
});
