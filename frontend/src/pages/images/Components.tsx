import { useEffect, useState } from "react";
import {
  commandError,
  images,
  onEvent,
  useEvent,
  type FluxStatus,
  type ImageRunnerStatus,
  type PhotoMakerStatus,
} from "../../core";
import { Confirm, formatSize, ProgressBar } from "./common";
import { failureSentence } from "./installs";

const SLOT_WORDS: Record<string, string> = { vae: "VAE", clip_l: "CLIP-L", t5xxl: "T5-XXL" };

/** A UNet-only Flux model is installed and at least one companion file is missing. */
export function fluxFilesMissing(s: FluxStatus | undefined): boolean {
  return !!s && s.has_flux_unet_only_model && !(s.vae_installed && s.clip_l_installed && s.t5xxl_installed);
}

function record(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" ? (v as Record<string, unknown>) : {};
}

function RunnerCard() {
  // The store's last status (a check's answer or an install's announcement); null while checking, undefined
  // when this version has no answer.
  const stored = useEvent("image_runner_install:done")?.payload as ImageRunnerStatus | undefined;
  const [answer, setAnswer] = useState<ImageRunnerStatus | undefined | null>(null);
  const [checking, setChecking] = useState(false);
  const check = () => {
    setChecking(true);
    images
      .runner()
      .then(setAnswer, () => setAnswer(undefined))
      .finally(() => setChecking(false));
  };
  useEffect(() => {
    check();
  }, []);
  const status = stored ?? answer;
  return (
    <section className="card images__card" aria-label="Image runner">
      <h2 className="card__title">Image runner</h2>
      {status === null ? (
        <p role="status">Checking…</p>
      ) : status === undefined ? (
        <p className="muted">The runner's status isn't available in this version.</p>
      ) : status.installed ? (
        <p>
          Installed{status.path ? <span className="images__path muted"> · {status.path}</span> : null}
        </p>
      ) : (
        <p>The image programs come with the app but aren't in this installation; a paired phone can fetch them.</p>
      )}
      <button className="button button--quiet" type="button" disabled={checking} onClick={check}>
        Check again
      </button>
    </section>
  );
}

function PhotoMakerCard() {
  const [status, setStatus] = useState<PhotoMakerStatus | undefined | null>(null);
  const [busy, setBusy] = useState<"install" | "uninstall" | undefined>(undefined);
  const [progress, setProgress] = useState<{ downloaded: number; total: number } | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [confirming, setConfirming] = useState(false);

  useEffect(() => {
    images.photoMaker().then(setStatus, (e: unknown) => {
      setStatus(undefined);
      setError(commandError(e));
    });
    const stops = [
      onEvent("photomaker_install:progress", (p) => {
        const e = record(p);
        setProgress({
          downloaded: typeof e.downloaded === "number" ? e.downloaded : 0,
          total: typeof e.total === "number" ? e.total : 0,
        });
      }),
      onEvent("photomaker_install:failed", (p) => {
        const reason = record(p).reason;
        setError(failureSentence(typeof reason === "string" ? reason : "internal_error", record(p).hint, p, "Install PhotoMaker"));
      }),
    ];
    return () => stops.forEach((s) => s());
  }, []);

  const run = async (action: "install" | "uninstall") => {
    setBusy(action);
    setError(undefined);
    setProgress(undefined);
    try {
      setStatus(action === "install" ? await images.installPhotoMaker() : await images.uninstallPhotoMaker());
    } catch (e) {
      // The failed event's reason says more than the command's kind; keep it when it came first.
      setError((seen) => seen ?? commandError(e));
    } finally {
      setBusy(undefined);
      setProgress(undefined);
    }
  };

  return (
    <section className="card images__card" aria-label="PhotoMaker">
      <h2 className="card__title">PhotoMaker</h2>
      <p className="muted">Keeps a face consistent across pictures with SDXL models.</p>
      {status === null && <p role="status">Checking…</p>}
      {status && (
        <p>
          {status.installed ? "Installed" : "Not installed"}
          {status.supported ? " · the active model can use a face reference" : ""}
          {status.active_family_sdxl && !status.installed ? " · the active model is SDXL and could use it" : ""}
        </p>
      )}
      {busy === "install" &&
        (progress ? (
          <ProgressBar downloaded={progress.downloaded} total={progress.total} label="Installing PhotoMaker" />
        ) : (
          <p role="status">
            <span className="spinner" aria-hidden="true" /> Installing…
          </p>
        ))}
      {error && (
        <p className="images__error" role="alert">
          {error}
        </p>
      )}
      {status && (
        <div className="images__form-actions">
          {!status.installed && (
            <button className="button" type="button" disabled={busy !== undefined} onClick={() => void run("install")}>
              Install PhotoMaker
            </button>
          )}
          {status.installed && (
            <button className="button button--danger" type="button" disabled={busy !== undefined} onClick={() => setConfirming(true)}>
              Uninstall PhotoMaker
            </button>
          )}
        </div>
      )}
      {confirming && (
        <Confirm
          title="Uninstall PhotoMaker?"
          action="Uninstall"
          onCancel={() => setConfirming(false)}
          onConfirm={() => {
            setConfirming(false);
            void run("uninstall");
          }}
        >
          <p>Its weights are deleted from disk; phones can no longer keep a face with SDXL models.</p>
        </Confirm>
      )}
    </section>
  );
}

interface FluxProgress {
  slot?: string;
  downloaded: number;
  total: number;
}

function FluxCard({ status, onChanged }: { status: FluxStatus | undefined; onChanged: () => void }) {
  const [installId, setInstallId] = useState<string | undefined>(undefined);
  const [progress, setProgress] = useState<FluxProgress | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);

  useEffect(() => {
    const mine = (p: unknown) => installId !== undefined && record(p).install_id === installId;
    const stops = [
      onEvent("flux_companions_install:progress", (p) => {
        if (!mine(p)) return;
        const e = record(p);
        setProgress({
          slot: typeof e.slot === "string" ? e.slot : undefined,
          downloaded: typeof e.overall_downloaded === "number" ? e.overall_downloaded : 0,
          total: typeof e.overall_total === "number" ? e.overall_total : 0,
        });
      }),
      onEvent("flux_companions_install:done", (p) => {
        if (!mine(p)) return;
        setInstallId(undefined);
        setProgress(undefined);
        if (record(p).installed === false) setError("Some companion files couldn't be placed; try again.");
        onChanged();
      }),
      onEvent("flux_companions_install:failed", (p) => {
        if (!mine(p)) return;
        const e = record(p);
        setInstallId(undefined);
        setProgress(undefined);
        const reason = typeof e.reason === "string" ? e.reason : "internal_error";
        if (reason !== "cancelled") setError(failureSentence(reason, e.hint, e, "Install"));
        onChanged();
      }),
    ];
    return () => stops.forEach((s) => s());
  }, [installId, onChanged]);

  const install = async () => {
    setBusy(true);
    setError(undefined);
    try {
      setInstallId(await images.installFlux());
    } catch (e) {
      setError(commandError(e));
    } finally {
      setBusy(false);
    }
  };
  const cancel = async () => {
    if (!installId) return;
    try {
      await images.cancelFlux(installId);
    } catch (e) {
      setError(commandError(e));
    }
  };

  const all = status && status.vae_installed && status.clip_l_installed && status.t5xxl_installed;
  return (
    <section className="card images__card" aria-label="Flux companion files">
      <h2 className="card__title">Flux companion files</h2>
      <p className="muted">Flux models that ship only their diffusion weights need the VAE, CLIP-L and T5-XXL files.</p>
      {status === undefined ? (
        <p className="muted">Their status isn't available in this version.</p>
      ) : (
        <ul className="images__slots">
          <li>VAE: {status.vae_installed ? "installed" : "missing"}</li>
          <li>CLIP-L: {status.clip_l_installed ? "installed" : "missing"}</li>
          <li>T5-XXL: {status.t5xxl_installed ? "installed" : "missing"}</li>
        </ul>
      )}
      {installId && (
        <div>
          <ProgressBar downloaded={progress?.downloaded ?? 0} total={progress?.total ?? 0} label="Installing the Flux companion files" />
          {progress?.slot && <p className="images__sub">Now: {SLOT_WORDS[progress.slot] ?? progress.slot}</p>}
        </div>
      )}
      {error && (
        <p className="images__error" role="alert">
          {error}
        </p>
      )}
      <div className="images__form-actions">
        {installId ? (
          <button className="button button--quiet" type="button" onClick={() => void cancel()}>
            Cancel
          </button>
        ) : (
          status &&
          !all && (
            <button className="button" type="button" disabled={busy} onClick={() => void install()}>
              Install ({formatSize(status.total_missing_bytes)})
            </button>
          )
        )}
      </div>
    </section>
  );
}

export function Components({ flux, onFluxChanged }: { flux: FluxStatus | undefined; onFluxChanged: () => void }) {
  return (
    <div className="images__components">
      <RunnerCard />
      <PhotoMakerCard />
      <FluxCard status={flux} onChanged={onFluxChanged} />
    </div>
  );
}
