import { useState } from "react";
import { commandError, htmlToText, images, type LoraBinding, type LoraInfo, type LoraSidecar } from "../../core";
import { shownName } from "../../core/shownName";
import { Confirm, formatSize } from "./common";

export const MAX_ACTIVE_LORAS = 8;
const MIN_WEIGHT = -4;
const MAX_WEIGHT = 4;

function Details({ lora }: { lora: LoraInfo }) {
  const [state, setState] = useState<
    { phase: "closed" } | { phase: "loading" } | { phase: "shown"; sidecar: LoraSidecar | null } | { phase: "failed"; message: string }
  >({ phase: "closed" });
  const toggle = () => {
    if (state.phase === "shown" || state.phase === "failed") {
      setState({ phase: "closed" });
      return;
    }
    setState({ phase: "loading" });
    images.loraSidecar(lora.id).then(
      (sidecar) => setState({ phase: "shown", sidecar }),
      (e: unknown) => setState({ phase: "failed", message: commandError(e) }),
    );
  };
  return (
    <div className="images__details">
      <button
        className="button button--quiet"
        type="button"
        aria-expanded={state.phase === "shown"}
        aria-label={`Details of ${lora.name}`}
        disabled={state.phase === "loading"}
        onClick={toggle}
      >
        Details
      </button>
      {state.phase === "failed" && (
        <p className="images__error" role="alert">
          {state.message}
        </p>
      )}
      {state.phase === "shown" &&
        (state.sidecar ? (
          <dl className="images__facts" aria-label={`About ${lora.name}`}>
            {state.sidecar.model_name && (
              <>
                <dt>Catalog name</dt>
                <dd>{shownName(state.sidecar.model_name)}</dd>
              </>
            )}
            {state.sidecar.base_arch && (
              <>
                <dt>Base model</dt>
                <dd>{state.sidecar.base_arch}</dd>
              </>
            )}
            {state.sidecar.trigger_words.length > 0 && (
              <>
                <dt>Trigger words</dt>
                <dd>{state.sidecar.trigger_words.join(", ")}</dd>
              </>
            )}
            {state.sidecar.tags.length > 0 && (
              <>
                <dt>Tags</dt>
                <dd>{state.sidecar.tags.join(", ")}</dd>
              </>
            )}
            {state.sidecar.description && (
              <>
                <dt>Description</dt>
                <dd className="images__description">{htmlToText(state.sidecar.description)}</dd>
              </>
            )}
            {state.sidecar.sample_prompts.length > 0 && (
              <>
                <dt>Sample prompts</dt>
                {state.sidecar.sample_prompts.map((p, i) => (
                  <dd key={i}>{p}</dd>
                ))}
              </>
            )}
          </dl>
        ) : (
          <p className="muted">The catalog has nothing on this LoRA.</p>
        ))}
    </div>
  );
}

/** The active list with `id` set to `weight` (or taken out when `weight` is undefined). */
export function withBinding(active: LoraBinding[], id: string, weight: number | undefined): LoraBinding[] {
  const rest = active.filter((b) => b.id !== id);
  if (weight === undefined) return rest;
  const at = active.findIndex((b) => b.id === id);
  const next = [...rest];
  next.splice(at >= 0 ? at : next.length, 0, { id, weight });
  return next;
}

export function LorasTab({
  loras,
  onChanged,
  onDeleted,
}: {
  loras: LoraInfo[];
  /** The list the core stored. */
  onChanged: (stored: LoraBinding[]) => void;
  onDeleted: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [deleting, setDeleting] = useState<LoraInfo | undefined>(undefined);
  const [weights, setWeights] = useState<Record<string, string>>({});
  const active: LoraBinding[] = loras.filter((l) => l.active).map((l) => ({ id: l.id, weight: l.weight }));
  const full = active.length >= MAX_ACTIVE_LORAS;

  const store = async (next: LoraBinding[]) => {
    setBusy(true);
    setError(undefined);
    try {
      onChanged(await images.setActiveLoras(next));
    } catch (e) {
      setError(commandError(e));
    } finally {
      setBusy(false);
    }
  };

  const commitWeight = (l: LoraInfo) => {
    const text = weights[l.id];
    if (text === undefined) return;
    setWeights(({ [l.id]: _, ...rest }) => rest);
    const w = Number(text);
    if (text.trim() === "" || !Number.isFinite(w) || w < MIN_WEIGHT || w > MAX_WEIGHT) {
      setError(`A weight is a number from ${MIN_WEIGHT} to ${MAX_WEIGHT}.`);
      return;
    }
    if (w !== l.weight) void store(withBinding(active, l.id, w));
  };

  if (loras.length === 0)
    return (
      <div className="card images__empty">
        <h2 className="card__title">No LoRAs yet</h2>
        <p className="muted">LoRAs you install from the catalog or the hub show here.</p>
      </div>
    );

  return (
    <div className="card images__card">
      <p className="muted" role="status">
        {active.length} of {MAX_ACTIVE_LORAS} active{full ? "; turn one off to add another." : "."}
      </p>
      {error && (
        <p className="images__error" role="alert">
          {error}
        </p>
      )}
      <ul className="images__loras" aria-label="LoRAs">
        {loras.map((l) => (
          <li key={l.id} className="images__lora" aria-label={l.name}>
            <div className="images__lora-head">
              <label className="images__toggle">
                <input
                  type="checkbox"
                  checked={l.active}
                  disabled={busy || (!l.active && full)}
                  aria-label={`Use ${l.name}`}
                  onChange={() => void store(withBinding(active, l.id, l.active ? undefined : l.weight))}
                />
                <span className="images__name">{shownName(l.name)}</span>
              </label>
              <span className="muted">{formatSize(l.size_bytes)}</span>
              {l.base_model && <span className="images__tag">{l.base_model}</span>}
              <label className="images__weight">
                Weight
                <input
                  type="number"
                  step="0.05"
                  min={MIN_WEIGHT}
                  max={MAX_WEIGHT}
                  disabled={busy || !l.active}
                  aria-label={`Weight of ${l.name}`}
                  value={weights[l.id] ?? String(l.weight)}
                  onChange={(e) => setWeights((w) => ({ ...w, [l.id]: e.target.value }))}
                  onBlur={() => commitWeight(l)}
                  onKeyDown={(e) => e.key === "Enter" && commitWeight(l)}
                />
              </label>
              <button
                className="button button--danger"
                type="button"
                disabled={busy}
                aria-label={`Delete ${l.name}`}
                onClick={() => setDeleting(l)}
              >
                Delete
              </button>
            </div>
            {l.trigger_words && l.trigger_words.length > 0 && (
              <p className="images__sub">Trigger words: {l.trigger_words.join(", ")}</p>
            )}
            {l.description_excerpt && <p className="images__sub muted">{l.description_excerpt}</p>}
            <Details lora={l} />
          </li>
        ))}
      </ul>
      {deleting && (
        <Confirm
          title={`Delete ${deleting.name}?`}
          action="Delete"
          onCancel={() => setDeleting(undefined)}
          onConfirm={() => {
            const l = deleting;
            setDeleting(undefined);
            setBusy(true);
            setError(undefined);
            images
              .deleteLora(l.id)
              .then(onDeleted, (e: unknown) => setError(commandError(e)))
              .finally(() => setBusy(false));
          }}
        >
          <p>Its file and its catalog details are deleted from disk.</p>
        </Confirm>
      )}
    </div>
  );
}
