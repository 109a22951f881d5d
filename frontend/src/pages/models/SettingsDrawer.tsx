import { useEffect, useMemo, useRef, useState } from "react";
import {
  commandError,
  formatBytes,
  generation,
  latestOnly,
  loadFailureSentence,
  modelSettings,
  onEvent,
  type EngineStatus,
  type ModelInfo,
  type ModelOverrides,
  type SamplingConfig,
  type VramEstimate,
} from "../../core";
import {
  buildOverrides,
  fitOf,
  launchForm,
  parseCtx,
  readLaunch,
  readSampling,
  samplingForm,
  SENTENCES,
  type LaunchForm,
  type Problems,
  type SamplingForm,
} from "./fields";
import { LaunchFields, SamplingFields, TextField } from "./OverrideFields";
import "./drawer.css";

export const ESTIMATE_DELAY_MS = 300;

const STAGE_WORDS: Record<string, string> = {
  probing: "Checking the engine",
  installing: "Installing the engine",
  starting: "Restarting",
  warming: "Loading",
  ready: "Ready",
  failed: "Failed",
  unloaded: "Unloaded",
};

const FIT_CLASS = { fits: "fit-chip--fits_comfortably", tight: "fit-chip--fits_tight", "too big": "fit-chip--too-big" };

interface Loaded {
  overrides: ModelOverrides;
  global: SamplingConfig | null;
}

type Note = { kind: "ok" | "error"; text: string } | undefined;

function EstimateBar({ estimate }: { estimate: VramEstimate }) {
  const available = estimate.available_bytes ?? 0;
  const scale = Math.max(estimate.total_bytes, available, 1);
  const pct = (n: number) => `${Math.min(100, (n / scale) * 100)}%`;
  const fit = fitOf(estimate);
  const pool = estimate.memory_kind === "vram" ? "GPU memory" : "memory";
  return (
    <div className="estimate" aria-label="Memory estimate">
      <div className="estimate__bar" role="img" aria-label={`Needs ${formatBytes(estimate.total_bytes)} of ${formatBytes(available)} available`}>
        <div className="estimate__part estimate__part--model" style={{ width: pct(estimate.model_bytes) }} />
        <div className="estimate__part estimate__part--kv" style={{ width: pct(estimate.kv_cache_bytes) }} />
        <div className="estimate__part estimate__part--compute" style={{ width: pct(estimate.compute_bytes) }} />
        <div className="estimate__limit" style={{ left: pct(available) }} />
      </div>
      <p className="estimate__legend">
        <span className="estimate__key estimate__key--model" /> Model {formatBytes(estimate.model_bytes)}
        <span className="estimate__key estimate__key--kv" /> KV cache {formatBytes(estimate.kv_cache_bytes)}
        <span className="estimate__key estimate__key--compute" /> Compute {formatBytes(estimate.compute_bytes)}
      </p>
      <p className="estimate__verdict">
        <span className={`fit-chip ${FIT_CLASS[fit]}`} data-testid="estimate-fit">
          {fit}
        </span>{" "}
        Needs {formatBytes(estimate.total_bytes)}; {formatBytes(available)} of {pool} available.
      </p>
      <p className="muted estimate__breakdown">{estimate.breakdown}</p>
    </div>
  );
}

/** A model's own context length, sampling and launch settings, with the memory they need. */
export function SettingsDrawer({
  model,
  engine,
  onClose,
}: {
  model: ModelInfo;
  engine: EngineStatus | undefined;
  onClose: () => void;
}) {
  const id = model.id;
  const [loaded, setLoaded] = useState<Loaded | undefined>(undefined);
  const [loadError, setLoadError] = useState<string | undefined>(undefined);
  const [ctxText, setCtxText] = useState("");
  const [storedCtx, setStoredCtx] = useState<number | null>(null);
  const [samplingGlobal, setSamplingGlobal] = useState(true);
  const [sampling, setSampling] = useState<SamplingForm>(samplingForm(null));
  const [launchGlobal, setLaunchGlobal] = useState(true);
  const [launch, setLaunch] = useState<LaunchForm>(launchForm(null));
  const [problems, setProblems] = useState<Problems>({});
  const [estimate, setEstimate] = useState<VramEstimate | undefined>(undefined);
  const [estimateError, setEstimateError] = useState<string | undefined>(undefined);
  const [applying, setApplying] = useState(false);
  const [saving, setSaving] = useState(false);
  const [ctxNote, setCtxNote] = useState<Note>(undefined);
  const [saveNote, setSaveNote] = useState<Note>(undefined);
  const latestEstimate = useRef(latestOnly());

  useEffect(() => {
    let live = true;
    Promise.all([modelSettings.overrides(id), modelSettings.ctxLength(id), generation.sampling()]).then(
      ([overrides, ctx, global]) => {
        if (!live) return;
        setLoaded({ overrides, global });
        setCtxText(String(ctx.ctx_length));
        setStoredCtx(overrides.runtime?.context_length ?? null);
        setSamplingGlobal(overrides.sampling === null);
        setSampling(samplingForm(overrides.sampling ?? global));
        setLaunchGlobal(overrides.runtime === null || onlyContext(overrides));
        setLaunch(launchForm(overrides.runtime));
      },
      (e: unknown) => live && setLoadError(commandError(e, "model")),
    );
    const stop = onEvent("ctx_length_changed", (p) => {
      const e = p as { model_id?: string; ctx_length?: number };
      if (e?.model_id !== id || typeof e.ctx_length !== "number") return;
      setCtxText(String(e.ctx_length));
      modelSettings.overrides(id).then(
        (o) => live && setStoredCtx(o.runtime?.context_length ?? null),
        () => undefined,
      );
    });
    return () => {
      live = false;
      stop();
    };
  }, [id]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  // The launch part the estimate is asked for: what the form holds now, whether or not it was saved.
  const asked = useMemo(() => {
    const ctx = parseCtx(ctxText);
    const read = launchGlobal ? { value: {}, problems: {} } : readLaunch(launch);
    if (ctx === null || Object.keys(read.problems).length > 0) return undefined;
    return buildOverrides(null, read.value, ctx);
  }, [ctxText, launch, launchGlobal]);

  useEffect(() => {
    if (!loaded || !asked) return;
    const timer = window.setTimeout(() => {
      latestEstimate.current(modelSettings.estimate(id, asked)).then(
        (e) => {
          setEstimate(e);
          setEstimateError(undefined);
        },
        (e: unknown) => setEstimateError(commandError(e, "model")),
      );
    }, ESTIMATE_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [id, loaded, asked]);

  const applyCtx = async () => {
    const ctx = parseCtx(ctxText);
    if (ctx === null) return;
    setApplying(true);
    setCtxNote(undefined);
    try {
      const done = await modelSettings.setCtxLength(id, ctx);
      setCtxText(String(done.ctx_length));
      setStoredCtx(ctx);
      setCtxNote({ kind: "ok", text: model.active ? "Applied; the model was restarted." : "Applied; used at the next load." });
    } catch (e) {
      setCtxNote({ kind: "error", text: loadFailureSentence(e) });
    } finally {
      setApplying(false);
    }
  };

  const save = async () => {
    if (!loaded) return;
    const s = samplingGlobal ? undefined : readSampling(sampling, loaded.overrides.sampling ?? loaded.global);
    const l = launchGlobal ? undefined : readLaunch(launch);
    const found: Problems = { ...(s?.problems ?? {}), ...(l?.problems ?? {}) };
    setProblems(found);
    if (Object.keys(found).length > 0) return;
    setSaving(true);
    setSaveNote(undefined);
    try {
      const overrides = buildOverrides(s ? s.value : null, l ? l.value : null, storedCtx);
      await modelSettings.setOverrides(id, overrides);
      setLoaded({ ...loaded, overrides });
      setSaveNote({ kind: "ok", text: "Saved; used at the next load." });
    } catch (e) {
      setSaveNote({ kind: "error", text: commandError(e, "model") });
    } finally {
      setSaving(false);
    }
  };

  const restarting = applying && model.active;
  return (
    <div className="drawer__backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <aside className="drawer card" role="dialog" aria-modal="true" aria-label={`Settings for ${model.name}`}>
        <header className="drawer__head">
          <h2 className="card__title">{model.name}</h2>
          <button className="button button--quiet" type="button" onClick={onClose} aria-label="Close settings">
            Close
          </button>
        </header>
        {loadError && (
          <p className="models__error" role="alert">
            {loadError}
          </p>
        )}
        {!loaded && !loadError && <p className="muted">Loading…</p>}
        {loaded && (
          <>
            <section className="drawer__section" aria-label="Context length">
              <h3 className="section__subtitle">Context length</h3>
              <div className="drawer__row">
                <TextField
                  label="Tokens"
                  name="ctx"
                  value={ctxText}
                  problems={parseCtx(ctxText) === null ? { ctx: SENTENCES.ctx } : {}}
                  disabled={applying}
                  onChange={setCtxText}
                />
                <button className="button" type="button" onClick={applyCtx} disabled={applying} aria-label="Apply context length">
                  Apply
                </button>
              </div>
              <p className="muted field__note">
                512 to 1,048,576 tokens.{model.active ? " The model is active: applying restarts it." : ""}
              </p>
              {restarting && engine && (
                <p className="drawer__engine" role="status" aria-label="Engine progress">
                  {STAGE_WORDS[engine.stage] ?? engine.stage} {Math.max(0, Math.min(100, engine.percent))}%
                </p>
              )}
              {ctxNote && (
                <p className={ctxNote.kind === "ok" ? "section__status section__status--ok" : "section__status section__status--error"} role={ctxNote.kind === "ok" ? "status" : "alert"}>
                  {ctxNote.text}
                </p>
              )}
              {estimate && <EstimateBar estimate={estimate} />}
              {estimateError && (
                <p className="section__status section__status--error" role="alert">
                  {estimateError}
                </p>
              )}
            </section>

            <section className="drawer__section" aria-label="Sampling">
              <h3 className="section__subtitle">Sampling</h3>
              <label className="field field--check">
                <input type="checkbox" checked={samplingGlobal} onChange={(e) => setSamplingGlobal(e.target.checked)} />
                Use global
              </label>
              <SamplingFields form={sampling} problems={problems} onChange={setSampling} disabled={samplingGlobal || saving} />
            </section>

            <section className="drawer__section" aria-label="Launch">
              <h3 className="section__subtitle">Launch</h3>
              <label className="field field--check">
                <input type="checkbox" checked={launchGlobal} onChange={(e) => setLaunchGlobal(e.target.checked)} />
                Use global
              </label>
              <LaunchFields form={launch} problems={problems} onChange={setLaunch} disabled={launchGlobal || saving} />
            </section>

            <div className="section__actions">
              <button className="button" type="button" onClick={save} disabled={saving}>
                Save
              </button>
              {saveNote && (
                <p className={saveNote.kind === "ok" ? "section__status section__status--ok" : "section__status section__status--error"} role={saveNote.kind === "ok" ? "status" : "alert"}>
                  {saveNote.text}
                </p>
              )}
            </div>
          </>
        )}
      </aside>
    </div>
  );
}

/** Overrides whose launch part holds only the context length follow the global launch settings otherwise. */
function onlyContext(o: ModelOverrides): boolean {
  if (!o.runtime) return true;
  return Object.entries(o.runtime).every(([k, v]) => k === "context_length" || v === null || v === undefined);
}
