import { useState } from "react";
import {
  commandError,
  type FitReport,
  type ImageModelFit,
  type ImageModelInfo,
  type ImageModelKind,
} from "../../core";
import { Confirm, formatSize, WARM_FAILED } from "./common";
import { shownName } from "../../core/shownName";

export const KIND_WORDS: Record<ImageModelKind, string> = {
  stable_diffusion: "SD 1.x",
  stable_diffusion_xl: "SDXL",
  flux: "Flux",
  other: "Other",
};

export type WarmStage = "idle" | "warming" | "warm";

/** The resident image server as the page follows it. */
export interface Warm {
  modelId: string | null;
  stage: WarmStage;
  failed: boolean;
}

const WARM_WORDS: Record<WarmStage, string> = { idle: "Not loaded", warming: "Loading…", warm: "Ready" };
const TIER_WORDS: Record<ImageModelFit["tier"], string> = {
  fits: "Fits",
  tight: "Tight",
  too_big: "Too big",
  unknown: "Unknown",
};

function mib(n: number): string {
  return n >= 1024 ? `${(n / 1024).toFixed(1)} GiB` : `${n} MiB`;
}

/** The model's footprint and the language model's against total GPU memory. */
export function FitBar({ fit, report, name }: { fit: ImageModelFit | undefined; report: FitReport | undefined; name: string }) {
  const total = fit?.total_vram_mib ?? report?.total_vram_mib ?? null;
  if (!fit || total === null || total <= 0)
    return (
      <span className="images__fit images__fit--unknown" aria-label={`Fit of ${name}`}>
        GPU memory unknown
      </span>
    );
  // A need beyond the total fills the bar in proportion; the tier's colour says it does not fit.
  const scale = Math.max(total, fit.image_footprint_mib + fit.llm_footprint_mib);
  const share = (n: number) => `${(n / scale) * 100}%`;
  const llm = report?.active_llm_name;
  return (
    <div className={`images__fit images__fit--${fit.tier}`} aria-label={`Fit of ${name}`}>
      <div className="images__fit-bar" role="img" aria-label={`${mib(fit.image_footprint_mib)} image model, ${mib(fit.llm_footprint_mib)} language model, of ${mib(total)}`}>
        <span className="images__fit-image" style={{ width: share(fit.image_footprint_mib) }} />
        <span className="images__fit-llm" style={{ width: share(fit.llm_footprint_mib) }} />
      </div>
      <span className="images__fit-text">
        {TIER_WORDS[fit.tier]}: {mib(fit.image_footprint_mib)}
        {fit.llm_footprint_mib > 0 ? ` + ${mib(fit.llm_footprint_mib)} ${llm ? `(${llm})` : "language model"}` : ""} of{" "}
        {mib(total)}
      </span>
    </div>
  );
}

/** Whether deleting `model` also removes the Flux companion files: no other listed model needs them. */
export function takesCompanions(model: ImageModelInfo, all: ImageModelInfo[]): boolean {
  return model.requires_flux_companions && !all.some((m) => m.id !== model.id && m.requires_flux_companions);
}

type Busy = { id: string | null; action: "activate" | "unload" | "delete" };

export function ModelsTab({
  models,
  report,
  warm,
  onActivate,
  onUnload,
  onDelete,
  onSettings,
}: {
  models: ImageModelInfo[];
  report: FitReport | undefined;
  warm: Warm;
  onActivate: (modelId: string | null) => Promise<void>;
  onUnload: () => Promise<void>;
  onDelete: (model: ImageModelInfo) => Promise<void>;
  onSettings: (model: ImageModelInfo) => void;
}) {
  const [busy, setBusy] = useState<Busy | undefined>(undefined);
  const [error, setError] = useState<{ id: string | null; message: string } | undefined>(undefined);
  const [askTooBig, setAskTooBig] = useState<{ model: ImageModelInfo; fit: ImageModelFit } | undefined>(undefined);
  const [deleting, setDeleting] = useState<ImageModelInfo | undefined>(undefined);
  const fitOf = (id: string) => report?.models.find((f) => f.id === id);
  const active = models.find((m) => m.active);

  const run = async (b: Busy, call: () => Promise<void>) => {
    setBusy(b);
    setError(undefined);
    try {
      await call();
    } catch (e) {
      setError({ id: b.id, message: commandError(e) });
    } finally {
      setBusy(undefined);
    }
  };

  const choose = (m: ImageModelInfo | null) => {
    if (m?.active || (!m && !active)) return;
    const fit = m ? fitOf(m.id) : undefined;
    // The core only logs an over-budget activation; the user decides here.
    if (m && fit?.tier === "too_big") {
      setAskTooBig({ model: m, fit });
      return;
    }
    void run({ id: m?.id ?? null, action: "activate" }, () => onActivate(m?.id ?? null));
  };

  return (
    <div className="card images__card">
      {warm.failed && (
        <p className="images__warning" role="alert">
          {WARM_FAILED}
        </p>
      )}
      <table className="images__table">
        <thead>
          <tr>
            <th scope="col">Active</th>
            <th scope="col">Name</th>
            <th scope="col">Kind</th>
            <th scope="col">Size</th>
            <th scope="col">GPU memory</th>
            <th scope="col">
              <span className="visually-hidden">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          <tr className="images__row" aria-label="No active image model">
            <td>
              <input
                type="radio"
                name="active-image-model"
                aria-label="No active image model"
                checked={!active}
                disabled={busy !== undefined}
                onChange={() => choose(null)}
              />
            </td>
            <td colSpan={5} className="muted">
              None
              {error?.id === null && (
                <p className="images__error" role="alert">
                  {error.message}
                </p>
              )}
            </td>
          </tr>
          {models.map((m) => {
            const isWarmModel = m.active && warm.modelId === m.id;
            const stage: WarmStage = isWarmModel ? warm.stage : "idle";
            return (
              <tr key={m.id} aria-label={m.name} className={m.active ? "images__row images__row--active" : "images__row"}>
                <td>
                  <input
                    type="radio"
                    name="active-image-model"
                    aria-label={`Make ${m.name} active`}
                    checked={m.active}
                    disabled={busy !== undefined}
                    onChange={() => choose(m)}
                  />
                </td>
                <td>
                  <span className="images__name">{shownName(m.name)}</span>
                  {m.active && (
                    <span className={`images__chip images__chip--${stage}`} aria-label={`${m.name} warm state`}>
                      {WARM_WORDS[stage]}
                    </span>
                  )}
                  {m.base_model && <div className="muted images__sub">{m.base_model}</div>}
                  {error?.id === m.id && (
                    <p className="images__error" role="alert">
                      {error.message}
                    </p>
                  )}
                </td>
                <td className="images__nowrap">{KIND_WORDS[m.kind] ?? m.kind}</td>
                <td className="images__nowrap">{formatSize(m.size_bytes)}</td>
                <td>
                  <FitBar fit={fitOf(m.id)} report={report} name={m.name} />
                </td>
                <td>
                  <div className="images__actions">
                    <button className="button" type="button" aria-label={`Settings of ${m.name}`} onClick={() => onSettings(m)}>
                      Settings
                    </button>
                    {m.active && stage === "warm" && (
                      <button
                        className="button"
                        type="button"
                        disabled={busy !== undefined}
                        aria-label={`Unload ${m.name}`}
                        onClick={() => run({ id: m.id, action: "unload" }, onUnload)}
                      >
                        Unload
                      </button>
                    )}
                    <button
                      className="button button--danger"
                      type="button"
                      disabled={busy !== undefined}
                      aria-label={`Delete ${m.name}`}
                      onClick={() => setDeleting(m)}
                    >
                      Delete
                    </button>
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {askTooBig && (
        <Confirm
          title={`Activate ${askTooBig.model.name}?`}
          action="Activate anyway"
          onCancel={() => setAskTooBig(undefined)}
          onConfirm={() => {
            const m = askTooBig.model;
            setAskTooBig(undefined);
            void run({ id: m.id, action: "activate" }, () => onActivate(m.id));
          }}
        >
          <p>
            {commandError({
              kind: "image_warm_oom",
              image_footprint_mib: askTooBig.fit.image_footprint_mib,
              total_vram_mib: askTooBig.fit.total_vram_mib ?? 0,
              max_llm_mib: askTooBig.fit.max_llm_mib ?? 0,
            })}
          </p>
        </Confirm>
      )}
      {deleting && (
        <Confirm
          title={`Delete ${deleting.name}?`}
          action="Delete"
          onCancel={() => setDeleting(undefined)}
          onConfirm={() => {
            const m = deleting;
            setDeleting(undefined);
            void run({ id: m.id, action: "delete" }, () => onDelete(m));
          }}
        >
          <p>Its file and its settings are deleted from disk.</p>
          {takesCompanions(deleting, models) && (
            <p>The Flux companion files (VAE, CLIP-L and T5-XXL) go too: no other model needs them.</p>
          )}
        </Confirm>
      )}
    </div>
  );
}
