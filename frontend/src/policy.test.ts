import { describe, expect, it } from "vitest";
import indexHtml from "../index.html?raw";

// The page runs under a content-security policy without 'unsafe-eval' or
// inline scripts, and shows outside text; these constructs would either be
// refused by the policy or turn that text into markup.
const sources = import.meta.glob<string>(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}", "!./test/**"], {
  query: "?raw",
  import: "default",
  eager: true,
});

const BANNED: [string, RegExp][] = [
  ["dangerouslySetInnerHTML", /dangerouslySetInnerHTML/],
  ["innerHTML/outerHTML assignment", /\.(inner|outer)HTML\s*=/],
  ["insertAdjacentHTML", /insertAdjacentHTML/],
  ["document.write", /document\.write/],
  ["eval", /\beval\s*\(/],
  ["new Function", /new\s+Function\s*\(/],
  ["string timer", /set(Timeout|Interval)\s*\(\s*["'`]/],
];

describe("page code stays inside the content policy", () => {
  it("finds the sources it checks", () => {
    expect(Object.keys(sources)).toEqual(expect.arrayContaining(["./ipc.ts", "./App.tsx", "./main.tsx"]));
  });

  it.each(BANNED)("uses no %s", (_, pattern) => {
    const offenders = Object.entries(sources)
      .filter(([, text]) => pattern.test(text))
      .map(([file]) => file);
    expect(offenders).toEqual([]);
  });

  it("has no inline script or style in the entry page", () => {
    const scripts = [...indexHtml.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [, attrs, body] of scripts) {
      expect(attrs).toMatch(/\bsrc=/);
      expect(body!.trim()).toBe("");
    }
    expect(indexHtml).not.toMatch(/<style\b/i);
    expect(indexHtml).not.toMatch(/\sstyle=/i);
    expect(indexHtml).not.toMatch(/\son[a-z]+=/i);
    expect(indexHtml).not.toMatch(/(src|href)=["']?(https?:)?\/\//i);
  });
});
