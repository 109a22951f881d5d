import { describe, expect, it } from "vitest";
import { withoutFrontMatter } from "./Readme";

describe("a README's leading metadata block", () => {
  it.each<[string, string, string]>([
    ["is dropped", "---\nlicense: apache-2.0\ntags:\n- gguf\n---\n# Model\n", "# Model\n"],
    ["is dropped with Windows line ends", "---\r\nlicense: mit\r\n---\r\n# Model\r\n", "# Model\r\n"],
    ["is dropped when empty", "---\n---\nText", "Text"],
    ["is dropped when it is all there is", "---\nlicense: mit\n---", ""],
    ["is dropped after a byte-order mark", "\uFEFF---\nlicense: mit\n---\nText", "Text"],
    ["is dropped up to its first closing line only", "---\na: 1\n---\nIntro\n\n---\n\nMore", "Intro\n\n---\n\nMore"],
    ["tolerates spaces after its fences", "--- \nlicense: mit\n---  \nText", "Text"],
    ["keeps a README without one", "# Model\n\nText\n", "# Model\n\nText\n"],
    ["keeps rules further down", "# Model\n\n---\nlicense: mit\n---\n", "# Model\n\n---\nlicense: mit\n---\n"],
    ["keeps a block that never closes", "---\nlicense: mit\n# Model\n", "---\nlicense: mit\n# Model\n"],
    ["keeps a longer fence", "----\nlicense: mit\n----\nText", "----\nlicense: mit\n----\nText"],
    ["keeps a block not at the very start", "\n---\nlicense: mit\n---\nText", "\n---\nlicense: mit\n---\nText"],
    ["keeps a closing fence with text after it", "---\na: 1\n--- b\nText", "---\na: 1\n--- b\nText"],
    ["keeps an empty README", "", ""],
  ])("%s", (_, text, shown) => {
    expect(withoutFrontMatter(text)).toBe(shown);
  });
});
