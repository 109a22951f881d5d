import { useEffect, useState } from "react";
import { Page } from "../components/Page";
import { commandError, isIpcError, reasonSentence } from "../core";
import {
  downloads,
  isLive,
  startDownloads,
  useDownloadRows,
  type DownloadRow,
  type FailureCause,
  type FailureClass,
  type RowFailure,
  type SwitchedOff,
} from "../core/downloads";
import type { DownloadsNotice } from "../core/commands";
import "./downloads/downloads.css";

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"] as const;

function unitFor(bytes: number): number {
  let i = 0;
  while (i < UNITS.length - 1 && bytes >= 1024 ** (i + 1)) i++;
  return i;
}

function inUnit(bytes: number, unit: number): string {
  const v = bytes / 1024 ** unit;
  return unit === 0 ? String(Math.round(v)) : v.toFixed(1);
}

/** "1.2 GiB", "0 B". */
export function formatBytes(bytes: number): string {
  const unit = unitFor(Math.max(0, bytes));
  return `${inUnit(Math.max(0, bytes), unit)} ${UNITS[unit]}`;
}

/** "1.2 of 4.7 GiB": both in the total's unit. */
export function formatProgress(downloaded: number, total: number): string {
  const unit = unitFor(total);
  return `${inUnit(Math.min(downloaded, total), unit)} of ${inUnit(total, unit)} ${UNITS[unit]}`;
}

function percentOf(row: DownloadRow): number | undefined {
  if (row.total <= 0) return row.percent;
  return Math.max(0, Math.min(100, Math.floor((row.downloaded / row.total) * 100)));
}

const STAGE_WORDS: Record<DownloadRow["phase"], string> = {
  queued: "Waiting",
  downloading: "Downloading",
  verifying: "Verifying…",
  finishing: "Finishing…",
  paused: "Paused",
  failed: "Failed",
  done: "Installed",
};

const ENGINE_STAGE_WORDS: Record<string, string> = {
  downloading: "Downloading",
  verifying: "Verifying…",
  extracting: "Unpacking…",
  starting: "Starting…",
};

function stageWords(row: DownloadRow): string {
  if (row.kind === "engine" && row.stage && row.phase !== "done" && row.phase !== "failed")
    return ENGINE_STAGE_WORDS[row.stage] ?? STAGE_WORDS[row.phase];
  return STAGE_WORDS[row.phase];
}

/** "Installed, but a test run failed." with the reason's sentence and the hint. */
export function warningSentence(row: DownloadRow): string {
  if (!row.warning) return "";
  const parts = ["Installed, but a test run failed.", reasonSentence(row.warning.reason)];
  if (row.warning.hint && row.warning.hint.trim() !== "") parts.push(row.warning.hint.trim());
  return parts.join(" ");
}

function bytesLine(row: DownloadRow): string {
  // A failed download keeps no part file: its last count would say it holds bytes it no longer has.
  if (row.phase === "failed") return "";
  if (row.phase === "paused")
    return `Paused at ${row.total > 0 ? formatProgress(row.downloaded, row.total) : formatBytes(row.downloaded)}`;
  if (row.total > 0) return formatProgress(row.downloaded, row.total);
  if (row.downloaded > 0) return formatBytes(row.downloaded);
  return "";
}

type ClassedFailure = Exclude<FailureClass, "other">;

/** What stopped the download, then what the row's button does about it: Resume on a paused row, Retry on a failed one. */
const CLASS_SENTENCES: Record<ClassedFailure, { paused: string; failed: string }> = {
  rate_limited: {
    paused: "The server asked us to slow down: try again later.",
    failed: "The server asked us to slow down: try again later.",
  },
  server_failed: {
    paused: "The server ran into a problem. Resume tries again.",
    failed: "The server ran into a problem. Retry to try again.",
  },
  connection_lost: {
    paused: "The connection was lost. Resume continues where it stopped.",
    failed: "The connection was lost. Retry to download it again.",
  },
  stalled: {
    paused: "No data arrived for a while. Resume continues where it stopped.",
    failed: "No data arrived for a while. Retry to download it again.",
  },
  wrong_range: {
    paused: "The server sent the wrong part of the file. Resume tries again.",
    failed: "The server sent the wrong part of the file. Retry downloads it from the start.",
  },
  not_available: {
    paused: "The file wasn't found, or the server doesn't allow downloading it.",
    failed: "The file wasn't found, or the server doesn't allow downloading it.",
  },
  checksum: {
    paused: "The downloaded file didn't match its checksum.",
    failed: "The downloaded file didn't match its checksum. Retry downloads it again.",
  },
  disk_full: {
    paused: "The disk is full. Free some space, then Resume.",
    failed: "The disk is full. Free some space, then Retry.",
  },
};

/** What the server said about a refused file, more precisely than its class. */
const CAUSE_SENTENCES: Record<FailureCause, { paused: string; failed: string }> = {
  not_found: {
    paused: "The file wasn't found on the server.",
    failed: "The file wasn't found on the server.",
  },
  not_allowed: {
    paused: "The server doesn't allow downloading this file.",
    failed: "The server doesn't allow downloading this file.",
  },
  sign_in_required: {
    paused: "This file needs a signed-in account on Civitai, which this app doesn't use, so it can't be installed from here.",
    failed: "This file needs a signed-in account on Civitai, which this app doesn't use, so it can't be installed from here.",
  },
  early_access: {
    paused: "This version is in early access on Civitai; it can be downloaded once its early access ends.",
    failed: "This version is in early access on Civitai; it can be downloaded once its early access ends.",
  },
  link_expired: {
    paused: "The download link expired. Resume asks for a new one.",
    failed: "The download link expired. Retry asks for a new one.",
  },
};

/** The sentence for a refusal the server explained; undefined for an unknown cause. */
export function causeSentence(cause: unknown, phase: "paused" | "failed"): string | undefined {
  return typeof cause === "string" && cause in CAUSE_SENTENCES ? CAUSE_SENTENCES[cause as FailureCause][phase] : undefined;
}

/** Why a Resume or Retry fetched nothing. */
export const SWITCHED_OFF_SENTENCES: Record<SwitchedOff, string> = {
  hub: "Downloads from the Hugging Face hub are turned off in Settings.",
  catalog: "Downloads from Civitai are turned off in Settings.",
};

/** The sentence for a stop the core classed; undefined for "other" and no class (the reason says it then). */
export function classSentence(
  failureClass: FailureClass | undefined,
  retryAfterSecs: number | undefined,
  phase: "paused" | "failed",
): string | undefined {
  if (!failureClass || failureClass === "other") return undefined;
  if (failureClass === "rate_limited" && retryAfterSecs !== undefined)
    return `The server asked us to slow down: try again in ${retryAfterSecs} s.`;
  return CLASS_SENTENCES[failureClass]?.[phase];
}

/**
 * What a stopped download says, in the same words wherever it shows (this page, Discover, Images): the switch
 * that held it back, else the server's cause, else the class with what Resume or Retry does, else the
 * reason's sentence and the hint. A failed download's sentence names the button beside it: this page's
 * Retry, or `button` where another page offers the same action under its own label (Discover's Install).
 */
export function stopSentence(
  phase: "paused" | "failed",
  failure: RowFailure | undefined,
  switchedOff?: SwitchedOff,
  button = "Retry",
): string {
  if (switchedOff) return SWITCHED_OFF_SENTENCES[switchedOff];
  if (!failure) return "";
  const named = (sentence: string) => (phase === "failed" ? sentence.replace(/\bRetry\b/g, button) : sentence);
  if (failure.cause && failure.failureClass) return named(CAUSE_SENTENCES[failure.cause][phase]);
  const classed = classSentence(failure.failureClass, failure.retryAfterSecs, phase);
  if (classed) return named(classed);
  const parts = [reasonSentence(failure.reason)];
  if (failure.hint && failure.hint.trim() !== "") parts.push(failure.hint.trim());
  return parts.join(" ");
}

function failureSentence(row: DownloadRow): string {
  return stopSentence(row.phase === "paused" ? "paused" : "failed", row.failure, row.switchedOff);
}

type Busy = "pause" | "resume" | "cancel" | "retry";

function Row({
  row,
  busy,
  onAction,
}: {
  row: DownloadRow;
  busy: Busy | undefined;
  onAction: (row: DownloadRow, action: Busy) => void;
}) {
  const [confirming, setConfirming] = useState(false);
  const percent = percentOf(row);
  const live = isLive(row);
  const bytes = bytesLine(row);
  const speed =
    row.phase === "downloading" && row.bytesPerSecond !== undefined && row.bytesPerSecond > 0
      ? `${formatBytes(row.bytesPerSecond)}/s`
      : "";
  const cancel = () => {
    // Bytes on disk are lost with the part file: ask first.
    if (row.downloaded > 0) setConfirming(true);
    else onAction(row, "cancel");
  };
  return (
    <li className={`downloads__row downloads__row--${row.phase}`} aria-label={row.name}>
      <div className="downloads__head">
        <span className="downloads__name">{row.name}</span>
        <span className="downloads__stage">{stageWords(row)}</span>
      </div>
      {row.phase !== "failed" && (
        <div
          className="downloads__bar"
          role="progressbar"
          aria-label={`${row.name} progress`}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={row.phase === "done" ? 100 : percent}
        >
          <div
            className="downloads__bar-fill"
            style={{ width: `${row.phase === "done" ? 100 : (percent ?? 0)}%` }}
          />
        </div>
      )}
      <div className="downloads__facts">
        {bytes && <span className="downloads__bytes">{bytes}</span>}
        {percent !== undefined && row.phase !== "done" && row.phase !== "failed" && (
          <span className="downloads__percent">{percent}%</span>
        )}
        {speed && <span className="downloads__speed">{speed}</span>}
      </div>
      {row.note && row.phase !== "done" && row.phase !== "failed" && <p className="downloads__note">{row.note}</p>}
      {(row.phase === "failed" || (row.phase === "paused" && (row.failure || row.switchedOff))) && (
        <p className="downloads__error" role="alert">
          {failureSentence(row)}
        </p>
      )}
      {row.phase === "failed" && row.note && <p className="downloads__note">{row.note}</p>}
      {row.phase === "done" && row.warning && (
        <p className="downloads__warning" role="status">
          {warningSentence(row)}
        </p>
      )}
      {confirming ? (
        <div className="downloads__confirm" role="group" aria-label={`Cancel ${row.name}?`}>
          <span>Discard the {formatBytes(row.downloaded)} downloaded so far?</span>
          <button
            className="button button--danger"
            type="button"
            onClick={() => {
              setConfirming(false);
              onAction(row, "cancel");
            }}
          >
            Discard
          </button>
          <button className="button button--quiet" type="button" onClick={() => setConfirming(false)} autoFocus>
            Keep
          </button>
        </div>
      ) : row.kind === "projector" || row.kind === "engine" ? (
        // Not in the queue: nothing to pause or cancel; the engine retries by itself.
        !live && (
          <div className="downloads__actions">
            <button className="button button--quiet" type="button" onClick={() => downloads.dismiss(row.id)}>
              Clear
            </button>
          </div>
        )
      ) : (
        <div className="downloads__actions">
          {row.phase === "downloading" && (
            <button className="button" type="button" disabled={busy !== undefined} onClick={() => onAction(row, "pause")}>
              Pause
            </button>
          )}
          {row.phase === "paused" && (
            <button className="button" type="button" disabled={busy !== undefined} onClick={() => onAction(row, "resume")}>
              Resume
            </button>
          )}
          {row.phase === "failed" && row.modelRef && (
            <button className="button" type="button" disabled={busy !== undefined} onClick={() => onAction(row, "retry")}>
              Retry
            </button>
          )}
          {live ? (
            <button className="button button--quiet" type="button" disabled={busy !== undefined} onClick={cancel}>
              Cancel
            </button>
          ) : (
            <button className="button button--quiet" type="button" onClick={() => downloads.dismiss(row.id)}>
              Clear
            </button>
          )}
        </div>
      )}
    </li>
  );
}

/** A Remove whose path holds something else now (a link, a folder): nothing was removed. */
export const NO_LONGER_THE_PART_FILE = "This is no longer the partly downloaded file, so it was left as it is.";

/** The parts of a notice: from its sized list, else its plain one (sizes unknown). */
function noticeParts(notice: DownloadsNotice): { path: string; bytes?: number }[] {
  if (Array.isArray(notice.parts)) return notice.parts;
  return notice.part_files.map((path) => ({ path }));
}

/**
 * What the start could not restore: the downloads a damaged list lost, the entries it did not accept,
 * something other than a file where the list goes, and the partly downloaded files of those downloads, each
 * with its size and a Remove button.
 */
function RestoreNotice({ notice, onDismiss }: { notice: DownloadsNotice; onDismiss: () => void }) {
  const [removed, setRemoved] = useState<Record<string, boolean>>({});
  const [failed, setFailed] = useState<Record<string, string>>({});
  // Named as the user knew them; an older core's notice gives only the ids.
  const lostNames = Array.isArray(notice.lost) ? notice.lost.map((l) => l.name) : notice.downloads;
  const named = lostNames.length > 0;
  const damaged = named || notice.kept_as !== null;
  const refused = notice.refused ?? [];
  const parts = noticeParts(notice).filter((p) => !removed[p.path]);
  const remove = (path: string) => {
    setFailed(({ [path]: _, ...rest }) => rest);
    downloads
      .removePart(path)
      .then(() => setRemoved((r) => ({ ...r, [path]: true })))
      .catch((e: unknown) =>
        setFailed((f) => ({
          ...f,
          [path]: isIpcError(e) && e.kind === "not_found" ? NO_LONGER_THE_PART_FILE : commandError(e),
        })),
      );
  };
  const title = notice.not_a_file ? "Paused downloads can't be kept" : "Some paused downloads couldn't be restored";
  return (
    <div className="card downloads__notice" role="status" aria-label="Downloads not restored">
      <h2 className="card__title">{title}</h2>
      {notice.not_a_file && (
        <p>
          {`${notice.path} is not a file, so it wasn't read, and pauses will not be kept across a restart until it is moved away.`}
        </p>
      )}
      {damaged && (
        <p>
          {named
            ? `The list of paused downloads was damaged, so ${lostNames.join(", ")} couldn't be resumed.`
            : "The list of paused downloads was damaged, so some of them couldn't be resumed."}{" "}
          {notice.kept_as ? `The damaged list was kept as ${notice.kept_as}.` : `The list is ${notice.path}.`}
        </p>
      )}
      {refused.length > 0 && (
        <p>
          {`The list of paused downloads doesn't name ${refused.join(", ")} the way this program does, so ${
            refused.length === 1 ? "it" : "they"
          } couldn't be resumed.`}
        </p>
      )}
      {parts.length > 0 && (
        <>
          <p>Their partly downloaded files stay on disk until you remove them:</p>
          <ul className="downloads__notice-files">
            {parts.map((f) => (
              <li key={f.path}>
                <span>
                  {f.path}
                  {f.bytes !== undefined ? ` (${formatBytes(f.bytes)})` : ""}
                </span>{" "}
                <button className="button button--quiet" type="button" aria-label={`Remove ${f.path}`} onClick={() => remove(f.path)}>
                  Remove
                </button>
                {failed[f.path] && (
                  <span className="downloads__error" role="alert">
                    {failed[f.path]}
                  </span>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
      <div className="downloads__actions">
        <button className="button button--quiet" type="button" onClick={onDismiss}>
          Dismiss
        </button>
      </div>
    </div>
  );
}

// Asked once per page load: the answer does not change while the program runs.
let noticeAsked: Promise<DownloadsNotice | null> | undefined;
let noticeDismissed = false;

/** Lets tests start from a fresh page load. */
export function resetDownloadsNoticeForTests(): void {
  noticeAsked = undefined;
  noticeDismissed = false;
}

export function DownloadsPage() {
  const rows = useDownloadRows();
  const [busy, setBusy] = useState<Record<string, Busy>>({});
  const [error, setError] = useState<string | undefined>(undefined);
  const [notice, setNotice] = useState<DownloadsNotice | null>(null);

  useEffect(() => {
    void startDownloads();
    let live = true;
    noticeAsked ??= downloads.notice().catch((e: unknown) => {
      console.warn("get_downloads_notice failed", e);
      return null;
    });
    void noticeAsked.then((n) => {
      if (live && !noticeDismissed) setNotice(n);
    });
    return () => {
      live = false;
    };
  }, []);

  const onAction = (row: DownloadRow, action: Busy) => {
    setBusy((b) => ({ ...b, [row.id]: action }));
    setError(undefined);
    const run =
      action === "pause"
        ? downloads.pause()
        : action === "resume"
          ? downloads.resume(row.id)
          : action === "cancel"
            ? downloads.cancel(row.id)
            : downloads.retry(row);
    run
      .catch((e: unknown) => setError(commandError(e)))
      .finally(() =>
        setBusy((b) => {
          const next = { ...b };
          delete next[row.id];
          return next;
        }),
      );
  };

  return (
    <Page title="Downloads" lead="Every install in one place.">
      {notice && (
        <RestoreNotice
          notice={notice}
          onDismiss={() => {
            noticeDismissed = true;
            setNotice(null);
          }}
        />
      )}
      {error && (
        <p className="downloads__error" role="alert">
          {error}
        </p>
      )}
      {rows.length === 0 ? (
        <div className="card downloads__empty">
          <h2 className="card__title">No downloads</h2>
          <p>Models you install from Discover show here while they download.</p>
        </div>
      ) : (
        <div className="card downloads__card">
          <ul className="downloads__list" aria-label="Downloads">
            {rows.map((r) => (
              <Row key={r.id} row={r} busy={busy[r.id]} onAction={onAction} />
            ))}
          </ul>
        </div>
      )}
    </Page>
  );
}
