import { appVersion, generalFlags, getLocale, phones, setGeneralSettings, startEventStore, status } from "./core";

export type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

export interface BootResult {
  version: Settled<string>;
  locale: Settled<string>;
}

function settle<T>(p: Promise<T>): Promise<Settled<T>> {
  return p.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
}

/**
 * The page's first calls to the core, after every event is subscribed: the
 * two window flags the core forgot at its last exit, then the version and the
 * locale. The order is deliberate: "get_locale" goes out only once
 * "app_version" has settled, either way. The end-to-end test of the desktop
 * shell reads the two dispatch lines in the log in this order as proof that a
 * reply came back to the page, so keep it. Last it asks for the engine's and
 * the link's status: their answers seed the event store, since the core
 * announces those states only when they change, so the rail and every page
 * show them from the first frame, after a reload too.
 */
export async function boot(): Promise<BootResult> {
  startEventStore();
  const flags = generalFlags.read();
  await settle(setGeneralSettings(flags.minimizeToTray, flags.confirmOnQuit));
  const version = await settle(appVersion());
  const locale = await settle(getLocale());
  // Not awaited: no page waits for them, and a late answer loses to a newer event.
  void settle(status.engine());
  void settle(phones.status());
  return { version, locale };
}

let started: Promise<BootResult> | undefined;

/** `boot` at most once per page load, however often the app mounts. */
export function bootOnce(): Promise<BootResult> {
  started ??= boot();
  return started;
}

/** Lets tests start from a fresh page load. */
export function resetBootForTests(): void {
  started = undefined;
}
