import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  commandError,
  engineFailureCause,
  formatBytes,
  hardware,
  lastEvent,
  loadFailureSentence,
  models,
  onEvent,
  settings,
  status,
  unlessUnbuilt,
  useEvent,
  type EngineStatus,
  type ModelInfo,
  type RunnerStatus,
  type RuntimeCounters,
  type RuntimeMetrics,
  type SystemMetrics,
} from "../../core";
import { navigate } from "../../router";
import { useLinkStatus } from "../phones/linkStatus";
import { keyringBlock, pairingBlock } from "../phones/pairingReadiness";
import { requestPairing } from "../phones/pairRequest";
import { useLive } from "./live";

function Card({ title, children, busy }: { title: string; children: ReactNode; busy?: boolean }) {
  const id = `home-${title.toLowerCase().replace(/\s+/g, "-")}`;
  return (
    <section className="card home-card" aria-labelledby={id} aria-busy={busy || undefined}>
      <h2 id={id} className="card__title">
        {title}
      </h2>
      {children}
    </section>
  );
}

function Skeleton() {
  return <div className="home-card__skeleton" data-testid="skeleton" />;
}

/** A horizontal bar for a share (0 to 100). */
export function Meter({ label, percent, tone }: { label: string; percent: number; tone?: "ok" | "tight" | "swap" }) {
  const p = Math.max(0, Math.min(100, Number.isFinite(percent) ? percent : 0));
  return (
    <div
      className={`meter${tone ? ` meter--${tone}` : ""}`}
      role="meter"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(p)}
    >
      <div className="meter__fill" style={{ width: `${p}%` }} />
    </div>
  );
}

// ---- Engine -------------------------------------------------------------------------------------

const STAGE_WORDS: Record<string, string> = {
  probing: "Checking the engine",
  installing: "Installing the engine",
  starting: "Starting",
  warming: "Loading the model",
  ready: "Ready",
  failed: "Couldn't start",
  unloaded: "Unloaded",
};
const IN_PROGRESS = new Set(["probing", "installing", "starting", "warming"]);

/** The installed models with the active one, kept current by the list and active-model events. */
function useModels() {
  const [list, setList] = useState<ModelInfo[] | undefined>(undefined);
  const [error, setError] = useState<unknown>(undefined);
  const call = useRef(0);
  const refresh = useCallback(() => {
    const id = ++call.current;
    models.list().then(
      (l) => id === call.current && (setList(l), setError(undefined)),
      (e: unknown) => id === call.current && setError(e),
    );
  }, []);
  useEffect(() => {
    refresh();
    const stops = [
      onEvent("model_list_changed", (p) => {
        if (!Array.isArray(p)) return refresh();
        call.current++;
        setList(p as ModelInfo[]);
      }),
      onEvent("settings:active-model-changed", refresh),
      onEvent("engine:auto_loaded", refresh),
    ];
    return () => stops.forEach((s) => s());
  }, [refresh]);
  return { list, error, active: list?.find((m) => m.active) };
}

/**
 * The sentence for a failed engine: the cause, led by the file that failed when one model's did, in the
 * words the core's note uses when another model stands in for it.
 */
function failureSentence(s: EngineStatus): string {
  const cause = engineFailureCause(s);
  return typeof s.file_name === "string" && s.file_name !== "" ? `${s.file_name} couldn't be started: ${cause}` : cause;
}

export function EngineCard() {
  const engine = useLive<EngineStatus>("engine_status:changed", status.engine);
  const install = useEvent("engine_install:progress")?.payload as { percent?: number } | undefined;
  const { list, active, error: listError } = useModels();
  const [retrying, setRetrying] = useState(false);
  const [retryError, setRetryError] = useState<string | undefined>(undefined);

  const s = engine.value;
  const noModels = list !== undefined && list.length === 0;
  const percent =
    s?.stage === "installing" && typeof install?.percent === "number" ? install.percent : (s?.percent ?? 0);

  const retry = async () => {
    if (!active) return;
    setRetrying(true);
    setRetryError(undefined);
    try {
      await models.warm(active.id);
    } catch (e) {
      setRetryError(loadFailureSentence(e));
    } finally {
      setRetrying(false);
    }
  };

  let body: ReactNode;
  if (noModels) {
    body = (
      <>
        <p className="home-card__figure">No language model yet</p>
        <p className="muted">Find one that fits this computer.</p>
        <button className="button" type="button" onClick={() => navigate("/discover")}>
          Discover
        </button>
      </>
    );
  } else if (!s) {
    body = engine.error ? <p role="alert">{commandError(engine.error)}</p> : <Skeleton />;
  } else {
    body = (
      <>
        <p className="home-card__figure" role="status" aria-label="Engine stage">
          {STAGE_WORDS[s.stage] ?? s.stage}
          {IN_PROGRESS.has(s.stage) ? ` ${Math.round(percent)}%` : ""}
        </p>
        {IN_PROGRESS.has(s.stage) && <Meter label="Engine progress" percent={percent} />}
        <p className="home-card__line">
          <span className="muted">Model </span>
          <span aria-label="Active model">{active ? active.name : list === undefined && !listError ? "…" : "None"}</span>
        </p>
        {s.stage === "failed" && (
          <p className="home-card__error" role="alert">
            {failureSentence(s)}
          </p>
        )}
        {s.stage === "ready" && typeof s.detail === "string" && s.detail.trim() !== "" && (
          // The model picked first could not be started: which one serves instead, and why.
          <p className="home-card__line muted" aria-label="Engine note">
            {s.detail.trim()}
          </p>
        )}
        {(s.stage === "failed" || s.stage === "unloaded") && active && (
          <button className="button" type="button" disabled={retrying} onClick={retry}>
            {retrying ? "Loading…" : s.stage === "failed" ? "Retry" : "Load"}
          </button>
        )}
        {retryError && (
          <p className="home-card__error" role="alert">
            {retryError}
          </p>
        )}
      </>
    );
  }
  return (
    <Card title="Engine" busy={!s && !noModels && !engine.error}>
      {body}
    </Card>
  );
}

// ---- Phones -------------------------------------------------------------------------------------

const LINK_WORDS: Record<string, string> = {
  idle: "Off",
  starting: "Starting",
  waiting_for_peer: "Waiting for a phone",
  connected: "Connected",
  stopping: "Stopping",
  failed: "Couldn't start",
};

export const PHONES_CANT_CONNECT = "Phones can't connect";

export function PhonesCard() {
  const { status: link, error, refresh } = useLinkStatus();
  // As on the Phones page: when no code could pair, why and what to do stand in place of the button.
  const blocked = pairingBlock(link);
  // A link that waits while the keyring stands in the way lets no phone in: the headline says so, as the
  // Phones page does. A missing keyring stays a notice there: phones pair and connect.
  const unreachable = link?.state === "waiting_for_peer" ? keyringBlock(link) : undefined;
  useEffect(() => {
    const stops = (["device:online", "device:offline"] as const).map((n) => onEvent(n, () => void refresh()));
    return () => stops.forEach((s) => s());
  }, [refresh]);
  const names = link?.peers.map((p) => p.display_name) ?? [];
  return (
    <Card title="Phones" busy={!link && !error}>
      {link ? (
        <>
          <p className={unreachable ? "home-card__figure home-card__figure--blocked" : "home-card__figure"} aria-label="Phone link">
            {unreachable ? PHONES_CANT_CONNECT : (LINK_WORDS[link.state] ?? link.state)}
          </p>
          {names.length > 0 ? (
            <ul className="home-card__list" aria-label="Connected phones">
              {names.map((n, i) => (
                <li key={`${n}-${i}`}>{n}</li>
              ))}
            </ul>
          ) : (
            <p className="muted">No phone connected.</p>
          )}
        </>
      ) : error ? (
        <p role="alert">{commandError(error)}</p>
      ) : (
        <Skeleton />
      )}
      {blocked ? (
        <div className="pairing-blocked" role="status" aria-label="Pairing unavailable">
          <p className="section__status section__status--error">{blocked.why}</p>
          <p>{blocked.fix}</p>
        </div>
      ) : (
        <button
          className="button"
          type="button"
          onClick={() => {
            requestPairing();
            navigate("/phones");
          }}
        >
          Pair a phone
        </button>
      )}
    </Card>
  );
}

// ---- Host ---------------------------------------------------------------------------------------

const HEADROOM_WORDS: Record<SystemMetrics["headroom"], string> = {
  ok: "Plenty of room",
  tight: "Tight",
  swap: "May swap",
};

export function HostCard() {
  const metrics = useEvent("system_metrics:tick")?.payload as SystemMetrics | undefined;
  const [gpuName, setGpuName] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    unlessUnbuilt(hardware.capabilities()).then(
      (c) => live && setGpuName(c?.gpu_name ?? null),
      () => live && setGpuName(null),
    );
    return () => {
      live = false;
    };
  }, []);

  if (!metrics)
    return (
      <Card title="This computer" busy>
        <Skeleton />
      </Card>
    );
  const vramKnown = metrics.vram_total_mb !== null && metrics.vram_used_mb !== null && metrics.vram_total_mb > 0;
  return (
    <Card title="This computer">
      <p className="home-card__line">
        <span className="muted">Free memory </span>
        <span aria-label="Free memory">{formatBytes(metrics.free_ram_bytes)}</span>
        <span className={`home-chip home-chip--${metrics.headroom}`}>{HEADROOM_WORDS[metrics.headroom] ?? metrics.headroom}</span>
      </p>
      <Meter label="Free memory" percent={metrics.free_ram_ratio_pct} tone={metrics.headroom} />
      {vramKnown ? (
        <>
          <p className="home-card__line">
            <span className="muted">GPU memory </span>
            <span aria-label="GPU memory">
              {formatBytes(metrics.vram_used_mb! * 1024 ** 2)} of {formatBytes(metrics.vram_total_mb! * 1024 ** 2)} used
            </span>
          </p>
          <Meter label="GPU memory used" percent={(metrics.vram_used_mb! / metrics.vram_total_mb!) * 100} />
        </>
      ) : (
        <p className="muted">GPU memory unknown</p>
      )}
      {gpuName && <p className="home-card__line muted">{gpuName}</p>}
    </Card>
  );
}

// ---- Live ---------------------------------------------------------------------------------------

/** Lets tests start from a fresh page load. */
export function resetLiveForTests() {
  celebrationAsked = false;
}

export function LiveCard() {
  // The core counts a phone's chat once its stream served a token; the page counts nothing itself.
  const metrics = useEvent("runtime_metrics:changed")?.payload as RuntimeMetrics | undefined;
  const tps = typeof metrics?.tps === "number" && Number.isFinite(metrics.tps) ? metrics.tps : 0;
  return (
    <Card title="Live">
      {metrics?.streaming ? (
        <>
          <p className="home-card__figure" aria-label="Tokens per second">
            {tps.toFixed(1)} tokens/s
          </p>
          <p className="home-card__line">
            <span className="muted">Context </span>
            <span aria-label="Context used">
              {metrics.ctx_used.toLocaleString("en")}
              {metrics.ctx_max > 0 ? ` of ${metrics.ctx_max.toLocaleString("en")}` : ""}
            </span>
          </p>
          {metrics.ctx_max > 0 && <Meter label="Share of the context used" percent={(metrics.ctx_used / metrics.ctx_max) * 100} />}
        </>
      ) : (
        <p className="muted">No chat running.</p>
      )}
    </Card>
  );
}

// ---- Today --------------------------------------------------------------------------------------

function speed(v: number | null | undefined): string {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? `${v.toFixed(1)}` : "—";
}

export function TodayCard() {
  const counters = useLive<RuntimeCounters>("runtime_counters:changed", status.counters);
  if (counters.unbuilt) return null;
  const c = counters.value;
  return (
    <Card title="Today" busy={counters.loading}>
      {c ? (
        <dl className="home-card__facts">
          <dt>Chats</dt>
          <dd aria-label="Chats today">{c.chats_today}</dd>
          <dt>Tokens</dt>
          <dd aria-label="Tokens today">{c.tokens_today.toLocaleString("en")}</dd>
          <dt>Last speeds</dt>
          <dd aria-label="Last speeds">{c.recent_tps_samples.slice(0, 3).map(speed).join(" · ")} tokens/s</dd>
        </dl>
      ) : counters.error ? (
        <p role="alert">{commandError(counters.error)}</p>
      ) : (
        <Skeleton />
      )}
    </Card>
  );
}

// ---- Images -------------------------------------------------------------------------------------

const WARM_WORDS: Record<string, string> = { idle: "Not loaded", warming: "Loading", warm: "Loaded" };

export function ImagesCard() {
  const runner = useLive<RunnerStatus>("image_runner_install:done", status.runner);
  const warm = useEvent("image_model_warm:progress")?.payload as { stage?: string } | undefined;
  const failed = useEvent("image_model_warm:failed");
  const activeEvent = useEvent("settings:active-image-model-changed")?.payload as { model_id?: string | null } | undefined;
  const [activeId, setActiveId] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    settings.get().then(
      (s) => live && setActiveId(typeof s.active_image_model_id === "string" ? s.active_image_model_id : null),
      () => live && setActiveId(null),
    );
    return () => {
      live = false;
    };
  }, []);
  if (runner.unbuilt || (!runner.value && runner.error)) return null;
  const r = runner.value;
  const model = activeEvent && "model_id" in activeEvent ? (activeEvent.model_id ?? null) : activeId;
  const failedLast = failed !== undefined && (lastEvent("image_model_warm:progress")?.seq ?? 0) < failed.seq;
  const state = failedLast ? "idle" : (warm?.stage ?? r?.image_warm_state ?? "idle");
  return (
    <Card title="Images" busy={!r}>
      {r ? (
        <>
          <p className="home-card__line">
            <span className="muted">Model </span>
            <span aria-label="Active image model">{model || "None"}</span>
          </p>
          <p className="home-card__line" aria-label="Image model state">
            {WARM_WORDS[state] ?? state}
          </p>
        </>
      ) : (
        <Skeleton />
      )}
    </Card>
  );
}

// ---- First handshake ----------------------------------------------------------------------------

let celebrationAsked = false;

/** True once the core handed out the one-time celebration of the first phone to connect. */
export function useFirstHandshakeBanner(): [boolean, () => void] {
  const [show, setShow] = useState(false);
  useEffect(() => {
    const ask = () => {
      if (celebrationAsked) return;
      celebrationAsked = true;
      unlessUnbuilt(status.takeCelebration()).then(
        (first) => first === true && setShow(true),
        () => undefined,
      );
    };
    if (lastEvent("device:online")) ask();
    return onEvent("device:online", ask);
  }, []);
  return [show, () => setShow(false)];
}
