import { useEffect, useState } from "react";
import {
  director,
  generation,
  models,
  useEvent,
  type DirectorLoadReason,
  type DirectorSettings,
  type DirectorStatus,
  type ModelInfo,
  type RuntimeOverrides,
  type SamplingConfig,
} from "../../core";
import {
  launchForm,
  parseCtx,
  readLaunch,
  readSampling,
  samplingForm,
  SENTENCES,
  type LaunchForm,
  type Problems,
  type SamplingForm,
} from "../models/fields";
import { LaunchFields, SamplingFields, TextField } from "../models/OverrideFields";
import "../models/drawer.css";
import { SectionStatus } from "./SectionStatus";
import { useSection } from "./useSection";

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  const id = `settings-${title.toLowerCase().replace(/\s+/g, "-")}`;
  return (
    <section className="card settings-section settings-section--wide" aria-labelledby={id}>
      <h2 id={id} className="card__title">
        {title}
      </h2>
      {children}
    </section>
  );
}

// ---- Generation ---------------------------------------------------------------------------------

interface Generation {
  sampling: SamplingConfig | null;
  runtime: RuntimeOverrides;
}

export function GenerationSection() {
  const s = useSection<Generation>(async () => {
    const [sampling, runtime] = await Promise.all([generation.sampling(), generation.runtime()]);
    return { sampling, runtime };
  });
  const [engineDefaults, setEngineDefaults] = useState(true);
  const [sampling, setSampling] = useState<SamplingForm>(samplingForm(null));
  const [launch, setLaunch] = useState<LaunchForm>(launchForm(null));
  const [ctxText, setCtxText] = useState("");
  const [problems, setProblems] = useState<Problems>({});

  useEffect(() => {
    if (!s.data) return;
    setEngineDefaults(s.data.sampling === null);
    setSampling(samplingForm(s.data.sampling));
    setLaunch(launchForm(s.data.runtime));
    setCtxText(s.data.runtime.context_length ? String(s.data.runtime.context_length) : "");
  }, [s.data]);

  const save = async () => {
    if (!s.data) return;
    const readS = engineDefaults ? undefined : readSampling(sampling, s.data.sampling);
    const readL = readLaunch(launch);
    const found: Problems = { ...(readS?.problems ?? {}), ...readL.problems };
    const ctx = ctxText.trim() === "" ? null : parseCtx(ctxText);
    if (ctxText.trim() !== "" && ctx === null) found.ctx = SENTENCES.ctx;
    setProblems(found);
    if (Object.keys(found).length > 0) return;
    // The two fields the form does not show keep what is stored.
    const runtime: RuntimeOverrides = {
      ...readL.value,
      context_length: ctx,
      max_concurrent: s.data.runtime.max_concurrent ?? null,
      unified_kv_cache: s.data.runtime.unified_kv_cache ?? null,
    };
    await s.run(async () => {
      await generation.setSampling(readS ? readS.value : null);
      await generation.setRuntime(runtime);
    });
  };

  const disabled = !s.data || s.busy;
  return (
    <Section title="Generation">
      <p className="muted field__note">Defaults for every model without its own settings; used at the next load.</p>
      <h3 className="section__subtitle">Sampling</h3>
      <label className="field field--check">
        <input type="checkbox" checked={engineDefaults} disabled={disabled} onChange={(e) => setEngineDefaults(e.target.checked)} />
        Use the engine's defaults
      </label>
      <SamplingFields form={sampling} problems={problems} onChange={setSampling} disabled={disabled || engineDefaults} />
      <h3 className="section__subtitle">Launch</h3>
      <div className="override-grid">
        <TextField label="Context length" name="ctx" value={ctxText} placeholder="4096" problems={problems} disabled={disabled} onChange={setCtxText} />
      </div>
      <LaunchFields form={launch} problems={problems} onChange={setLaunch} disabled={disabled} />
      <div className="section__actions">
        <button className="button" type="button" onClick={save} disabled={disabled}>
          Save
        </button>
      </div>
      <SectionStatus outcome={s.outcome} loadError={s.loadError} />
    </Section>
  );
}

// ---- Director -----------------------------------------------------------------------------------

export const DIRECTOR_WORDS: Record<DirectorLoadReason, string> = {
  concurrent: "Both fit in GPU memory",
  unknown_vram: "GPU memory unknown",
  insufficient_vram: "Not enough GPU memory for both",
  same_as_active: "Same as the active model",
};

const PERSONAS = /^\d{1,10}$/;
export const PERSONAS_HINT = "Personas is a whole number, or empty for the default.";

interface Director {
  settings: DirectorSettings;
  models: ModelInfo[];
}

export function DirectorSection() {
  const s = useSection<Director>(async () => {
    const [settings, list] = await Promise.all([director.get(), models.list()]);
    return { settings, models: list };
  });
  // The store's last status: the snapshot's answer, then each announcement.
  const status = useEvent("director:status-changed")?.payload as DirectorStatus | undefined;
  const [modelId, setModelId] = useState("");
  const [personas, setPersonas] = useState("");
  const [mode, setMode] = useState<"auto" | "manual">("auto");

  useEffect(() => {
    director.status().catch(() => undefined);
  }, []);

  useEffect(() => {
    if (!s.data) return;
    setModelId(s.data.settings.director_model_id ?? "");
    setPersonas(s.data.settings.max_personas_override === null ? "" : String(s.data.settings.max_personas_override));
    setMode(s.data.settings.mode);
  }, [s.data]);

  const save = async () => {
    const text = personas.trim();
    const count = text === "" ? null : Number(text);
    if (text !== "" && (!PERSONAS.test(text) || (count as number) > 4_294_967_295)) {
      s.setOutcome({ status: "error", message: "That value isn't accepted.", hint: PERSONAS_HINT });
      return;
    }
    await s.run(() => director.set({ director_model_id: modelId === "" ? null : modelId, max_personas_override: count, mode }));
  };

  const disabled = !s.data || s.busy;
  return (
    <Section title="Director">
      <p className="muted field__note">The model that directs multi-persona chats beside the active model.</p>
      <div className="override-grid">
        <label className="field">
          Director model
          <select value={modelId} disabled={disabled} onChange={(e) => setModelId(e.target.value)}>
            <option value="">Same as active</option>
            {(s.data?.models ?? []).map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          Mode
          <select value={mode} disabled={disabled} onChange={(e) => setMode(e.target.value as "auto" | "manual")}>
            <option value="auto">Automatic</option>
            <option value="manual">Manual</option>
          </select>
        </label>
        <label className="field">
          Most personas
          <input type="text" inputMode="numeric" value={personas} placeholder="Default" disabled={disabled} onChange={(e) => setPersonas(e.target.value)} />
        </label>
      </div>
      <p className="field__note" role="status" aria-label="Director status">
        {status ? DIRECTOR_WORDS[status.load_reason] : "—"}
        {status?.vram_free_mib != null ? ` (${status.vram_free_mib} MiB free)` : ""}
      </p>
      <div className="section__actions">
        <button className="button" type="button" onClick={save} disabled={disabled}>
          Save
        </button>
      </div>
      <SectionStatus outcome={s.outcome} loadError={s.loadError} />
    </Section>
  );
}
