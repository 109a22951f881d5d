import { useEffect, useRef, useState } from "react";
import {
  catalog,
  CATALOG_BASE_MODELS,
  CATALOG_SORTS,
  catalogInstallId,
  htmlToText,
  images,
  latestOnly,
  parseAssetRef,
  type CatalogKind,
  type CatalogSort,
  type CivitaiFile,
  type CivitaiModelDetails,
  type CivitaiSearchHit,
  type CivitaiVersion,
  type CuratedImage,
} from "../../core";
import { catalogRef, useDownloadRows } from "../../core/downloads";
import { nameImageInstall } from "../../core/imageDownloads";
import { shownName } from "../../core/shownName";
import { navigate } from "../../router";
import { CATALOG_OFF, CatalogImage, catalogError, formatSize, ProgressBar } from "./common";
import { pausedSentence, stoppedSentence, trackInstall, useInstalls } from "./installs";

/** Catalog files are LoRAs when their model is. */
export function kindOfCatalogType(type: string): CatalogKind {
  return /lora|locon|lycoris|lyco/i.test(type) ? "lora" : "model";
}

/**
 * An install's line, from its events; before any (after a restart) from the queue's entry of the same catalog
 * file (`fileRef`), so a download paused in an earlier run still reads as paused.
 */
function InstallLine({
  id,
  name,
  fileRef,
  button,
}: {
  id: string | undefined;
  name: string;
  fileRef?: string;
  /** The label of the install button beside the line, which a failure's sentence names. */
  button: string;
}) {
  const installs = useInstalls();
  const rows = useDownloadRows();
  const state = id ? installs.get(id) : undefined;
  if (!state) {
    const restored = fileRef ? rows.find((r) => r.modelRef === fileRef && r.phase === "paused") : undefined;
    return restored ? (
      <span className="images__error" role="alert">
        {pausedSentence(restored.failure, restored.switchedOff)}
      </span>
    ) : null;
  }
  if (state.phase === "running") return <ProgressBar downloaded={state.downloaded} total={state.total} label={`Installing ${name}`} />;
  if (state.phase === "done")
    return (
      <span className="images__done" role="status">
        Installed
      </span>
    );
  return (
    <span className="images__error" role="alert">
      {stoppedSentence(state, button)}
    </span>
  );
}

/** Starts an install and keeps its id, so its line follows the events. */
function useStarter(accessOff: boolean) {
  const [ids, setIds] = useState<Record<string, string>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const start = async (key: string, name: string, call: () => Promise<string>) => {
    setBusy((b) => ({ ...b, [key]: true }));
    setErrors(({ [key]: _, ...rest }) => rest);
    try {
      const id = await call();
      nameImageInstall(id, name);
      trackInstall(id);
      setIds((m) => ({ ...m, [key]: id }));
    } catch (e) {
      setErrors((m) => ({ ...m, [key]: catalogError(e, accessOff, "file") }));
    } finally {
      setBusy(({ [key]: _, ...rest }) => rest);
    }
  };
  return { ids, errors, busy, start };
}

function CatalogOff() {
  return (
    <div className="images__off" role="status">
      <span>{CATALOG_OFF}</span>
      <button className="button" type="button" onClick={() => navigate("/settings")}>
        Settings
      </button>
    </div>
  );
}

function Curated({ enabled }: { enabled: boolean }) {
  const [list, setList] = useState<CuratedImage[] | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const { ids, errors, busy, start } = useStarter(!enabled);
  const installs = useInstalls();
  useEffect(() => {
    images.curated().then(setList, (e: unknown) => setFailure(catalogError(e, false, "list")));
  }, []);
  if (failure)
    return (
      <p className="images__error" role="alert">
        {failure}
      </p>
    );
  if (!list) return <p role="status">Loading the recommended models…</p>;
  if (list.length === 0) return <p className="muted">No recommendations in this version.</p>;
  return (
    <ul className="images__curated" aria-label="Recommended image models">
      {list.map((c) => {
        const ref = parseAssetRef(c.asset_ref);
        const id = ids[c.id] ?? (ref ? catalogInstallId(ref.versionId, ref.fileId) : undefined);
        const running = id !== undefined && installs.get(id)?.phase === "running";
        return (
          <li key={c.id} className="images__curated-item" aria-label={c.display_name}>
            <CatalogImage url={c.thumbnail_url} nsfw={false} alt={c.display_name} />
            <div className="images__curated-body">
              <strong className="images__name">{c.display_name}</strong>
              <p className="muted">{c.description}</p>
              <p className="images__sub">
                {formatSize(c.size_bytes)} · needs {c.min_vram_gb} GiB GPU memory{c.license ? ` · ${c.license}` : ""}
              </p>
              <button
                className="button"
                type="button"
                disabled={!enabled || !ref || busy[c.id] || running}
                aria-label={`Install ${c.display_name}`}
                onClick={() => ref && void start(c.id, c.display_name, () => catalog.install("model", ref.versionId, ref.fileId))}
              >
                Install
              </button>
              {errors[c.id] && (
                <span className="images__error" role="alert">
                  {errors[c.id]}
                </span>
              )}
              <InstallLine
                id={id}
                name={c.display_name}
                fileRef={ref ? catalogRef("model", ref.versionId, ref.fileId) : undefined}
                button="Install"
              />
            </div>
          </li>
        );
      })}
    </ul>
  );
}

function FilesTable({
  version,
  modelName,
  kind,
  accessOff,
}: {
  version: CivitaiVersion;
  /** The model's name where the version does not carry it (a model's page). */
  modelName?: string;
  kind: CatalogKind;
  accessOff: boolean;
}) {
  const { ids, errors, busy, start } = useStarter(accessOff);
  const installs = useInstalls();
  const installLabel = kind === "lora" ? "Install as LoRA" : "Install as model";
  // Rows are named "model name · file name"; a version's own name ("v2.0") names no model.
  const label = (f: CivitaiFile) => {
    const model = version.model_name ?? modelName;
    return shownName(model ? `${model} · ${f.name}` : f.name);
  };
  if (version.files.length === 0) return <p className="muted">No files in this version.</p>;
  return (
    <table className="images__files">
      <thead>
        <tr>
          <th scope="col">File</th>
          <th scope="col">Type</th>
          <th scope="col">Size</th>
          <th scope="col">
            <span className="visually-hidden">Install</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {version.files.map((f) => {
          const key = `${version.id}-${f.id}`;
          const id = ids[key] ?? catalogInstallId(version.id, f.id);
          // In place already, as the core found it: nothing to install unless an install of it runs now.
          const inPlace = f.installed_as?.includes(kind) === true && ids[key] === undefined && !installs.get(id);
          return (
            <tr key={f.id} aria-label={f.name}>
              <td className="images__path">{shownName(f.name)}</td>
              <td>{f.type}</td>
              <td>{formatSize(f.size_bytes)}</td>
              <td>
                {inPlace ? (
                  <span className="images__done" role="status">
                    Installed
                  </span>
                ) : (
                  <>
                    <button
                      className="button"
                      type="button"
                      disabled={busy[key] || installs.get(id)?.phase === "running"}
                      aria-label={`Install ${f.name}`}
                      onClick={() => void start(key, label(f), () => catalog.install(kind, version.id, f.id))}
                    >
                      {installLabel}
                    </button>
                    {errors[key] && (
                      <span className="images__error" role="alert">
                        {errors[key]}
                      </span>
                    )}
                    <InstallLine id={id} name={f.name} fileRef={catalogRef(kind, version.id, f.id)} button={installLabel} />
                  </>
                )}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function Details({ modelId, onBack, accessOff }: { modelId: number; onBack: () => void; accessOff: boolean }) {
  const [details, setDetails] = useState<CivitaiModelDetails | undefined>(undefined);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const [versionId, setVersionId] = useState<number | undefined>(undefined);
  const latest = useRef(latestOnly());
  useEffect(() => {
    setDetails(undefined);
    setFailure(undefined);
    latest.current(catalog.model(modelId)).then(
      (d) => {
        setDetails(d);
        setVersionId(d.versions[0]?.id);
      },
      (e: unknown) => setFailure(catalogError(e, accessOff, "details")),
    );
  }, [modelId, accessOff]);
  const back = (
    <button className="button button--quiet" type="button" onClick={onBack}>
      Back to results
    </button>
  );
  if (failure)
    return (
      <div>
        {back}
        <p className="images__error" role="alert">
          {failure}
        </p>
      </div>
    );
  if (!details)
    return (
      <div>
        {back}
        <p role="status">Loading the model…</p>
      </div>
    );
  const version = details.versions.find((v) => v.id === versionId) ?? details.versions[0];
  const kind = kindOfCatalogType(details.type);
  const description = htmlToText(details.description);
  return (
    <article className="images__catalog-details" aria-label={details.name}>
      {back}
      <h3 className="images__details-title">{shownName(details.name)}</h3>
      <p className="muted">
        {details.type}
        {details.creator ? ` · by ${shownName(details.creator)}` : ""}
      </p>
      {details.tags.length > 0 && (
        <p>
          {details.tags.map((t) => (
            <span key={t} className="images__tag">
              {shownName(t)}
            </span>
          ))}
        </p>
      )}
      {description && <p className="images__description">{description}</p>}
      {details.versions.length > 1 && (
        <label className="field">
          Version
          <select value={version?.id} onChange={(e) => setVersionId(Number(e.target.value))}>
            {details.versions.map((v) => (
              <option key={v.id} value={v.id}>
                {shownName(v.name)}
                {v.base_model ? ` (${v.base_model})` : ""}
              </option>
            ))}
          </select>
        </label>
      )}
      {version ? (
        <>
          {version.base_model && <p className="images__sub">Base model: {version.base_model}</p>}
          {version.trained_words && version.trained_words.length > 0 && (
            <p className="images__sub">Trigger words: {version.trained_words.join(", ")}</p>
          )}
          <FilesTable version={version} modelName={details.name} kind={kind} accessOff={accessOff} />
          {version.images.length > 0 && (
            <div className="images__gallery" aria-label="Sample pictures">
              {version.images.slice(0, 8).map((img, i) => (
                <CatalogImage key={`${img.url}-${i}`} url={img.url} nsfw={img.nsfw} alt={`Sample ${i + 1} of ${details.name}`} />
              ))}
            </div>
          )}
        </>
      ) : (
        <p className="muted">This model has no versions.</p>
      )}
    </article>
  );
}

function Search({ accessOff }: { accessOff: boolean }) {
  const [query, setQuery] = useState("");
  const [kind, setKind] = useState<CatalogKind>("model");
  const [base, setBase] = useState("");
  const [sort, setSort] = useState<CatalogSort>("downloads");
  const [results, setResults] = useState<
    { state: "idle" } | { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; hits: CivitaiSearchHit[] }
  >({ state: "idle" });
  const [open, setOpen] = useState<number | undefined>(undefined);
  const latest = useRef(latestOnly());

  const search = () => {
    setOpen(undefined);
    setResults({ state: "loading" });
    latest.current(catalog.search(query.trim(), kind, base ? [base] : [], sort)).then(
      (hits) => setResults({ state: "ready", hits }),
      (e: unknown) => setResults({ state: "failed", message: catalogError(e, accessOff, "search") }),
    );
  };

  if (open !== undefined) return <Details modelId={open} onBack={() => setOpen(undefined)} accessOff={accessOff} />;

  return (
    <div>
      <form
        className="images__search"
        role="search"
        aria-label="Search the catalog"
        onSubmit={(e) => {
          e.preventDefault();
          search();
        }}
      >
        <label className="field images__query">
          Search
          <input type="text" value={query} maxLength={200} onChange={(e) => setQuery(e.target.value)} />
        </label>
        <label className="field">
          Type
          <select value={kind} onChange={(e) => setKind(e.target.value as CatalogKind)}>
            <option value="model">Model</option>
            <option value="lora">LoRA</option>
          </select>
        </label>
        <label className="field">
          Base model
          <select value={base} onChange={(e) => setBase(e.target.value)}>
            <option value="">Any</option>
            {CATALOG_BASE_MODELS.map((b) => (
              <option key={b} value={b}>
                {b}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          Sort
          <select value={sort} onChange={(e) => setSort(e.target.value as CatalogSort)}>
            {CATALOG_SORTS.map((s) => (
              <option key={s.value} value={s.value}>
                {s.label}
              </option>
            ))}
          </select>
        </label>
        <button className="button" type="submit">
          Search
        </button>
      </form>
      {results.state === "loading" && <p role="status">Searching…</p>}
      {results.state === "failed" && (
        <p className="images__error" role="alert">
          {results.message}
        </p>
      )}
      {results.state === "ready" &&
        (results.hits.length === 0 ? (
          <p className="muted">Nothing found</p>
        ) : (
          <ul className="images__hits" aria-label="Catalog results">
            {results.hits.map((h) => (
              <li key={h.id} className="images__hit" aria-label={h.name}>
                <CatalogImage url={h.primary_thumb_url} nsfw={h.nsfw_level >= 4} alt={h.name} />
                <div>
                  <strong className="images__name">{shownName(h.name)}</strong>
                  <p className="muted">
                    {h.type}
                    {h.creator ? ` · ${shownName(h.creator)}` : ""} · {h.downloads.toLocaleString("en")} downloads
                  </p>
                  <button className="button" type="button" aria-label={`Open ${h.name}`} onClick={() => setOpen(h.id)}>
                    Details
                  </button>
                </div>
              </li>
            ))}
          </ul>
        ))}
    </div>
  );
}

function HubInstall({ hubOn }: { hubOn: boolean }) {
  const [ref, setRef] = useState("");
  const [kind, setKind] = useState<CatalogKind>("model");
  const [problem, setProblem] = useState<string | undefined>(undefined);
  const { ids, errors, busy, start } = useStarter(!hubOn);
  const key = "hub";
  return (
    <form
      className="images__search"
      aria-label="Install from the hub"
      onSubmit={(e) => {
        e.preventDefault();
        const r = ref.trim();
        if (!/^[^\s:]+\/[^\s:]+:\S+$/.test(r)) {
          setProblem('Enter "owner/repository:path/to/file".');
          return;
        }
        setProblem(undefined);
        void start(key, r, () => (kind === "lora" ? images.installLora(r) : images.installModel(r)));
      }}
    >
      <label className="field images__query">
        Hub file
        <input type="text" placeholder="owner/repository:file.safetensors" value={ref} onChange={(e) => setRef(e.target.value)} />
      </label>
      <label className="field">
        Install as
        <select value={kind} onChange={(e) => setKind(e.target.value as CatalogKind)}>
          <option value="model">Model</option>
          <option value="lora">LoRA</option>
        </select>
      </label>
      <button className="button" type="submit" disabled={!hubOn || busy[key]}>
        Install
      </button>
      {!hubOn && <span className="muted">Hub access is turned off in Settings.</span>}
      {(problem ?? errors[key]) && (
        <span className="images__error" role="alert">
          {problem ?? errors[key]}
        </span>
      )}
      <InstallLine id={ids[key]} name={ref} button="Install" />
    </form>
  );
}

function HashLookup({ accessOff }: { accessOff: boolean }) {
  const [digest, setDigest] = useState("");
  const [kind, setKind] = useState<CatalogKind>("model");
  const [result, setResult] = useState<
    { state: "idle" } | { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; version: CivitaiVersion | null }
  >({ state: "idle" });
  const latest = useRef(latestOnly());
  return (
    <div>
      <form
        className="images__search"
        aria-label="Look a file up by its SHA-256"
        onSubmit={(e) => {
          e.preventDefault();
          const d = digest.trim();
          if (!/^[0-9a-fA-F]{64}$/.test(d)) {
            setResult({ state: "failed", message: "A SHA-256 digest is 64 hexadecimal characters." });
            return;
          }
          setResult({ state: "loading" });
          latest.current(catalog.byHash(d)).then(
            (version) => setResult({ state: "ready", version }),
            (e: unknown) => setResult({ state: "failed", message: catalogError(e, accessOff, "lookup") }),
          );
        }}
      >
        <label className="field images__query">
          SHA-256
          <input type="text" value={digest} onChange={(e) => setDigest(e.target.value)} spellCheck={false} />
        </label>
        <label className="field">
          Install as
          <select value={kind} onChange={(e) => setKind(e.target.value as CatalogKind)}>
            <option value="model">Model</option>
            <option value="lora">LoRA</option>
          </select>
        </label>
        <button className="button" type="submit">
          Look up
        </button>
      </form>
      {result.state === "loading" && <p role="status">Looking up…</p>}
      {result.state === "failed" && (
        <p className="images__error" role="alert">
          {result.message}
        </p>
      )}
      {result.state === "ready" &&
        (result.version ? (
          <div aria-label="Lookup result">
            <p>
              <strong className="images__name">{result.version.model_name ?? result.version.name}</strong>
              {result.version.base_model ? ` · ${result.version.base_model}` : ""}
            </p>
            <FilesTable version={result.version} kind={kind} accessOff={accessOff} />
          </div>
        ) : (
          <p className="muted">The catalog knows no file with this digest.</p>
        ))}
    </div>
  );
}

export function GetModels() {
  const [access, setAccess] = useState<{ catalog: boolean; hub: boolean } | undefined>(undefined);
  useEffect(() => {
    // Unreadable settings leave the choice to the core, which refuses what is switched off.
    images.access().then(setAccess, () => setAccess({ catalog: true, hub: true }));
  }, []);
  if (!access) return <p role="status">Loading…</p>;
  return (
    <div className="images__get">
      <section className="card images__card" aria-label="Recommended">
        <h2 className="card__title">Recommended</h2>
        {!access.catalog && <CatalogOff />}
        <Curated enabled={access.catalog} />
      </section>
      <section className="card images__card" aria-label="Catalog">
        <h2 className="card__title">Search the catalog</h2>
        {access.catalog ? <Search accessOff={false} /> : <CatalogOff />}
      </section>
      <section className="card images__card" aria-label="Hub">
        <h2 className="card__title">From the model hub</h2>
        <HubInstall hubOn={access.hub} />
      </section>
      <section className="card images__card" aria-label="Lookup">
        <h2 className="card__title">Find a file by its digest</h2>
        {access.catalog ? <HashLookup accessOff={false} /> : <CatalogOff />}
      </section>
    </div>
  );
}
