import { useEffect, useRef, useState } from "react";
import {
  commandError,
  folders,
  generalFlags,
  hardware,
  lastEvent,
  setGeneralSettings,
  settings,
  useEvent,
  type DesktopSettings,
  type DownloadKind,
  type DownloadPaths,
  type HardwareChoice,
  type VramSwapMode,
} from "../../core";
import { SectionStatus } from "./SectionStatus";
import { QUIET, useSection, type Outcome } from "./useSection";

const LOCALE = /^[A-Za-z_-]{1,16}$/;
export const HINTS = {
  locale: 'Use letters, "-" and "_", at most 16 (for example en or pt-BR).',
  port: "Use a port from 1 to 65535.",
  bindAddress: "Use an IP address of this computer (not 127.0.0.1 or ::1), or leave it blank to listen on all.",
  folder: "Use a full path to a folder you can write to.",
};

function Section({ title, wide, children }: { title: string; wide?: boolean; children: React.ReactNode }) {
  const id = `settings-${title.toLowerCase().replace(/\s+/g, "-")}`;
  return (
    <section className={wide ? "card settings-section settings-section--wide" : "card settings-section"} aria-labelledby={id}>
      <h2 id={id} className="card__title">
        {title}
      </h2>
      {children}
    </section>
  );
}

function Check({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <label className="field field--check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

// ---- General ------------------------------------------------------------------------------------

interface General {
  minimizeToTray: boolean;
  confirmOnQuit: boolean;
  autostart: boolean;
  locale: string;
}

export function GeneralSection() {
  const s = useSection<General>(async () => {
    const record = await settings.get();
    return { ...generalFlags.read(), autostart: record.autostart, locale: record.locale };
  });
  const d = s.data;
  const set = (patch: Partial<General>) => d && s.setData({ ...d, ...patch });

  const save = async () => {
    if (!d) return;
    if (!LOCALE.test(d.locale)) {
      s.setOutcome({ status: "error", message: "That value isn't accepted.", hint: HINTS.locale });
      return;
    }
    await s.run(async () => {
      generalFlags.write({ minimizeToTray: d.minimizeToTray, confirmOnQuit: d.confirmOnQuit });
      await setGeneralSettings(d.minimizeToTray, d.confirmOnQuit);
      await settings.update((r) => ({ ...r, autostart: d.autostart }));
      await settings.setLocale(d.locale);
    }, { hint: HINTS.locale, context: "settings" });
  };

  return (
    <Section title="General">
      {d && (
        <>
          <Check label="Minimize to tray" checked={d.minimizeToTray} onChange={(v) => set({ minimizeToTray: v })} />
          <Check label="Confirm on quit" checked={d.confirmOnQuit} onChange={(v) => set({ confirmOnQuit: v })} />
          <Check label="Start at login" checked={d.autostart} onChange={(v) => set({ autostart: v })} />
          <label className="field">
            Language
            <input type="text" value={d.locale} maxLength={64} onChange={(e) => set({ locale: e.target.value })} />
          </label>
        </>
      )}
      <div className="section__actions">
        <button type="button" className="button" disabled={!d || s.busy} onClick={save}>
          Save general settings
        </button>
      </div>
      <SectionStatus outcome={s.outcome} loadError={s.loadError} />
    </Section>
  );
}

// ---- Phones -------------------------------------------------------------------------------------

interface Phones {
  autoStart: boolean;
  port: string;
  bindAddress: string;
  attested: boolean;
  attestedWas: boolean;
}

export function PhonesSection() {
  const s = useSection<Phones>(async () => {
    const [record, attested] = await Promise.all([settings.get(), settings.requireAttested()]);
    return {
      autoStart: record.bridge_auto_start,
      port: String(record.backend_port),
      bindAddress: record.bridge_bind_address ?? "",
      attested,
      attestedWas: attested,
    };
  });
  const d = s.data;
  const set = (patch: Partial<Phones>) => d && s.setData({ ...d, ...patch });

  const save = async () => {
    if (!d) return;
    const port = Number(d.port);
    if (!/^\d+$/.test(d.port.trim()) || port < 1 || port > 65535) {
      s.setOutcome({ status: "error", message: "That value isn't accepted.", hint: HINTS.port });
      return;
    }
    const address = d.bindAddress.trim();
    const attestedChanged = d.attested !== d.attestedWas;
    const saved = await s.run(
      () =>
        settings.update((r: DesktopSettings) => ({
          ...r,
          bridge_auto_start: d.autoStart,
          backend_port: port,
          bridge_bind_address: address === "" ? null : address,
        })),
      { hint: HINTS.bindAddress, context: "settings" },
    );
    // Its own step: a policy whose save fails is not applied (the live flag keeps its value).
    if (saved && attestedChanged) await s.run(() => settings.setRequireAttested(d.attested));
  };

  return (
    <Section title="Phones">
      {d && (
        <>
          <Check label="Start the phone link at launch" checked={d.autoStart} onChange={(v) => set({ autoStart: v })} />
          <label className="field">
            Port
            <input type="text" inputMode="numeric" value={d.port} onChange={(e) => set({ port: e.target.value })} />
          </label>
          <label className="field">
            Bind address
            <input
              type="text"
              value={d.bindAddress}
              placeholder="All addresses"
              onChange={(e) => set({ bindAddress: e.target.value })}
            />
          </label>
          <Check label="Require attested phones" checked={d.attested} onChange={(v) => set({ attested: v })} />
          <p className="muted field__note">
            The attestation is what the phone reports about itself; this computer does not verify it.
          </p>
          <p className="muted field__note">
            A new port or address stops the link; start it again from Phones. A new port applies at the next start
            of the app.
          </p>
        </>
      )}
      <div className="section__actions">
        <button type="button" className="button" disabled={!d || s.busy} onClick={save}>
          Save phone settings
        </button>
      </div>
      <SectionStatus outcome={s.outcome} loadError={s.loadError} />
    </Section>
  );
}

// ---- Online -------------------------------------------------------------------------------------

export function OnlineSection() {
  const s = useSection(async () => {
    const r = await settings.get();
    return { hub: r.hf_api_enabled, catalog: r.civitai_api_enabled };
  });
  const d = s.data;
  const save = () =>
    d &&
    s.run(() => settings.update((r) => ({ ...r, hf_api_enabled: d.hub, civitai_api_enabled: d.catalog })), {
      context: "settings",
    });
  return (
    <Section title="Online">
      {d && (
        <>
          <Check label="Model hub (Hugging Face)" checked={d.hub} onChange={(v) => s.setData({ ...d, hub: v })} />
          <Check label="Image catalog (Civitai)" checked={d.catalog} onChange={(v) => s.setData({ ...d, catalog: v })} />
        </>
      )}
      <div className="section__actions">
        <button type="button" className="button" disabled={!d || s.busy} onClick={save}>
          Save online settings
        </button>
      </div>
      <SectionStatus outcome={s.outcome} loadError={s.loadError} />
    </Section>
  );
}

// ---- Storage ------------------------------------------------------------------------------------

const KINDS: { kind: DownloadKind; label: string }[] = [
  { kind: "llm", label: "Language models" },
  { kind: "image", label: "Image models" },
  { kind: "lora", label: "LoRAs" },
];

export function StorageSection() {
  const s = useSection(async () => {
    const [paths, dirs] = await Promise.all([folders.downloadPaths(), folders.modelDirs()]);
    return { paths, dirs } as { paths: DownloadPaths; dirs: string[] };
  });
  const [newDir, setNewDir] = useState("");
  const [scan, setScan] = useState<{ after: number; count?: number } | undefined>(undefined);
  const list = useEvent("model_list_changed");
  const d = s.data;

  // The count of the first list that arrives after Rescan.
  const scanRef = useRef(scan);
  scanRef.current = scan;
  useEffect(() => {
    const pending = scanRef.current;
    if (pending && pending.count === undefined && list && list.seq > pending.after && Array.isArray(list.payload))
      setScan({ after: pending.after, count: list.payload.length });
  }, [list]);

  const choose = (kind: DownloadKind) =>
    s.run(async () => {
      const picked = await folders.pick(kind);
      if (picked === null) return QUIET;
      await folders.setDownloadPath(kind, picked);
    }, { hint: HINTS.folder });

  const browse = () =>
    s.run(
      async () => {
        const picked = await folders.pick("llm");
        if (picked !== null) setNewDir(picked);
      },
      { quiet: true, reloadAfter: false },
    );

  const add = async () => {
    if (await s.run(() => folders.addModelDir(newDir), { hint: HINTS.folder })) setNewDir("");
  };

  const move = (i: number, by: -1 | 1) => {
    if (!d) return;
    const dirs = [...d.dirs];
    const [item] = dirs.splice(i, 1);
    dirs.splice(i + by, 0, item!);
    return s.run(() => folders.setModelDirs(dirs));
  };

  const rescan = () => {
    setScan({ after: lastEvent("model_list_changed")?.seq ?? 0 });
    return s.run(() => folders.rescan(), { quiet: true, reloadAfter: false });
  };

  return (
    <Section title="Storage" wide>
      <h3 className="section__subtitle">Download folders</h3>
      {d && (
        <ul className="folder-list">
          {KINDS.map(({ kind, label }) => (
            <li key={kind} className="folder-row">
              <span className="folder-row__label">{label}</span>
              <span className="folder-row__path" data-testid={`download-${kind}`}>
                {d.paths[kind]}
              </span>
              <button
                type="button"
                className="button"
                aria-label={`Choose the folder for ${label.toLowerCase()}`}
                disabled={s.busy}
                onClick={() => choose(kind)}
              >
                Choose…
              </button>
            </li>
          ))}
        </ul>
      )}
      <h3 className="section__subtitle">Model folders</h3>
      {d && (
        <ul className="folder-list" aria-label="Model folders">
          {d.dirs.map((dir, i) => (
            <li key={`${i}:${dir}`} className="folder-row">
              <span className="folder-row__path">{dir}</span>
              <button type="button" className="button" aria-label={`Move ${dir} up`} disabled={s.busy || i === 0} onClick={() => move(i, -1)}>
                ↑
              </button>
              <button
                type="button"
                className="button"
                aria-label={`Move ${dir} down`}
                disabled={s.busy || i === d.dirs.length - 1}
                onClick={() => move(i, 1)}
              >
                ↓
              </button>
              <button
                type="button"
                className="button"
                aria-label={`Remove ${dir}`}
                disabled={s.busy || d.dirs.length < 2}
                onClick={() => s.run(() => folders.removeModelDir(dir))}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="folder-add">
        <label className="field">
          Add a model folder
          <input type="text" value={newDir} placeholder="/path/to/models" onChange={(e) => setNewDir(e.target.value)} />
        </label>
        <button type="button" className="button" disabled={s.busy} onClick={browse}>
          Browse…
        </button>
        <button type="button" className="button" disabled={s.busy || newDir === ""} onClick={add}>
          Add
        </button>
      </div>
      <div className="section__actions">
        <button type="button" className="button" disabled={s.busy} onClick={rescan}>
          Rescan
        </button>
        {scan?.count !== undefined && (
          <span className="muted" role="status">
            {scan.count === 1 ? "1 model found" : `${scan.count} models found`}
          </span>
        )}
        <button type="button" className="button" disabled={s.busy} onClick={() => s.run(folders.openDataFolder, { quiet: true, reloadAfter: false })}>
          Open data folder
        </button>
        <button type="button" className="button" disabled={s.busy} onClick={() => s.run(folders.openLogsFolder, { quiet: true, reloadAfter: false })}>
          Open logs folder
        </button>
      </div>
      <SectionStatus outcome={s.outcome} loadError={s.loadError} />
    </Section>
  );
}

// ---- GPU memory ---------------------------------------------------------------------------------

const MODES: { mode: VramSwapMode; label: string }[] = [
  { mode: "auto", label: "Decide for each image" },
  { mode: "force_coexist", label: "Keep the language model loaded" },
  { mode: "force_swap", label: "Unload the language model for every image" },
];

export function GpuMemorySection() {
  const s = useSection(() => settings.swapMode());
  const mode = s.data;
  return (
    <Section title="GPU memory">
      {mode && (
        <label className="field">
          When an image is generated
          <select value={mode} onChange={(e) => s.setData(e.target.value as VramSwapMode)}>
            {MODES.map((m) => (
              <option key={m.mode} value={m.mode}>
                {m.label}
              </option>
            ))}
          </select>
        </label>
      )}
      <div className="section__actions">
        <button type="button" className="button" disabled={!mode || s.busy} onClick={() => mode && s.run(() => settings.setSwapMode(mode), { context: "settings" })}>
          Save GPU memory setting
        </button>
      </div>
      <SectionStatus outcome={s.outcome} loadError={s.loadError} />
      <HardwareChoiceField />
    </Section>
  );
}

// The core keeps the choice for this run only and cannot be asked for it: the page remembers what it sent.
let sentHardwareChoice: HardwareChoice = "auto";

function HardwareChoiceField() {
  const [choice, setChoice] = useState<HardwareChoice>(sentHardwareChoice);
  const [outcome, setOutcome] = useState<Outcome>({ status: "idle" });
  const change = async (next: HardwareChoice) => {
    const before = choice;
    setChoice(next);
    setOutcome({ status: "busy" });
    try {
      await hardware.setChoice(next);
      sentHardwareChoice = next;
      setOutcome({ status: "saved" });
    } catch (e) {
      setChoice(before);
      setOutcome({ status: "error", message: commandError(e) });
    }
  };
  return (
    <>
      <label className="field">
        Hardware
        <select value={choice} disabled={outcome.status === "busy"} onChange={(e) => void change(e.target.value as HardwareChoice)}>
          <option value="auto">Automatic</option>
          <option value="embedded">Embedded (built-in graphics)</option>
        </select>
      </label>
      <p className="muted field__note">Kept until Quorva quits; it starts as Automatic each time.</p>
      <SectionStatus outcome={outcome} />
    </>
  );
}

export function LaterSection({ title, text }: { title: string; text: string }) {
  return (
    <section className="card card--placeholder" aria-label={title}>
      <h2 className="card__title">{title}</h2>
      <p className="muted">{text}</p>
    </section>
  );
}
