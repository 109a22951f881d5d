import { useCallback, useEffect, useRef, useState } from "react";
import { Page } from "../components/Page";
import {
  commandError,
  images,
  latestOnly,
  onEvent,
  type FitReport,
  type FluxStatus,
  type ImageCapabilities,
  type ImageModelInfo,
  type LoraBinding,
  type LoraInfo,
} from "../core";
import { Components, fluxFilesMissing } from "./images/Components";
import { Drawer } from "./images/Drawer";
import { GetModels } from "./images/GetModels";
import { LorasTab } from "./images/LorasTab";
import { ModelsTab, type Warm, type WarmStage } from "./images/ModelsTab";
import "./images/images.css";

type Tab = "models" | "loras" | "get" | "components";
const TABS: { id: Tab; label: string }[] = [
  { id: "models", label: "Models" },
  { id: "loras", label: "LoRAs" },
  { id: "get", label: "Get models" },
  { id: "components", label: "Components" },
];

type Load<T> = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; value: T };

function record(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" ? (v as Record<string, unknown>) : {};
}

/** The LoRA list with the active list the core stored applied to it. */
export function applyActiveLoras(loras: LoraInfo[], stored: LoraBinding[]): LoraInfo[] {
  const byId = new Map(stored.map((b) => [b.id, b.weight]));
  return loras.map((l) => {
    const weight = byId.get(l.id);
    return weight === undefined ? { ...l, active: false, weight: 1 } : { ...l, active: true, weight };
  });
}

export function ImagesPage() {
  const [tab, setTab] = useState<Tab>("models");
  const [models, setModels] = useState<Load<ImageModelInfo[]>>({ state: "loading" });
  const [report, setReport] = useState<FitReport | undefined>(undefined);
  const [loras, setLoras] = useState<LoraInfo[]>([]);
  const [caps, setCaps] = useState<ImageCapabilities | undefined>(undefined);
  const [flux, setFlux] = useState<FluxStatus | undefined>(undefined);
  const [runnerStage, setRunnerStage] = useState<WarmStage>("idle");
  // The warm state the events told, once one came; until then the runner's status counts for the active model.
  const [warmEvent, setWarmEvent] = useState<Warm | undefined>(undefined);
  const [drawerId, setDrawerId] = useState<string | undefined>(undefined);
  const latest = useRef({ models: latestOnly(), fit: latestOnly(), loras: latestOnly(), flux: latestOnly() });

  const refreshModels = useCallback(() => {
    latest.current.models(images.models()).then(
      (value) => setModels({ state: "ready", value }),
      (e: unknown) => setModels({ state: "failed", message: commandError(e) }),
    );
    latest.current.fit(images.fit()).then(setReport, () => setReport(undefined));
  }, []);
  const refreshLoras = useCallback(() => {
    latest.current.loras(images.loras()).then(setLoras, () => undefined);
  }, []);
  const refreshFlux = useCallback(() => {
    latest.current.flux(images.flux()).then(setFlux, () => setFlux(undefined));
  }, []);

  useEffect(() => {
    refreshModels();
    refreshLoras();
    refreshFlux();
    images.capabilities().then(setCaps, () => undefined);
    images.runner().then(
      (r) => r && setRunnerStage(r.image_warm_state),
      () => undefined,
    );
    const stops = [
      onEvent("image_model_warm:progress", (p) => {
        const e = record(p);
        const modelId = typeof e.model_id === "string" ? e.model_id : null;
        // Clearing the active model reports "warm" with no model: nothing is resident then.
        const stage: WarmStage = e.stage === "warming" ? "warming" : modelId === null ? "idle" : "warm";
        setWarmEvent({ modelId, stage, failed: false });
      }),
      onEvent("image_model_warm:failed", (p) => {
        const e = record(p);
        setWarmEvent({ modelId: typeof e.model_id === "string" ? e.model_id : null, stage: "idle", failed: true });
      }),
      onEvent("settings:active-image-model-changed", refreshModels),
      onEvent("settings:active-loras-changed", (p) => {
        const stored = record(p).loras;
        if (Array.isArray(stored)) setLoras((l) => applyActiveLoras(l, stored as LoraBinding[]));
        else refreshLoras();
      }),
      onEvent("image_model_install:done", () => {
        refreshModels();
        refreshFlux();
      }),
      onEvent("image_lora_install:done", refreshLoras),
      onEvent("flux_companions_install:done", refreshFlux),
    ];
    return () => stops.forEach((s) => s());
  }, [refreshModels, refreshLoras, refreshFlux]);

  const list = models.state === "ready" ? models.value : [];
  const active = list.find((m) => m.active);
  const warm: Warm = warmEvent ?? { modelId: active?.id ?? null, stage: runnerStage, failed: false };
  const drawerModel = list.find((m) => m.id === drawerId);

  const activate = async (modelId: string | null) => {
    const before = warmEvent;
    setWarmEvent({ modelId, stage: "idle", failed: false });
    try {
      await images.setActive(modelId);
    } catch (e) {
      // Refused before anything changed: the resident model is as it was.
      setWarmEvent(before);
      throw e;
    } finally {
      refreshModels();
      refreshLoras();
    }
  };
  const unload = async () => {
    await images.unload();
    setWarmEvent({ modelId: active?.id ?? null, stage: "idle", failed: false });
  };
  const remove = async (m: ImageModelInfo) => {
    try {
      await images.deleteModel(m.id);
      if (drawerId === m.id) setDrawerId(undefined);
    } finally {
      refreshModels();
      refreshFlux();
    }
  };

  let modelsBody;
  if (models.state === "failed") {
    modelsBody = (
      <div className="card images__failure" role="alert">
        <p>{models.message}</p>
        <button className="button" type="button" onClick={refreshModels}>
          Try again
        </button>
      </div>
    );
  } else if (models.state === "loading") {
    modelsBody = (
      <div className="card images__card" aria-busy="true" aria-label="Loading image models">
        {[0, 1, 2].map((i) => (
          <div key={i} className="images__skeleton" data-testid="skeleton-row" />
        ))}
      </div>
    );
  } else if (models.value.length === 0) {
    modelsBody = (
      <div className="card images__empty">
        <h2 className="card__title">No image models yet</h2>
        <p className="muted">Install one to let your phones make pictures on this computer.</p>
        <button className="button" type="button" onClick={() => setTab("get")}>
          Get models
        </button>
      </div>
    );
  } else {
    modelsBody = (
      <ModelsTab
        models={models.value}
        report={report}
        warm={warm}
        onActivate={activate}
        onUnload={unload}
        onDelete={remove}
        onSettings={(m) => setDrawerId(m.id)}
      />
    );
  }

  return (
    <Page title="Images" lead="Image models for your phones, run on this computer.">
      {fluxFilesMissing(flux) && (
        <div className="images__banner" role="alert">
          <span>A Flux model here needs its companion files before it can make pictures.</span>
          <button className="button" type="button" onClick={() => setTab("components")}>
            Get the files
          </button>
        </div>
      )}
      <div className="images__tabs" role="tablist" aria-label="Image sections">
        {TABS.map((t) => (
          <button
            key={t.id}
            id={`images-tab-${t.id}`}
            type="button"
            role="tab"
            aria-selected={tab === t.id}
            aria-controls="images-panel"
            className={tab === t.id ? "images__tab images__tab--active" : "images__tab"}
            onClick={() => setTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="images-panel" aria-labelledby={`images-tab-${tab}`}>
        {tab === "models" && modelsBody}
        {tab === "loras" && <LorasTab loras={loras} onChanged={(stored) => setLoras((l) => applyActiveLoras(l, stored))} onDeleted={refreshLoras} />}
        {tab === "get" && <GetModels />}
        {tab === "components" && <Components flux={flux} onFluxChanged={refreshFlux} />}
      </div>
      {drawerModel && (
        <Drawer model={drawerModel} caps={caps} onClose={() => setDrawerId(undefined)} onDefaultsChanged={refreshModels} />
      )}
    </Page>
  );
}
