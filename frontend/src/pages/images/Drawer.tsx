import { useCallback, useEffect, useRef, useState } from "react";
import {
  commandError,
  images,
  latestOnly,
  onEvent,
  type CompatibleVae,
  type ImageCapabilities,
  type ImageDefaults,
  type ImageLimits,
  type ImageModelInfo,
  type ImageOverrides,
  type LoraInfo,
  type LoraStackEntry,
} from "../../core";

/** The bounds every capability record reports; used until the record arrives. */
export const SYSTEM_LIMITS: ImageLimits = {
  min_width: 256,
  max_width: 2048,
  width_multiple: 8,
  min_height: 256,
  max_height: 2048,
  height_multiple: 8,
  min_steps: 1,
  max_steps: 150,
  min_cfg_scale: 0,
  max_cfg_scale: 30,
  max_loras: 8,
  min_lora_weight: -4,
  max_lora_weight: 4,
  max_prompt_chars: 8000,
};
const MAX_STACK = 8;
const NEGATIVE_CHARS = 500;

interface OverrideForm {
  sampler: string;
  steps: string;
  cfg_scale: string;
  vae_override: string;
  clip_skip: string;
  width: string;
  height: string;
  negative_prompt: string;
  lora_stacks: LoraStackEntry[];
}

function toForm(o: ImageOverrides): OverrideForm {
  const s = (v: number | undefined) => (typeof v === "number" ? String(v) : "");
  return {
    sampler: o.sampler ?? "",
    steps: s(o.steps),
    cfg_scale: s(o.cfg_scale),
    vae_override: o.vae_override ?? "",
    clip_skip: s(o.clip_skip),
    width: s(o.width),
    height: s(o.height),
    negative_prompt: o.negative_prompt ?? "",
    lora_stacks: o.lora_stacks ?? [],
  };
}

type Checked<T> = { ok: true; value: T } | { ok: false; problem: string };

function whole(text: string, label: string, min: number, max: number, multiple = 1): Checked<number | undefined> {
  if (text.trim() === "") return { ok: true, value: undefined };
  const n = Number(text);
  if (!Number.isInteger(n) || n < min || n > max) return { ok: false, problem: `${label} is a whole number from ${min} to ${max}.` };
  if (n % multiple !== 0) return { ok: false, problem: `${label} is a multiple of ${multiple}.` };
  return { ok: true, value: n };
}

function decimal(text: string, label: string, min: number, max: number): Checked<number | undefined> {
  if (text.trim() === "") return { ok: true, value: undefined };
  const n = Number(text);
  if (!Number.isFinite(n) || n < min || n > max) return { ok: false, problem: `${label} is a number from ${min} to ${max}.` };
  return { ok: true, value: n };
}

/** The overrides to send: only the keys the user set; a problem sentence when a value is out of range. */
export function overridesFromForm(f: OverrideForm, limits: ImageLimits): Checked<ImageOverrides> {
  const checks = {
    steps: whole(f.steps, "Steps", limits.min_steps, limits.max_steps),
    cfg_scale: decimal(f.cfg_scale, "Guidance", limits.min_cfg_scale, limits.max_cfg_scale),
    clip_skip: whole(f.clip_skip, "CLIP skip", 0, 12),
    width: whole(f.width, "Width", limits.min_width, limits.max_width, limits.width_multiple),
    height: whole(f.height, "Height", limits.min_height, limits.max_height, limits.height_multiple),
  };
  const out: ImageOverrides = {};
  for (const [key, c] of Object.entries(checks)) {
    if (!c.ok) return c;
    if (c.value !== undefined) (out as Record<string, number>)[key] = c.value;
  }
  for (const e of f.lora_stacks) {
    if (!Number.isFinite(e.strength) || e.strength < limits.min_lora_weight || e.strength > limits.max_lora_weight)
      return { ok: false, problem: `A LoRA strength is a number from ${limits.min_lora_weight} to ${limits.max_lora_weight}.` };
  }
  if (f.sampler.trim() !== "") out.sampler = f.sampler.trim();
  if (f.vae_override !== "") out.vae_override = f.vae_override;
  if (f.negative_prompt.trim() !== "") out.negative_prompt = f.negative_prompt;
  if (f.lora_stacks.length > 0) out.lora_stacks = f.lora_stacks.slice(0, MAX_STACK);
  return { ok: true, value: out };
}

function Saved({ state }: { state: { ok: boolean; text: string } | undefined }) {
  if (!state) return null;
  return (
    <span className={state.ok ? "images__saved" : "images__error"} role={state.ok ? "status" : "alert"}>
      {state.text}
    </span>
  );
}

function OverridesSection({
  model,
  caps,
}: {
  model: ImageModelInfo;
  caps: ImageCapabilities | undefined;
}) {
  const [form, setForm] = useState<OverrideForm | undefined>(undefined);
  const [loadError, setLoadError] = useState<string | undefined>(undefined);
  const [vaes, setVaes] = useState<CompatibleVae[]>([]);
  const [loras, setLoras] = useState<LoraInfo[]>([]);
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | undefined>(undefined);
  const [adding, setAdding] = useState("");
  const latest = useRef(latestOnly());
  const limits = caps?.limits ?? SYSTEM_LIMITS;

  const reload = useCallback(() => {
    latest.current(images.overrides(model.id)).then(
      (o) => {
        setForm(toForm(o));
        setLoadError(undefined);
      },
      (e: unknown) => setLoadError(commandError(e)),
    );
  }, [model.id]);

  useEffect(() => {
    reload();
    images.compatibleVaes(model.id).then(setVaes, () => setVaes([]));
    images.compatibleLoras(model.id).then(setLoras, () => setLoras([]));
    return onEvent("image_model_overrides_changed", (p) => p === model.id && reload());
  }, [model.id, reload]);

  if (loadError)
    return (
      <p className="images__error" role="alert">
        {loadError}
      </p>
    );
  if (!form) return <p role="status">Loading overrides…</p>;

  const set = (patch: Partial<OverrideForm>) => {
    setForm({ ...form, ...patch });
    setResult(undefined);
  };
  const samplers = caps?.samplers ?? [];
  const stacked = new Set(form.lora_stacks.map((e) => e.lora_id));
  const loraName = (id: string) => loras.find((l) => l.id === id)?.name ?? id;

  const save = async () => {
    const checked = overridesFromForm(form, limits);
    if (!checked.ok) {
      setResult({ ok: false, text: checked.problem });
      return;
    }
    setSaving(true);
    try {
      await images.setOverrides(model.id, checked.value);
      setResult({ ok: true, text: "Saved" });
    } catch (e) {
      setResult({ ok: false, text: commandError(e) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <form
      className="images__form"
      aria-label="Overrides"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <h3 className="section__subtitle">Overrides</h3>
      <p className="muted">Used for this model instead of its defaults. Empty fields are not overridden.</p>
      <label className="field">
        Sampler
        <select value={form.sampler} onChange={(e) => set({ sampler: e.target.value })}>
          <option value="">Model default</option>
          {form.sampler !== "" && !samplers.includes(form.sampler) && <option value={form.sampler}>{form.sampler}</option>}
          {samplers.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
      </label>
      <div className="images__grid">
        <label className="field">
          Steps
          <input type="number" min={limits.min_steps} max={limits.max_steps} value={form.steps} onChange={(e) => set({ steps: e.target.value })} />
        </label>
        <label className="field">
          Guidance
          <input
            type="number"
            step="0.1"
            min={limits.min_cfg_scale}
            max={limits.max_cfg_scale}
            value={form.cfg_scale}
            onChange={(e) => set({ cfg_scale: e.target.value })}
          />
        </label>
        <label className="field">
          CLIP skip
          <input type="number" min={0} max={12} value={form.clip_skip} onChange={(e) => set({ clip_skip: e.target.value })} />
        </label>
        <label className="field">
          Width
          <input
            type="number"
            step={limits.width_multiple}
            min={limits.min_width}
            max={limits.max_width}
            value={form.width}
            onChange={(e) => set({ width: e.target.value })}
          />
        </label>
        <label className="field">
          Height
          <input
            type="number"
            step={limits.height_multiple}
            min={limits.min_height}
            max={limits.max_height}
            value={form.height}
            onChange={(e) => set({ height: e.target.value })}
          />
        </label>
      </div>
      <label className="field">
        VAE
        <select value={form.vae_override} onChange={(e) => set({ vae_override: e.target.value })}>
          <option value="">Built in</option>
          {form.vae_override !== "" && !vaes.some((v) => v.id === form.vae_override) && (
            <option value={form.vae_override}>{form.vae_override}</option>
          )}
          {vaes.map((v) => (
            <option key={v.id} value={v.id}>
              {v.label}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        Negative prompt
        <textarea
          rows={2}
          maxLength={NEGATIVE_CHARS}
          value={form.negative_prompt}
          onChange={(e) => set({ negative_prompt: e.target.value })}
        />
      </label>
      <fieldset className="images__stack">
        <legend>LoRAs for this model ({form.lora_stacks.length} of {MAX_STACK})</legend>
        {form.lora_stacks.map((entry, i) => (
          <div key={entry.lora_id} className="images__stack-row">
            <span className="images__name">{loraName(entry.lora_id)}</span>
            <input
              type="number"
              step="0.05"
              min={limits.min_lora_weight}
              max={limits.max_lora_weight}
              aria-label={`Strength of ${loraName(entry.lora_id)}`}
              value={entry.strength}
              onChange={(e) =>
                set({
                  lora_stacks: form.lora_stacks.map((x, j) => (j === i ? { ...x, strength: e.target.valueAsNumber } : x)),
                })
              }
            />
            <button
              className="button button--quiet"
              type="button"
              aria-label={`Remove ${loraName(entry.lora_id)} from the stack`}
              onClick={() => set({ lora_stacks: form.lora_stacks.filter((_, j) => j !== i) })}
            >
              Remove
            </button>
          </div>
        ))}
        {form.lora_stacks.length < MAX_STACK ? (
          <div className="images__stack-row">
            <select aria-label="LoRA to add" value={adding} onChange={(e) => setAdding(e.target.value)}>
              <option value="">Choose a LoRA…</option>
              {loras
                .filter((l) => !stacked.has(l.id))
                .map((l) => (
                  <option key={l.id} value={l.id}>
                    {l.name}
                  </option>
                ))}
            </select>
            <button
              className="button"
              type="button"
              disabled={adding === ""}
              onClick={() => {
                set({ lora_stacks: [...form.lora_stacks, { lora_id: adding, strength: 1 }] });
                setAdding("");
              }}
            >
              Add
            </button>
          </div>
        ) : (
          <p className="muted">At most {MAX_STACK} LoRAs.</p>
        )}
      </fieldset>
      <div className="images__form-actions">
        <button className="button" type="submit" disabled={saving}>
          Save overrides
        </button>
        <Saved state={result} />
      </div>
    </form>
  );
}

interface DefaultsForm {
  width: string;
  height: string;
  steps: string;
  cfg_scale: string;
  sampler: string;
  scheduler: string;
  negative_prompt: string;
}

function toDefaultsForm(d: ImageDefaults): DefaultsForm {
  return {
    width: String(d.width),
    height: String(d.height),
    steps: String(d.steps),
    cfg_scale: String(d.cfg_scale),
    sampler: d.sampler,
    scheduler: d.scheduler,
    negative_prompt: d.negative_prompt ?? "",
  };
}

export function defaultsFromForm(f: DefaultsForm, limits: ImageLimits): Checked<ImageDefaults> {
  const width = whole(f.width, "Width", limits.min_width, limits.max_width, limits.width_multiple);
  const height = whole(f.height, "Height", limits.min_height, limits.max_height, limits.height_multiple);
  const steps = whole(f.steps, "Steps", limits.min_steps, limits.max_steps);
  const cfg = decimal(f.cfg_scale, "Guidance", limits.min_cfg_scale, limits.max_cfg_scale);
  for (const c of [width, height, steps, cfg]) if (!c.ok) return c;
  const value = (c: Checked<number | undefined>) => (c.ok ? c.value : undefined);
  if ([width, height, steps, cfg].some((c) => value(c) === undefined))
    return { ok: false, problem: "Defaults need a width, height, steps and guidance." };
  if (f.sampler.trim() === "" || f.scheduler.trim() === "")
    return { ok: false, problem: "Defaults need a sampler and a scheduler." };
  const out: ImageDefaults = {
    width: value(width)!,
    height: value(height)!,
    steps: value(steps)!,
    cfg_scale: value(cfg)!,
    sampler: f.sampler.trim(),
    scheduler: f.scheduler.trim(),
  };
  if (f.negative_prompt.trim() !== "") out.negative_prompt = f.negative_prompt;
  return { ok: true, value: out };
}

function DefaultsSection({
  model,
  caps,
  onChanged,
}: {
  model: ImageModelInfo;
  caps: ImageCapabilities | undefined;
  onChanged: () => void;
}) {
  const own = model.user_defaults;
  const [form, setForm] = useState<DefaultsForm>(() => toDefaultsForm(own ?? model.effective_defaults));
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | undefined>(undefined);
  const limits = caps?.limits ?? SYSTEM_LIMITS;

  // A new listing (after a save or reset) shows what the core now holds.
  useEffect(() => {
    setForm(toDefaultsForm(model.user_defaults ?? model.effective_defaults));
  }, [model.user_defaults, model.effective_defaults]);

  const set = (patch: Partial<DefaultsForm>) => {
    setForm({ ...form, ...patch });
    setResult(undefined);
  };
  const choices = (list: string[] | undefined, current: string) =>
    [...new Set([...(current ? [current] : []), ...(list ?? [])])].map((s) => (
      <option key={s} value={s}>
        {s}
      </option>
    ));

  const store = async (defaults: ImageDefaults | null) => {
    setSaving(true);
    try {
      const stored = await images.setDefaults(model.id, defaults);
      if (stored) setForm(toDefaultsForm(stored));
      setResult({ ok: true, text: defaults ? "Saved" : "Reset" });
      onChanged();
    } catch (e) {
      setResult({ ok: false, text: commandError(e) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <form
      className="images__form"
      aria-label="Defaults"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        const checked = defaultsFromForm(form, limits);
        if (!checked.ok) setResult({ ok: false, text: checked.problem });
        else void store(checked.value);
      }}
    >
      <h3 className="section__subtitle">Defaults</h3>
      <p className="muted">{own ? "This model's own defaults." : "The defaults this model starts from; saving makes them its own."}</p>
      <div className="images__grid">
        <label className="field">
          Width
          <input type="number" step={limits.width_multiple} value={form.width} onChange={(e) => set({ width: e.target.value })} />
        </label>
        <label className="field">
          Height
          <input type="number" step={limits.height_multiple} value={form.height} onChange={(e) => set({ height: e.target.value })} />
        </label>
        <label className="field">
          Steps
          <input type="number" value={form.steps} onChange={(e) => set({ steps: e.target.value })} />
        </label>
        <label className="field">
          Guidance
          <input type="number" step="0.1" value={form.cfg_scale} onChange={(e) => set({ cfg_scale: e.target.value })} />
        </label>
      </div>
      <div className="images__grid">
        <label className="field">
          Sampler
          <select value={form.sampler} onChange={(e) => set({ sampler: e.target.value })}>
            {choices(caps?.samplers, form.sampler)}
          </select>
        </label>
        <label className="field">
          Scheduler
          <select value={form.scheduler} onChange={(e) => set({ scheduler: e.target.value })}>
            {choices(caps?.schedulers, form.scheduler)}
          </select>
        </label>
      </div>
      <label className="field">
        Negative prompt
        <textarea rows={2} value={form.negative_prompt} onChange={(e) => set({ negative_prompt: e.target.value })} />
      </label>
      <div className="images__form-actions">
        <button className="button" type="submit" disabled={saving}>
          Save defaults
        </button>
        <button className="button button--quiet" type="button" disabled={saving || !own} onClick={() => void store(null)}>
          Reset
        </button>
        <Saved state={result} />
      </div>
    </form>
  );
}

/** The per-model settings, over the page. */
export function Drawer({
  model,
  caps,
  onClose,
  onDefaultsChanged,
}: {
  model: ImageModelInfo;
  caps: ImageCapabilities | undefined;
  onClose: () => void;
  onDefaultsChanged: () => void;
}) {
  return (
    <div className="images__drawer-backdrop" onClick={onClose}>
      <aside
        className="images__drawer card"
        role="dialog"
        aria-modal="true"
        aria-label={`Settings of ${model.name}`}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === "Escape" && onClose()}
      >
        <div className="images__drawer-head">
          <h2 className="card__title">{model.name}</h2>
          <button className="button button--quiet" type="button" onClick={onClose} autoFocus>
            Close
          </button>
        </div>
        <OverridesSection model={model} caps={caps} />
        <DefaultsSection model={model} caps={caps} onChanged={onDefaultsChanged} />
      </aside>
    </div>
  );
}
