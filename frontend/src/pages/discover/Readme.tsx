import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";

// "---" alone on the first line, then the block, then "---" alone on a line: the card's YAML metadata.
const FRONT_MATTER = /^\uFEFF?---[ \t]*\r?\n(?:[^\n]*\r?\n)*?---[ \t]*(?:\r?\n|$)/;

/** The README without a leading YAML front-matter block; any other text unchanged. */
export function withoutFrontMatter(text: string): string {
  const match = FRONT_MATTER.exec(text);
  return match ? text.slice(match[0].length) : text;
}

function isHttps(url: unknown): url is string {
  return typeof url === "string" && /^https:\/\//i.test(url);
}

/**
 * A repository README: Markdown as React elements. Raw HTML in it is dropped, pictures become links (the page
 * fetches nothing from the internet), https links open in the browser and every other link stays text.
 */
export function Readme({ text, onOpen }: { text: string; onOpen: (url: string) => void }) {
  const components: Components = {
    a: ({ href, children }) =>
      isHttps(href) ? (
        <a
          href={href}
          onClick={(e) => {
            e.preventDefault();
            onOpen(href);
          }}
        >
          {children}
        </a>
      ) : (
        <span className="readme__dead-link">{children}</span>
      ),
    img: ({ src, alt }) => {
      const label = `Image: ${alt || (typeof src === "string" ? src : "") || "picture"}`;
      return isHttps(src) ? (
        <a
          href={src}
          onClick={(e) => {
            e.preventDefault();
            onOpen(src);
          }}
        >
          {label}
        </a>
      ) : (
        <span className="readme__dead-link">{label}</span>
      );
    },
  };
  return (
    <div className="readme">
      <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml components={components}>
        {withoutFrontMatter(text)}
      </ReactMarkdown>
    </div>
  );
}
