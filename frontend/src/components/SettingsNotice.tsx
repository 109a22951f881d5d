import { useEffect, useState } from "react";
import { bootOnce } from "../boot";
import { settings, type SettingsNotice as Notice } from "../core";

/** The sentences the notice shows: what was reset, then where the old file is. */
export function noticeText(notice: Notice): string[] {
  const lines: string[] = [];
  switch (notice.state) {
    case "partial":
      lines.push(
        notice.reset_keys.length > 0
          ? `Some settings couldn't be read and are back to their defaults: ${notice.reset_keys.join(", ")}.`
          : "Part of the settings file couldn't be read; the rest of your settings were kept.",
      );
      break;
    case "too_large":
      lines.push("The settings file was too large to be a settings file, so every setting is back to its default.");
      break;
    case "directory":
      lines.push(
        `Settings can't be saved: a folder stands where the settings file goes (${notice.path}). ` +
          "Move that folder away, then restart the app.",
      );
      return lines;
    default:
      lines.push("The settings file couldn't be read, so every setting is back to its default.");
  }
  lines.push(
    notice.kept_as !== null
      ? `The old file was kept as ${notice.kept_as}.`
      : `The old file was left in place at ${notice.path}.`,
  );
  return lines;
}

let asked: Promise<Notice | null> | undefined;

/** The core keeps what the start found, so asking once per page load, after the page's own start, misses nothing. */
function askOnce(): Promise<Notice | null> {
  asked ??= bootOnce()
    .then(() => settings.notice())
    .catch(() => null);
  return asked;
}

/** Lets tests start from a fresh page load. */
export function resetSettingsNoticeForTests(): void {
  asked = undefined;
}

/** A banner over every page, once per start, when the settings file did not read whole. */
export function SettingsNotice() {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    let live = true;
    void askOnce().then((n) => live && setNotice(n));
    return () => {
      live = false;
    };
  }, []);
  if (!notice || dismissed) return null;
  return (
    <div className="card settings-notice" role="alert" aria-label="Settings notice">
      <div>
        {noticeText(notice).map((line) => (
          <p key={line}>{line}</p>
        ))}
      </div>
      <button className="button button--quiet" type="button" onClick={() => setDismissed(true)}>
        Dismiss
      </button>
    </div>
  );
}
