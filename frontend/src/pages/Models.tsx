import { useCallback, useEffect, useRef, useState } from "react";
import { Page } from "../components/Page";
import {
  checkModelLabel,
  commandError,
  engineFailureCause,
  failedModelId,
  formatBytes,
  INCOMPLETE_REASON,
  latestOnly,
  loadFailureSentence,
  models,
  onEvent,
  status,
  type EngineStatus,
  type ModelInfo,
  rowLabel,
  unreadableReason,
} from "../core";
import { navigate } from "../router";
import { FitChip, useHostCaps } from "../components/FitChip";
import { SettingsDrawer } from "./models/SettingsDrawer";
import { useLive } from "./home/live";
import "./models.css";
import "./home.css";

type Action = "activate" | "load" | "unload" | "rename" | "vision" | "remove";

interface Running {
  id: string;
  action: Action;
}

interface VisionProgress {
  downloaded: number;
  total: number;
}

/** A size the list reports as 0 is one it could not read. */
function formatSize(bytes: number): string {
  return bytes > 0 ? formatBytes(bytes) : "—";
}

function formatContext(n: number | null): string {
  if (!n) return "—";
  return n >= 1024 ? `${Math.round(n / 1024)}K` : String(n);
}

function chips(m: ModelInfo): string[] {
  const out: string[] = [];
  if (m.vision_supported) out.push("Vision");
  if (m.reasoning_supported) out.push("Reasoning");
  if (m.audio_supported) out.push("Audio");
  return out;
}

const STAGE_WORDS: Record<string, string> = {
  probing: "Checking the engine",
  installing: "Installing the engine",
  starting: "Starting",
  warming: "Loading",
  ready: "Ready",
  failed: "Failed",
  unloaded: "Unloaded",
};

function LoadBar({ status }: { status: EngineStatus | undefined }) {
  const percent = Math.max(0, Math.min(100, status?.percent ?? 0));
  const words = status ? (STAGE_WORDS[status.stage] ?? status.stage) : "Starting";
  return (
    <div className="models__load" aria-live="polite">
      <div
        className="models__bar"
        role="progressbar"
        aria-label="Loading the model"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className="models__bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <span className="models__load-text">
        {words} {percent}%
      </span>
    </div>
  );
}

/** Why the engine cannot start this row's file as it stands, if it cannot. */
function notStartable(m: ModelInfo): string | undefined {
  if (m.header_readable === false) return unreadableReason(m);
  if (m.incomplete === true) return INCOMPLETE_REASON;
  return undefined;
}

function RenameForm({
  model,
  disabled,
  onSave,
  onCancel,
}: {
  model: ModelInfo;
  disabled: boolean;
  onSave: (label: string) => void;
  onCancel: () => void;
}) {
  const [value, setValue] = useState(model.name);
  const [problem, setProblem] = useState<string | null>(null);
  return (
    <form
      className="models__rename"
      onSubmit={(e) => {
        e.preventDefault();
        const bad = checkModelLabel(value);
        setProblem(bad);
        if (!bad) onSave(value.trim());
      }}
    >
      <input
        type="text"
        aria-label={`New name for ${model.name}`}
        value={value}
        autoFocus
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => e.key === "Escape" && onCancel()}
      />
      <button className="button" type="submit" disabled={disabled}>
        Save
      </button>
      <button className="button button--quiet" type="button" onClick={onCancel} disabled={disabled}>
        Cancel
      </button>
      {problem && (
        <span className="models__error" role="alert">
          {problem}
        </span>
      )}
    </form>
  );
}

function RemoveDialog({
  model,
  onConfirm,
  onCancel,
}: {
  model: ModelInfo;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <div className="models__backdrop">
      <div className="models__dialog card" role="dialog" aria-modal="true" aria-labelledby="remove-title">
        <h2 id="remove-title" className="card__title">
          Remove {model.name}?
        </h2>
        <p>Its file is deleted from disk. You can download it again from Discover.</p>
        <div className="models__dialog-actions">
          <button className="button button--quiet" type="button" onClick={onCancel} autoFocus>
            Cancel
          </button>
          <button className="button button--danger" type="button" onClick={onConfirm}>
            Remove
          </button>
        </div>
      </div>
    </div>
  );
}

export function ModelsPage() {
  const [list, setList] = useState<ModelInfo[] | undefined>(undefined);
  const [loadError, setLoadError] = useState<string | undefined>(undefined);
  const [running, setRunning] = useState<Running | undefined>(undefined);
  const [rowError, setRowError] = useState<{ id: string; message: string } | undefined>(undefined);
  const [renaming, setRenaming] = useState<string | undefined>(undefined);
  const [removing, setRemoving] = useState<ModelInfo | undefined>(undefined);
  const [tuning, setTuning] = useState<string | undefined>(undefined);
  const [vision, setVision] = useState<Record<string, VisionProgress>>({});
  const latest = useRef(latestOnly());
  // The store's engine status, asked again on each visit: a model that failed before the page opened is
  // still marked, and "—" shows only until the core has answered.
  const engine = useLive<EngineStatus>("engine_status:changed", status.engine).value;
  const caps = useHostCaps();

  const refresh = useCallback(() => {
    latest.current(models.list()).then(
      (l) => {
        setList(l);
        setLoadError(undefined);
      },
      (e: unknown) => setLoadError(commandError(e)),
    );
  }, []);

  useEffect(() => {
    refresh();
    const stops = [
      onEvent("model_list_changed", refresh),
      onEvent("settings:active-model-changed", refresh),
      onEvent("mmproj_install:progress", (p) => {
        const e = p as { model_id?: string; downloaded?: number; total?: number };
        if (typeof e?.model_id !== "string") return;
        setVision((v) => ({ ...v, [e.model_id as string]: { downloaded: e.downloaded ?? 0, total: e.total ?? 0 } }));
      }),
      ...(["mmproj_install:done", "mmproj_install:failed"] as const).map((name) =>
        onEvent(name, (p) => {
          const id = (p as { model_id?: string })?.model_id;
          if (typeof id !== "string") return;
          setVision((v) => {
            const next = { ...v };
            delete next[id];
            return next;
          });
          refresh();
        }),
      ),
    ];
    return () => stops.forEach((s) => s());
  }, [refresh]);

  const act = async (model: ModelInfo, action: Action, call: () => Promise<unknown>) => {
    setRunning({ id: model.id, action });
    setRowError(undefined);
    try {
      await call();
      return true;
    } catch (e) {
      setRowError({ id: model.id, message: loadFailureSentence(e) });
      return false;
    } finally {
      setRunning(undefined);
      refresh();
    }
  };

  const busy = running !== undefined;
  const loadingId = running && (running.action === "activate" || running.action === "load") ? running.id : undefined;
  const failedId = failedModelId(engine);
  // Nothing is served after a failure or an unload, so there is nothing to unload.
  const engineIdle = engine?.stage === "failed" || engine?.stage === "unloaded";

  let body;
  if (loadError) {
    body = (
      <div className="card models__failure" role="alert">
        <p>{loadError}</p>
        <button className="button" type="button" onClick={refresh}>
          Try again
        </button>
      </div>
    );
  } else if (list === undefined) {
    body = (
      <div className="card models__card" aria-busy="true" aria-label="Loading models">
        {[0, 1, 2].map((i) => (
          <div key={i} className="models__skeleton" data-testid="skeleton-row" />
        ))}
      </div>
    );
  } else if (list.length === 0) {
    body = (
      <div className="card models__empty">
        <h2 className="card__title">No models installed</h2>
        <p className="muted">Find a language model that fits this computer.</p>
        <button className="button" type="button" onClick={() => navigate("/discover")}>
          Discover
        </button>
      </div>
    );
  } else {
    body = (
      <div className="card models__card">
        <table className="models__table">
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Family</th>
              <th scope="col">Size</th>
              <th scope="col">Quantization</th>
              <th scope="col">Context</th>
              <th scope="col">Abilities</th>
              <th scope="col">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {list.map((m, i) => {
              const progress = vision[m.id];
              const canAddVision = m.multimodal_capable && !m.mmproj_present && !!m.repo;
              const failed = failedId === m.id;
              const blocked = notStartable(m);
              const blockedId = `models-row-${i}-blocked`;
              return (
                <tr key={m.id} aria-label={rowLabel(m)} className={m.active ? "models__row models__row--active" : "models__row"}>
                  <td>
                    {renaming === m.id ? (
                      <RenameForm
                        model={m}
                        disabled={busy}
                        onCancel={() => setRenaming(undefined)}
                        onSave={async (label) => {
                          if (await act(m, "rename", () => models.rename(m.id, label))) setRenaming(undefined);
                        }}
                      />
                    ) : (
                      <span className="models__name">{m.name}</span>
                    )}
                    {m.active && <span className="models__badge">Active</span>}
                    {failed && <span className="models__badge models__badge--failed">Failed</span>}
                    {m.header_readable === false && (
                      <span className="models__badge models__badge--unreadable">Unreadable</span>
                    )}
                    {m.incomplete === true && (
                      <span className="models__badge models__badge--incomplete">Incomplete</span>
                    )}
                    {m.file_name && (
                      // Models of one family often carry one name: the file says which one this is.
                      <span className="models__file" aria-label={`File of ${m.name}`}>
                        {m.file_name}
                      </span>
                    )}
                    {blocked && (
                      <p className="models__reason" id={blockedId}>
                        {blocked}
                      </p>
                    )}
                    {failed && engine && (
                      <p className="models__reason models__reason--failed">{engineFailureCause(engine)}</p>
                    )}
                    <div>
                      <button
                        className="models__settings"
                        type="button"
                        disabled={busy}
                        aria-label={`Settings for ${m.name}`}
                        onClick={() => setTuning(m.id)}
                      >
                        Settings
                      </button>
                    </div>
                    {loadingId === m.id && <LoadBar status={engine} />}
                    {progress && (
                      <span className="models__vision-progress">
                        Vision file {progress.total > 0 ? Math.floor((progress.downloaded / progress.total) * 100) : 0}%
                      </span>
                    )}
                    {rowError?.id === m.id && (
                      <p className="models__error" role="alert">
                        {rowError.message}
                      </p>
                    )}
                  </td>
                  <td>{m.family ?? "—"}</td>
                  <td>
                    {formatSize(m.size_bytes)}
                    <br />
                    {m.header_readable === false ? (
                      // The size says nothing of a file the engine cannot read: no verdict for it.
                      <span className="fit-chip fit-chip--unreadable" aria-label={`Fit of ${m.name}`}>
                        Unreadable header
                      </span>
                    ) : m.incomplete === true ? (
                      // Nor of a file that is not all there yet.
                      <span className="fit-chip fit-chip--unreadable" aria-label={`Fit of ${m.name}`}>
                        Incomplete file
                      </span>
                    ) : (
                      <FitChip sizeBytes={m.size_bytes} caps={caps} name={m.name} />
                    )}
                  </td>
                  <td>{m.quantization ?? "—"}</td>
                  <td>{formatContext(m.context_window)}</td>
                  <td>
                    {chips(m).map((c) => (
                      <span key={c} className="models__chip">
                        {c}
                      </span>
                    ))}
                  </td>
                  <td className="models__actions">
                    <button
                      className="button"
                      type="button"
                      disabled={busy || m.active || !!blocked}
                      aria-label={`Make ${m.name} active`}
                      title={blocked}
                      aria-describedby={blocked && blockedId}
                      onClick={() => act(m, "activate", () => models.setActive(m.id))}
                    >
                      Make active
                    </button>
                    <button
                      className="button"
                      type="button"
                      disabled={busy || !!blocked}
                      aria-label={failed ? `Retry ${m.name}` : `Load ${m.name} now`}
                      title={blocked}
                      aria-describedby={blocked && blockedId}
                      onClick={() => act(m, "load", () => models.warm(m.id))}
                    >
                      {failed ? "Retry" : "Load now"}
                    </button>
                    {m.active && !engineIdle && (
                      <button
                        className="button"
                        type="button"
                        disabled={busy}
                        aria-label={`Unload ${m.name}`}
                        onClick={() => act(m, "unload", () => models.unload())}
                      >
                        Unload
                      </button>
                    )}
                    <button
                      className="button"
                      type="button"
                      disabled={busy || renaming === m.id}
                      aria-label={`Rename ${m.name}`}
                      onClick={() => setRenaming(m.id)}
                    >
                      Rename
                    </button>
                    {canAddVision && (
                      <button
                        className="button"
                        type="button"
                        disabled={busy || !!progress}
                        aria-label={`Add vision file to ${m.name}`}
                        onClick={() => act(m, "vision", () => models.addVisionFile(m.id))}
                      >
                        Add vision file
                      </button>
                    )}
                    <button
                      className="button button--danger"
                      type="button"
                      disabled={busy}
                      aria-label={`Remove ${m.name}`}
                      onClick={() => setRemoving(m)}
                    >
                      Remove
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    );
  }

  return (
    <Page title="Models" lead="The language models installed on this computer.">
      {/* Always there, so the table never moves when the first status arrives. */}
      <p className="models__engine" role="status" aria-label="Engine">
        Engine:{" "}
        {engine
          ? (STAGE_WORDS[engine.stage] ?? engine.stage) +
            (engine.stage !== "ready" && engine.stage !== "unloaded" && engine.stage !== "failed"
              ? ` ${Math.max(0, Math.min(100, engine.percent))}%`
              : "")
          : "—"}
      </p>
      {body}
      {tuning && list?.find((m) => m.id === tuning) && (
        <SettingsDrawer
          model={list.find((m) => m.id === tuning) as ModelInfo}
          engine={engine}
          onClose={() => setTuning(undefined)}
        />
      )}
      {removing && (
        <RemoveDialog
          model={removing}
          onCancel={() => setRemoving(undefined)}
          onConfirm={() => {
            const m = removing;
            setRemoving(undefined);
            void act(m, "remove", () => models.remove(m.id));
          }}
        />
      )}
    </Page>
  );
}
