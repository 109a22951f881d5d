import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Page } from "../components/Page";
import {
  commandError,
  copyText,
  diagnostics,
  formatBytes,
  onEvent,
  status,
  unlessUnbuilt,
  type DiskSpace,
  type EngineStatus,
  type PreflightFlags,
  type ServerCheck,
} from "../core";
import { Meter } from "./home/cards";
import { useBootDone } from "./home/live";
import "./home.css";

/** One block's answer: loading, the value, left out (not in this version), or the failure's sentence. */
type Block<T> = { state: "loading" } | { state: "ok"; value: T } | { state: "unbuilt" } | { state: "failed"; message: string };

function useBlock<T>(load: () => Promise<T>): [Block<T>, () => void] {
  const [block, setBlock] = useState<Block<T>>({ state: "loading" });
  const latest = useRef(0);
  const loadRef = useRef(load);
  loadRef.current = load;
  const reload = useCallback(() => {
    const id = ++latest.current;
    unlessUnbuilt(loadRef.current()).then(
      (value) => id === latest.current && setBlock(value === undefined ? { state: "unbuilt" } : { state: "ok", value }),
      (e: unknown) => id === latest.current && setBlock({ state: "failed", message: commandError(e) }),
    );
  }, []);
  useEffect(() => {
    reload();
    return () => {
      latest.current++;
    };
  }, [reload]);
  return [block, reload];
}

function Section({
  title,
  block,
  actions,
  children,
}: {
  title: string;
  block: Block<unknown>;
  actions?: ReactNode;
  children?: ReactNode;
}) {
  if (block.state === "unbuilt") return null;
  const id = `diag-${title.toLowerCase().replace(/\s+/g, "-")}`;
  return (
    <section className="card home-card" aria-labelledby={id} aria-busy={block.state === "loading" || undefined}>
      <div className="diag-head">
        <h2 id={id} className="card__title">
          {title}
        </h2>
        {block.state === "ok" && actions}
      </div>
      {block.state === "loading" && <div className="home-card__skeleton" data-testid="skeleton" />}
      {block.state === "failed" && <p role="alert">{block.message}</p>}
      {block.state === "ok" && children}
    </section>
  );
}

const yesNo = (v: boolean) => (v ? "Yes" : "No");

const STAGE_WORDS: Record<string, string> = {
  probing: "Checking",
  installing: "Installing",
  starting: "Starting",
  warming: "Loading a model",
  ready: "Ready",
  failed: "Failed",
  unloaded: "Unloaded",
};

function EngineChecks() {
  const [engine, reloadEngine] = useBlock<EngineStatus>(status.engine);
  const [check, reloadCheck] = useBlock<ServerCheck>(diagnostics.engineCheck);
  useEffect(() => {
    const again = () => {
      reloadEngine();
      reloadCheck();
    };
    const stops = [onEvent("engine_status:changed", again), onEvent("engine_install:done", again)];
    return () => stops.forEach((s) => s());
  }, [reloadEngine, reloadCheck]);
  const block: Block<unknown> =
    engine.state === "ok" || check.state === "ok" ? { state: "ok", value: null } : engine.state === "failed" ? engine : check;
  return (
    <Section title="Engine checks" block={block}>
      <dl className="home-card__facts">
        <dt>Engine</dt>
        <dd aria-label="Engine stage">{engine.state === "ok" ? (STAGE_WORDS[engine.value.stage] ?? engine.value.stage) : "—"}</dd>
        <dt>Engine installed</dt>
        <dd aria-label="Engine installed">{check.state === "ok" ? yesNo(check.value.installed) : "—"}</dd>
        <dt>Engine answering</dt>
        <dd aria-label="Engine answering">{check.state === "ok" ? yesNo(check.value.running) : "—"}</dd>
      </dl>
    </Section>
  );
}

function DiskBlock() {
  const [disk] = useBlock<DiskSpace>(diagnostics.disk);
  const d = disk.state === "ok" ? disk.value : undefined;
  return (
    <Section title="Disk space" block={disk}>
      {d &&
        (d.total_bytes > 0 ? (
          <>
            <p className="home-card__line" aria-label="Free disk space">
              {formatBytes(d.free_bytes)} free of {formatBytes(d.total_bytes)}
            </p>
            <Meter label="Disk space used" percent={((d.total_bytes - d.free_bytes) / d.total_bytes) * 100} />
          </>
        ) : (
          <p className="muted">The disk of the data folder couldn't be measured.</p>
        ))}
    </Section>
  );
}

function PreflightBlock() {
  const [flags] = useBlock<PreflightFlags>(diagnostics.preflight);
  const f = flags.state === "ok" ? flags.value : undefined;
  return (
    <Section title="Start-up checks" block={flags}>
      {f && (
        <dl className="home-card__facts">
          <dt>Web view</dt>
          <dd aria-label="Web view check">{f.webview2 ? "Passed" : "Not checked"}</dd>
          <dt>Runtime libraries</dt>
          <dd aria-label="Runtime libraries check">{f.vcredist ? "Passed" : "Not checked"}</dd>
        </dl>
      )}
    </Section>
  );
}

function ShortReport() {
  const [text] = useBlock<string>(diagnostics.short);
  return (
    <Section title="Short report" block={text}>
      {text.state === "ok" && <pre className="diag-pre">{text.value}</pre>}
    </Section>
  );
}

function FullDump() {
  const [dump] = useBlock<string>(() => diagnostics.full("dark"));
  const [copied, setCopied] = useState<"idle" | "copied" | "failed">("idle");
  const copy = async () => {
    if (dump.state !== "ok") return;
    setCopied((await copyText(dump.value)) ? "copied" : "failed");
  };
  return (
    <Section
      title="Full diagnostics"
      block={dump}
      actions={
        <div className="diag-actions">
          <span role="status">
            {copied === "copied" ? "Copied" : copied === "failed" ? "Couldn't copy; select the text and copy it." : ""}
          </span>
          <button className="button" type="button" onClick={copy}>
            Copy diagnostics
          </button>
        </div>
      }
    >
      {dump.state === "ok" && (
        <>
          <p className="muted">No chat content, prompts or file names. Paste it into a support request.</p>
          <pre className="diag-pre" aria-label="Diagnostics text" tabIndex={0}>
            {dump.value}
          </pre>
        </>
      )}
    </Section>
  );
}

function Folders() {
  const [problem, setProblem] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const open = async (call: () => Promise<unknown>) => {
    setBusy(true);
    setProblem(undefined);
    try {
      await call();
    } catch (e) {
      setProblem(
        typeof e === "object" && e !== null && (e as { kind?: string }).kind === "io_error"
          ? "No program could open the folder"
          : commandError(e),
      );
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="card home-card" aria-labelledby="diag-folders">
      <h2 id="diag-folders" className="card__title">
        Folders
      </h2>
      <div className="diag-actions">
        <button className="button" type="button" disabled={busy} onClick={() => open(diagnostics.openLogs)}>
          Open logs folder
        </button>
        <button className="button" type="button" disabled={busy} onClick={() => open(diagnostics.openData)}>
          Open data folder
        </button>
      </div>
      {problem && <p role="alert">{problem}</p>}
    </section>
  );
}

export function DiagnosticsPage() {
  const ready = useBootDone();
  return (
    <Page title="Diagnostics" lead="What to look at when something isn't right.">
      {ready ? (
        <>
          <div className="diag-grid">
            <EngineChecks />
            <DiskBlock />
            <PreflightBlock />
            <ShortReport />
            <Folders />
          </div>
          <FullDump />
        </>
      ) : (
        <div className="home-card__skeleton" data-testid="skeleton" aria-busy="true" />
      )}
    </Page>
  );
}
