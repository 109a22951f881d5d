import { describe, expect, it } from "vitest";

import { formatBytes } from "./status";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [3, "3 B"],
    [77, "77 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1234, "1 KB"],
    [60 * 1024, "60 KB"],
    [1024 ** 2 - 1, "1 MB"], // not "1024 KB"
    [1024 ** 2, "1 MB"],
    [5 * 1024 ** 2, "5 MB"],
    [1024 ** 3 - 1, "1.0 GB"], // not "1024 MB"
    [4683074240, "4.4 GB"],
    [-1, "—"],
    [Number.NaN, "—"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});
