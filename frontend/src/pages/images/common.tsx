import { useState, type ReactNode } from "react";
import {
  admittedImageUrl,
  causeSentence,
  commandError,
  formatBytes,
  isIpcError,
  refusedSentence,
  unreadableSentence,
  type BrowseRequest,
} from "../../core";

export const CATALOG_OFF = "Catalog access is turned off";
export const WARM_FAILED = "The image model couldn't be preloaded; images will be slower.";

/** "6.5 GiB", "512 MiB", "3 B"; an unknown (0) size reads "—". */
export function formatSize(bytes: number): string {
  return bytes > 0 ? formatBytes(bytes) : "—";
}

/**
 * The sentence for a failed catalog call, naming what `request` asked for: switched-off access reads as such,
 * then why the catalog gave nothing, as far as it said.
 */
export function catalogError(e: unknown, accessOff: boolean, request: BrowseRequest): string {
  if (isIpcError(e) && e.kind === "invalid_input" && accessOff) return "Access is turned off in Settings.";
  const why = causeSentence(e, "catalog", request);
  if (why !== undefined) return why;
  if (isIpcError(e) && e.kind === "unauthorized") return refusedSentence("catalog", request);
  if (isIpcError(e) && e.kind === "bad_response") return unreadableSentence("catalog", request);
  return commandError(e, "catalog");
}

export function Confirm({
  title,
  children,
  action,
  onConfirm,
  onCancel,
}: {
  title: string;
  children: ReactNode;
  action: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <div className="images__backdrop">
      <div className="images__dialog card" role="dialog" aria-modal="true" aria-label={title}>
        <h2 className="card__title">{title}</h2>
        {children}
        <div className="images__dialog-actions">
          <button className="button button--quiet" type="button" onClick={onCancel} autoFocus>
            Cancel
          </button>
          <button className="button button--danger" type="button" onClick={onConfirm}>
            {action}
          </button>
        </div>
      </div>
    </div>
  );
}

/** A catalog picture: only from the catalog's hosts or a data URL, and blurred until clicked when `nsfw`. */
export function CatalogImage({ url, nsfw, alt }: { url: string | null | undefined; nsfw: boolean; alt: string }) {
  const [revealed, setRevealed] = useState(false);
  const src = admittedImageUrl(url);
  if (!src)
    return (
      <span className="images__thumb images__thumb--placeholder" role="img" aria-label={`${alt} (no picture)`} />
    );
  const blurred = nsfw && !revealed;
  return (
    <button
      type="button"
      className={blurred ? "images__thumb-button images__thumb--blurred" : "images__thumb-button"}
      onClick={() => setRevealed(true)}
      aria-label={blurred ? `Show ${alt}` : alt}
      disabled={!blurred}
    >
      <img className="images__thumb" src={src} alt={alt} loading="lazy" referrerPolicy="no-referrer" />
    </button>
  );
}

/** A bar with its bytes and percent; the label names it for assistive tools. */
export function ProgressBar({ downloaded, total, label }: { downloaded: number; total: number; label: string }) {
  const percent = total > 0 ? Math.max(0, Math.min(100, Math.floor((downloaded / total) * 100))) : undefined;
  return (
    <div className="images__progress">
      <div
        className="images__bar"
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div className="images__bar-fill" style={{ width: `${percent ?? 0}%` }} />
      </div>
      <span className="images__progress-text">
        {total > 0 ? `${formatSize(downloaded)} of ${formatSize(total)} · ${percent}%` : "Starting…"}
      </span>
    </div>
  );
}
