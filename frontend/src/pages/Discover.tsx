import { useCallback, useEffect, useRef, useState } from "react";
import { Page } from "../components/Page";
import { FitChip } from "../components/FitChip";
import {
  causeSentence,
  commandError,
  formatBytes,
  hardware,
  hub,
  HUB_SORTS,
  installEventId,
  isInstalledRef,
  isIpcError,
  latestOnly,
  MAX_QUERY_BYTES,
  models,
  onEvent,
  unlessUnbuilt,
  utf8Bytes,
  worthRetrying,
  HUB_UNREACHABLE,
  type BrowseRequest,
  type CuratedSection,
  type CuratedTier,
  type HfFile,
  type HfModelHit,
  type HubSort,
  type SystemCaps,
} from "../core";
import { classified, downloads, isLive, useDownloadRows, type DownloadRow, type SwitchedOff } from "../core/downloads";
import { shownName } from "../core/shownName";
import { navigate } from "../router";
import { stopSentence, SWITCHED_OFF_SENTENCES } from "./Downloads";
import { Readme } from "./discover/Readme";
import "./discover.css";

const UNBUILT = "This isn't available in this version.";
const SEARCH_DEBOUNCE_MS = 300;

/** The sentence for a failed hub command: why the hub gave nothing for `request`, when it said. */
function hubError(e: unknown, request: BrowseRequest | undefined): string {
  if (request === undefined) return commandError(e);
  const why = causeSentence(e, "hub", request);
  if (why !== undefined) return why;
  if (isIpcError(e) && e.kind === "backend_unreachable") return HUB_UNREACHABLE;
  if (isIpcError(e) && e.kind === "invalid_input") return "Access is turned off in Settings, or that value isn't accepted.";
  return commandError(e, "catalog");
}

type Load<T> =
  | { state: "loading" }
  | { state: "failed"; message: string; error: unknown }
  | { state: "ready"; value: T };

/** The failure's Retry, unless asking again cannot help (a gated or missing repository). */
function retryOf(load: Load<unknown>, retry: () => void): (() => void) | undefined {
  return load.state === "failed" && !worthRetrying(load.error) ? undefined : retry;
}

/** Whether the hub keeps this repository's files for accounts its owner approved. */
function needsApproval(load: Load<unknown>): boolean {
  return load.state === "failed" && isIpcError(load.error) && load.error.cause === "needs_approval";
}

/** Runs `fetch` when its inputs change and again on retry; only the newest answer is kept. */
function useLoad<T>(
  fetch: (() => Promise<T>) | null,
  deps: unknown[],
  request?: BrowseRequest,
): [Load<T>, () => void] {
  const [load, setLoad] = useState<Load<T>>({ state: "loading" });
  const [attempt, setAttempt] = useState(0);
  const latest = useRef(latestOnly());
  useEffect(() => {
    if (!fetch) return;
    setLoad({ state: "loading" });
    latest.current(fetch()).then(
      (value) => setLoad({ state: "ready", value }),
      (e: unknown) => setLoad({ state: "failed", message: hubError(e, request), error: e }),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, attempt]);
  return [load, () => setAttempt((a) => a + 1)];
}

function Loading({ label }: { label: string }) {
  return (
    <div className="discover__loading" role="status" aria-label={label}>
      <span className="spinner" aria-hidden="true" /> {label}
    </div>
  );
}

function Failure({ message, onRetry, what }: { message: string; onRetry?: () => void; what: string }) {
  return (
    <div className="discover__failure" role="alert">
      <span>{message}</span>
      {onRetry && (
        <button className="button" type="button" onClick={onRetry} aria-label={`Retry ${what}`}>
          Retry
        </button>
      )}
    </div>
  );
}

/** How far `value` fills `max`, as a bar with an accessible name. */
function Gauge({ value, max, label }: { value: number; max: number; label: string }) {
  if (!(max > 0) || !(value >= 0)) return null;
  const ratio = value / max;
  return (
    <meter
      className={`gauge${ratio > 1 ? " gauge--over" : ""}`}
      min={0}
      max={max}
      value={Math.min(value, max)}
      high={max * 0.85}
      aria-label={label}
      title={`${formatBytes(value)} of ${formatBytes(max)}`}
    />
  );
}

// ---- installs ----------------------------------------------------------------------------------------------

type InstallState =
  | { state: "running" }
  | { state: "queued"; id?: string }
  | { state: "downloading"; label: "Downloading" | "Installing" }
  | { state: "paused"; id: string; switchedOff?: SwitchedOff }
  | { state: "installed" }
  | { state: "failed"; message: string };

/** The queue's id of a model reference's install: every character but ASCII letters, digits, "-", "." and "_" as "-". */
export function installIdOf(ref: string): string {
  return Array.from(ref.trim(), (c) => (/^[A-Za-z0-9._-]$/.test(c) ? c : "-"))
    .join("")
    .slice(0, 200);
}

/** What the download queue's row of `ref` says, while it is one the user can still act on. */
function queueStateOf(rows: DownloadRow[], ref: string): InstallState | undefined {
  const id = installIdOf(ref);
  const row = rows.find((r) => r.kind === undefined && (r.id === id || r.modelRef === ref) && isLive(r));
  if (!row) return undefined;
  if (row.phase === "paused") return { state: "paused", id: row.id, switchedOff: row.switchedOff };
  if (row.phase === "queued") return { state: "queued", id: row.id };
  return { state: "downloading", label: row.phase === "downloading" ? "Downloading" : "Installing" };
}

/**
 * Install state per model reference, kept for the visit and moved on by the install events, and which files
 * the model folders hold: read again when a repository opens, after an install finishes and whenever the
 * model list changes (a file deleted by hand included), so "Installed" follows the folders.
 */
function useInstalls() {
  const [installs, setInstalls] = useState<Record<string, InstallState>>({});
  // Ids of the installed models; undefined until the first list answers.
  const [installedIds, setInstalledIds] = useState<ReadonlySet<string> | undefined>(undefined);
  const ids = useRef(new Map<string, string>()); // install id -> reference
  const latestList = useRef(latestOnly());
  // The Downloads page's rows: a download paused there (or restored paused) reads as paused here.
  const rows = useDownloadRows();

  const recheck = useCallback(() => {
    latestList.current(models.list()).then(
      (list) => {
        setInstalledIds(new Set((Array.isArray(list) ? list : []).map((m) => m.id)));
        // The folders answer for finished installs from now on.
        setInstalls((all) => {
          const kept = Object.entries(all).filter(([, st]) => st.state !== "installed");
          return kept.length === Object.keys(all).length ? all : Object.fromEntries(kept);
        });
      },
      // An unreadable list leaves the page as it was.
      () => undefined,
    );
  }, []);

  useEffect(() => {
    recheck();
    const offQueued = onEvent("model_install:queued", (p) => {
      const payload = p as { id?: unknown; model_ref?: unknown } | null;
      if (!payload || typeof payload.model_ref !== "string") return;
      const ref = payload.model_ref;
      if (typeof payload.id === "string") ids.current.set(payload.id, ref);
      setInstalls((all) =>
        all[ref]?.state === "installed" ? all : { ...all, [ref]: { state: "queued", id: payload.id as string } },
      );
    });
    const offDone = onEvent("model_install:done", (p) => {
      const id = installEventId(p);
      const ref = id === undefined ? undefined : ids.current.get(id);
      if (ref !== undefined) setInstalls((all) => ({ ...all, [ref]: { state: "installed" } }));
      recheck();
    });
    const offFailed = onEvent("model_install:failed", (p) => {
      const payload = (p && typeof p === "object" ? p : {}) as Record<string, unknown>;
      const ref = typeof payload.id === "string" ? ids.current.get(payload.id) : undefined;
      if (ref === undefined) return;
      const reason = typeof payload.reason === "string" ? payload.reason : "pull_failed";
      const hint = typeof payload.hint === "string" ? payload.hint : undefined;
      // The Downloads page's words for the same failure, naming the button this page shows.
      const message = stopSentence("failed", { reason, ...(hint ? { hint } : {}), ...classified(payload) }, undefined, "Install");
      setInstalls((all) => {
        const { [ref]: _, ...rest } = all;
        // A cancel is the user's own: the file is simply not installed.
        return reason === "cancelled" ? rest : { ...rest, [ref]: { state: "failed", message } };
      });
    });
    const offList = onEvent("model_list_changed", () => recheck());
    return () => {
      offQueued();
      offDone();
      offFailed();
      offList();
    };
  }, [recheck]);

  const install = useCallback((ref: string, sha256?: string | null) => {
    setInstalls((all) => ({ ...all, [ref]: { state: "running" } }));
    hub.install(ref, sha256).then(
      (id) => {
        if (typeof id === "string") ids.current.set(id, ref);
        setInstalls((all) => (all[ref]?.state === "running" ? { ...all, [ref]: { state: "queued", id } } : all));
      },
      (e: unknown) => setInstalls((all) => ({ ...all, [ref]: { state: "failed", message: commandError(e) } })),
    );
  }, []);

  /** Resumes the paused download of `ref`; its row moves on with the install events. */
  const resume = useCallback((ref: string, id: string) => {
    downloads.resume(id).catch((e: unknown) =>
      setInstalls((all) => ({ ...all, [ref]: { state: "failed", message: commandError(e) } })),
    );
  }, []);

  /** What the page shows for `ref`: its download in the queue, its own install, then what the folders hold. */
  const stateOf = useCallback(
    (ref: string): InstallState | undefined => {
      const queued = queueStateOf(rows, ref);
      if (queued) return queued;
      const own = installs[ref];
      if (own?.state === "queued" || own?.state === "running") return own;
      if (installedIds && isInstalledRef(ref, installedIds)) return { state: "installed" };
      return own;
    },
    [rows, installs, installedIds],
  );

  return { stateOf, install, resume, recheck };
}

function InstallButton({
  name,
  state,
  onInstall,
  onResume,
}: {
  name: string;
  state: InstallState | undefined;
  onInstall: () => void;
  onResume: (id: string) => void;
}) {
  if (state?.state === "paused")
    return (
      <span className="discover__install">
        <span className="discover__badge">Paused</span>{" "}
        <button className="button" type="button" onClick={() => onResume(state.id)} aria-label={`Resume ${name}`}>
          Resume
        </button>
        {state.switchedOff && (
          <span className="discover__error" role="alert" ref={showWhole}>
            {SWITCHED_OFF_SENTENCES[state.switchedOff]}
          </span>
        )}
      </span>
    );
  if (state?.state === "downloading") return <span className="discover__badge">{state.label}</span>;
  if (state?.state === "queued") return <span className="discover__badge">Queued</span>;
  if (state?.state === "installed") return <span className="discover__badge discover__badge--done">Installed</span>;
  return (
    <span className="discover__install">
      <button
        className="button"
        type="button"
        disabled={state?.state === "running"}
        onClick={onInstall}
        aria-label={`Install ${name}`}
      >
        Install
      </button>
      {state?.state === "failed" && (
        <span className="discover__error" role="alert" ref={showWhole}>
          {state.message}
        </span>
      )}
    </span>
  );
}

/**
 * A failure's sentence, under its button or in its own row under a file's, may be below the table's scrolled
 * area, unseen: the table (and the page) scroll just enough to show it.
 */
function showWhole(sentence: HTMLElement | null) {
  sentence?.scrollIntoView?.({ block: "nearest" });
}

/** The file table's row for the failure of the file above it; the rows below move down. */
function FailureRow({ message }: { message: string }) {
  return (
    <tr className="discover__failure-row">
      <td colSpan={5}>
        <span className="discover__row-error" role="alert" ref={showWhole}>
          {message}
        </span>
      </td>
    </tr>
  );
}

type Installs = ReturnType<typeof useInstalls>;

// ---- Recommended ---------------------------------------------------------------------------------------------

const TIER_TITLES: Record<CuratedTier, string> = {
  recommended: "Recommended for this computer",
  will_work: "Will work",
  tight: "Tight fit",
  over_budget: "Too large for this computer",
};

function Recommended({ caps, installs }: { caps: Load<SystemCaps | undefined>; installs: Installs }) {
  const ready = caps.state === "ready" ? caps.value : undefined;
  const [sections, retry] = useLoad<CuratedSection[] | undefined>(
    caps.state === "ready" && ready ? () => unlessUnbuilt(hub.curated(ready)) : null,
    [caps],
    "list",
  );
  if (caps.state === "loading") return <Loading label="Loading recommendations" />;
  if (caps.state === "failed") return <Failure message={caps.message} what="recommendations" />;
  if (!ready) return <p className="muted">{UNBUILT}</p>;
  if (sections.state === "loading") return <Loading label="Loading recommendations" />;
  if (sections.state === "failed") return <Failure message={sections.message} onRetry={retry} what="recommendations" />;
  if (!sections.value) return <p className="muted">{UNBUILT}</p>;
  const filled = sections.value.filter((s) => s.models.length > 0);
  if (filled.length === 0) return <p className="muted">Nothing found</p>;
  return (
    <div className="discover__sections">
      {filled.map((section) => (
        <section key={section.tier} className="discover__section" aria-label={TIER_TITLES[section.tier] ?? section.tier}>
          <h2 className="card__title">{TIER_TITLES[section.tier] ?? section.tier}</h2>
          <ul className="discover__curated">
            {section.models.map((m) => {
              const total = m.fit.breakdown?.total_bytes;
              const available = m.fit.breakdown?.available_bytes;
              return (
                <li key={m.spec.id} className="discover__curated-item" aria-label={m.spec.name}>
                  <div className="discover__curated-head">
                    <strong>{m.spec.name}</strong>
                    <span className="muted">{formatBytes(m.spec.size_bytes)}</span>
                  </div>
                  <p>{m.spec.tagline}</p>
                  <p className="muted">{m.fit.rationale}</p>
                  {typeof total === "number" && typeof available === "number" && (
                    <Gauge value={total} max={available} label={`Memory ${m.spec.name} needs against what is available`} />
                  )}
                  <InstallButton
                    name={m.spec.name}
                    state={installs.stateOf(m.spec.id)}
                    onInstall={() => installs.install(m.spec.id)}
                    onResume={(id) => installs.resume(m.spec.id, id)}
                  />
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </div>
  );
}

// ---- listings ------------------------------------------------------------------------------------------------

function formatDate(text: string | null): string {
  if (!text) return "—";
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? "—" : d.toISOString().slice(0, 10);
}

function HitTable({ hits, onOpen, label }: { hits: HfModelHit[]; onOpen: (repo: string) => void; label: string }) {
  if (hits.length === 0) return <p className="muted">Nothing found</p>;
  return (
    <div className="discover__table-wrap">
      <table className="discover__table" aria-label={label}>
        <thead>
          <tr>
            <th scope="col">Repository</th>
            <th scope="col">Downloads (30 days)</th>
            <th scope="col">Likes</th>
            <th scope="col">Updated</th>
            <th scope="col">Tags</th>
          </tr>
        </thead>
        <tbody>
          {hits.map((h) => (
            <tr key={h.id} aria-label={h.id}>
              <td>
                <button className="link-button" type="button" onClick={() => onOpen(h.id)} aria-label={`Open ${h.id}`}>
                  {shownName(h.id)}
                </button>
              </td>
              <td>{(h.downloads ?? 0).toLocaleString("en-US")}</td>
              <td>{(h.likes ?? 0).toLocaleString("en-US")}</td>
              <td>{formatDate(h.lastModified)}</td>
              <td>
                {(h.tags ?? []).slice(0, 4).map((t) => (
                  <span key={t} className="discover__tag">
                    {shownName(t)}
                  </span>
                ))}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function SortChoice({ value, onChange, label }: { value: HubSort; onChange: (s: HubSort) => void; label: string }) {
  return (
    <label className="field discover__sort">
      <span>Order</span>
      <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value as HubSort)}>
        {HUB_SORTS.map((s) => (
          <option key={s.value} value={s.value}>
            {s.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function Trending({ onOpen }: { onOpen: (repo: string) => void }) {
  const [sort, setSort] = useState<HubSort>("trending");
  const [hits, retry] = useLoad(() => hub.trending(sort), [sort], "list");
  return (
    <div>
      <SortChoice value={sort} onChange={setSort} label="Order of trending models" />
      {hits.state === "loading" && <Loading label="Loading trending models" />}
      {hits.state === "failed" && <Failure message={hits.message} onRetry={retryOf(hits, retry)} what="trending models" />}
      {hits.state === "ready" && <HitTable hits={hits.value} onOpen={onOpen} label="Trending models" />}
    </div>
  );
}

function Search({ onOpen }: { onOpen: (repo: string) => void }) {
  const [text, setText] = useState("");
  const [sort, setSort] = useState<HubSort>("downloads");
  const [query, setQuery] = useState("");
  // The hub counts the text without its surrounding white space.
  const tooLong = utf8Bytes(text.trim()) > MAX_QUERY_BYTES;

  useEffect(() => {
    if (tooLong) return;
    const timer = setTimeout(() => setQuery(text.trim()), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text, tooLong]);

  const [hits, retry] = useLoad(query && !tooLong ? () => hub.search(query, sort) : null, [query, sort, tooLong], "search");
  return (
    <div>
      <div className="discover__search-bar">
        <label className="field discover__query">
          <span>Search the model hub</span>
          <input
            type="search"
            aria-label="Search text"
            autoFocus
            value={text}
            onChange={(e) => setText(e.target.value)}
            aria-invalid={tooLong}
            aria-describedby={tooLong ? "discover-query-note" : undefined}
          />
          {tooLong && (
            <span id="discover-query-note" className="field__note" role="note">
              The search text is at most {MAX_QUERY_BYTES} bytes long.
            </span>
          )}
        </label>
        <SortChoice value={sort} onChange={setSort} label="Order of search results" />
      </div>
      {query && !tooLong && hits.state === "loading" && <Loading label="Searching" />}
      {query && !tooLong && hits.state === "failed" && (
        <Failure message={hits.message} onRetry={retryOf(hits, retry)} what="the search" />
      )}
      {query && !tooLong && hits.state === "ready" && <HitTable hits={hits.value} onOpen={onOpen} label="Search results" />}
    </div>
  );
}

// ---- repository ----------------------------------------------------------------------------------------------

// Owners already asked this visit, so each is asked once.
function useAvatar(owner: string, cache: Map<string, Promise<string | null>>): string | null {
  const [uri, setUri] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let p = cache.get(owner);
    if (!p) {
      p = hub.avatar(owner).then(
        (u) => u,
        () => null,
      );
      cache.set(owner, p);
    }
    p.then((u) => live && setUri(typeof u === "string" && u.startsWith("data:image/") ? u : null));
    return () => {
      live = false;
    };
  }, [owner, cache]);
  return uri;
}

function Avatar({ owner, cache }: { owner: string; cache: Map<string, Promise<string | null>> }) {
  const uri = useAvatar(owner, cache);
  if (uri) return <img className="discover__avatar" src={uri} alt={`Picture of ${owner}`} />;
  return (
    <span className="discover__avatar discover__avatar--letter" role="img" aria-label={`Picture of ${owner}`}>
      {(owner[0] ?? "?").toUpperCase()}
    </span>
  );
}

function Repository({
  repo,
  caps,
  installs,
  avatars,
  onBack,
}: {
  repo: string;
  caps: SystemCaps | undefined;
  installs: Installs;
  avatars: Map<string, Promise<string | null>>;
  onBack: () => void;
}) {
  const owner = repo.split("/")[0] ?? repo;
  const [files, retryFiles] = useLoad<HfFile[]>(() => hub.files(repo), [repo], "files");
  const [readme, retryReadme] = useLoad<string | null>(() => hub.readme(repo), [repo], "readme");
  const [opening, setOpening] = useState(false);
  const gated = needsApproval(files) && needsApproval(readme);
  const { recheck } = installs;
  // The folders may have changed since the list was last read (a file deleted by hand).
  useEffect(() => recheck(), [repo, recheck]);
  const hostMemory = caps ? (caps.vram_bytes ?? 0) + (caps.free_ram_bytes ?? 0) : 0;

  const open = (url: string) => {
    hub.openExternal(url).catch(() => undefined);
  };

  return (
    <div className="discover__repo">
      <div className="discover__repo-head">
        <button className="button button--quiet" type="button" onClick={onBack} aria-label="Back to the list">
          Back
        </button>
        <Avatar owner={owner} cache={avatars} />
        <h2 className="discover__repo-title">{shownName(repo)}</h2>
        <button
          className="button"
          type="button"
          disabled={opening}
          aria-label="Open on the hub"
          onClick={() => {
            setOpening(true);
            hub
              .openExternal(`https://huggingface.co/${repo}`)
              .catch(() => undefined)
              .finally(() => setOpening(false));
          }}
        >
          Open on the hub
        </button>
      </div>

      <section className="card discover__files" aria-label="GGUF files">
        <h3 className="card__title">GGUF files</h3>
        {files.state === "loading" && <Loading label="Loading files" />}
        {files.state === "failed" && <Failure message={files.message} onRetry={retryOf(files, retryFiles)} what="the files" />}
        {files.state === "ready" && files.value.length === 0 && <p className="muted">No GGUF files here</p>}
        {files.state === "ready" && files.value.length > 0 && (
          <div className="discover__table-wrap">
            <table className="discover__table" aria-label="Files">
              <thead>
                <tr>
                  <th scope="col">File</th>
                  <th scope="col">Size</th>
                  <th scope="col">SHA-256</th>
                  <th scope="col">Fit</th>
                  <th scope="col">
                    <span className="visually-hidden">Install</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {files.value.flatMap((f) => {
                  const ref = `${repo}:${f.path}`;
                  const state = installs.stateOf(ref);
                  const failure = state?.state === "failed" ? state.message : undefined;
                  const row = (
                    <tr key={f.path} aria-label={f.path} className={failure ? "discover__row--failed" : undefined}>
                      <td className="discover__path">{shownName(f.path)}</td>
                      <td>{formatBytes(f.size)}</td>
                      <td>
                        {f.lfs_oid_sha256 ? (
                          <code title={f.lfs_oid_sha256}>{f.lfs_oid_sha256.slice(0, 12)}</code>
                        ) : (
                          "—"
                        )}
                      </td>
                      <td className="discover__fit">
                        {caps ? (
                          <>
                            <FitChip sizeBytes={f.size} caps={caps} name={f.path} />
                            <Gauge value={f.size} max={hostMemory} label={`Size of ${f.path} against GPU and free memory`} />
                          </>
                        ) : (
                          <span className="muted">{UNBUILT}</span>
                        )}
                      </td>
                      <td>
                        <InstallButton
                          name={f.path}
                          state={failure ? undefined : state}
                          onInstall={() => installs.install(ref, f.lfs_oid_sha256)}
                          onResume={(id) => installs.resume(ref, id)}
                        />
                      </td>
                    </tr>
                  );
                  // A failure's sentence has a row of its own below the file's: it covers no other row, and
                  // the button stays where it was.
                  return failure ? [row, <FailureRow key={`${f.path}:failure`} message={failure} />] : [row];
                })}
              </tbody>
            </table>
          </div>
        )}
      </section>

      {/* Once the files said the repository needs approval, its README has nothing to add. */}
      <section className="card discover__readme" aria-label="README" hidden={gated}>
        <h3 className="card__title">README</h3>
        {readme.state === "loading" && <Loading label="Loading the README" />}
        {readme.state === "failed" && (
          <Failure message={readme.message} onRetry={retryOf(readme, retryReadme)} what="the README" />
        )}
        {readme.state === "ready" && readme.value === null && <p className="muted">No README</p>}
        {readme.state === "ready" && readme.value !== null && <Readme text={readme.value} onOpen={open} />}
      </section>
    </div>
  );
}

// ---- page ----------------------------------------------------------------------------------------------------

type Tab = "recommended" | "trending" | "search";
const TABS: { id: Tab; label: string }[] = [
  { id: "recommended", label: "Recommended" },
  { id: "trending", label: "Trending" },
  { id: "search", label: "Search" },
];

export function DiscoverPage() {
  const [enabled, retryEnabled] = useLoad(() => hub.hubEnabled(), []);
  const [tab, setTab] = useState<Tab>("recommended");
  const [repo, setRepo] = useState<string | null>(null);
  const installs = useInstalls();
  const avatars = useRef(new Map<string, Promise<string | null>>()).current;
  // This computer, probed once per visit; undefined while the core cannot tell.
  const [caps] = useLoad<SystemCaps | undefined>(() => unlessUnbuilt(hardware.capabilities()), []);
  const hostCaps = caps.state === "ready" ? caps.value : undefined;

  let body;
  if (enabled.state === "loading") body = <Loading label="Loading" />;
  else if (enabled.state === "failed") body = <Failure message={enabled.message} onRetry={retryEnabled} what="the settings" />;
  else if (!enabled.value)
    body = (
      <div className="card discover__off">
        <h2 className="card__title">Hub access is turned off</h2>
        <button className="button" type="button" onClick={() => navigate("/settings")} aria-label="Open Settings">
          Settings
        </button>
      </div>
    );
  else if (repo !== null)
    body = (
      <Repository repo={repo} caps={hostCaps} installs={installs} avatars={avatars} onBack={() => setRepo(null)} />
    );
  else
    body = (
      <>
        <div className="discover__tabs" role="tablist" aria-label="Ways to find a model">
          {TABS.map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              id={`discover-tab-${t.id}`}
              aria-selected={tab === t.id}
              aria-controls="discover-panel"
              className={`discover__tab${tab === t.id ? " discover__tab--active" : ""}`}
              onClick={() => setTab(t.id)}
            >
              {t.label}
            </button>
          ))}
        </div>
        <div className="card discover__panel" role="tabpanel" id="discover-panel" aria-labelledby={`discover-tab-${tab}`}>
          {tab === "recommended" && <Recommended caps={caps} installs={installs} />}
          {tab === "trending" && <Trending onOpen={setRepo} />}
          {tab === "search" && <Search onOpen={setRepo} />}
        </div>
      </>
    );

  return (
    <Page title="Discover" lead="Find a language model for this computer.">
      {body}
    </Page>
  );
}
