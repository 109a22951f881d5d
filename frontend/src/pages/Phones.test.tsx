import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startEventStore, type PairedDevice } from "../core";
import { resetEventStoreForTests } from "../core/events";
import { deferred, FakeBridge, flush } from "../test/fakeBridge";
import { addressLine, ATTESTATION_NOTE, LINK_FAILED, PhonesPage } from "./Phones";
import { qrModules } from "./phones/QrCode";
import { FOUND_PHONE_FAILED } from "./phones/pairingSteps";
import { requestPairing } from "./phones/pairRequest";

const FINGERPRINT = "1A:2B:3C:4D";

function device(patch: Partial<PairedDevice> = {}): PairedDevice {
  return {
    id: "dev-1",
    display_name: "Anna's phone",
    last_seen_unix: 1_700_000_000,
    online: false,
    fingerprint: "AA:BB:CC:DD",
    fingerprint_version: 2,
    ...patch,
  };
}

// URL-safe Base64 of the payload JSON, as the core writes it.
function payloadFor(json: Record<string, unknown>): string {
  return btoa(JSON.stringify(json)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

const PAYLOAD = payloadFor({ version: 1, lan_host: "192.168.1.20", port: 11434 });

/** A core holding paired phones and blocked keys, answering the Phones page's commands. */
function core(
  initial: { devices?: PairedDevice[]; blocked?: string[]; state?: string; peers?: unknown[]; pairing?: unknown } = {},
) {
  const state = {
    devices: structuredClone(initial.devices ?? []),
    blocked: [...(initial.blocked ?? [])],
    link: {
      state: initial.state ?? "idle",
      peer_display_name: null,
      peers: initial.peers ?? [],
      ...(initial.pairing === undefined ? {} : { pairing: initial.pairing }),
    },
  };
  const bridge = new FakeBridge()
    .answer("bridge_status", () => structuredClone(state.link))
    .answer("start_bridge", () => ({ ...state.link, state: "waiting_for_peer" }))
    .answer("stop_bridge", () => ({ ...state.link, state: "idle" }))
    .answer("get_settings", { backend_port: 11434, bridge_bind_address: null })
    .answer("list_paired_devices", () => structuredClone(state.devices))
    .answer("list_revoked_peers", () => [...state.blocked])
    .answer("generate_pairing_qr", () => ({
      payload: PAYLOAD,
      expires_at_unix: Math.floor(Date.now() / 1000) + 60,
      ttl_seconds: 60,
      fingerprint: FINGERPRINT,
    }))
    .answer("cancel_pairing", null)
    .answer("confirm_pairing", () => ({ response_message_b64: null, fingerprint: "EE:EE:EE:EE", paired_at_unix: 1 }))
    .answer("abort_pairing", null)
    .answer("rename_paired_peer", ({ deviceId, newName }: Record<string, unknown>) => {
      const d = state.devices.find((x) => x.id === deviceId);
      if (d) d.display_name = newName as string;
      return null;
    })
    .answer("remove_paired_device", ({ id }: Record<string, unknown>) => {
      state.devices = state.devices.filter((d) => d.id !== id);
      return null;
    })
    .answer("reset_paired_devices", () => {
      state.devices = [];
      return null;
    })
    .answer("unrevoke_peer", ({ fingerprint }: Record<string, unknown>) => {
      state.blocked = state.blocked.filter((f) => f !== fingerprint);
      return true;
    })
    .install();
  startEventStore();
  return { bridge, state };
}

async function show() {
  render(<PhonesPage />);
  await act(flush);
}

async function click(name: string | RegExp, scope: Pick<typeof screen, "getByRole"> = screen) {
  await act(async () => {
    fireEvent.click(scope.getByRole("button", { name }));
    await flush();
  });
}

async function emit(bridge: FakeBridge, event: string, payload: unknown) {
  await act(async () => {
    bridge.emit(event, payload);
    await flush();
  });
}

function dialog() {
  return within(screen.getByRole("dialog"));
}

const reject = (e: unknown) => () => Promise.reject(e);

// jsdom has no 2D canvas: a context that records what is drawn.
const drawn: { style: string; rect: number[] }[] = [];
beforeEach(() => {
  drawn.length = 0;
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function () {
    const ctx = {
      fillStyle: "",
      fillRect: (...rect: number[]) => drawn.push({ style: ctx.fillStyle, rect }),
    };
    return ctx as unknown as CanvasRenderingContext2D;
  } as never);
});
afterEach(() => vi.restoreAllMocks());

describe("Phones", () => {
  beforeEach(() => resetEventStoreForTests());
  afterEach(() => vi.useRealTimers());

  it("shows the empty state with Pair, and the configured address while no code is out", async () => {
    core();
    await show();
    expect(screen.getByText("No phones paired yet")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Pair" })).toBeTruthy();
    expect(screen.getByText("Address: port 11434 on all addresses")).toBeTruthy();
    expect(screen.getByText("No blocked keys")).toBeTruthy();
  });

  it("shows a name as text, never as markup", async () => {
    core({ devices: [device({ display_name: "<img src=x onerror=alert(1)>" })] });
    const { container } = render(<PhonesPage />);
    await act(flush);
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(container.querySelector("img")).toBeNull();
  });

  it("lists phones online from the link's peers and the live events, not the stored flag", async () => {
    const { bridge } = core({
      devices: [device({ id: "a", display_name: "A", online: true }), device({ id: "b", display_name: "B" })],
      peers: [{ device_id: "b", display_name: "B", opened_at: 1 }],
      state: "connected",
    });
    await show();
    const row = (name: string) => within(screen.getByRole("listitem", { name }));
    expect(row("A").getByText("Offline")).toBeTruthy();
    expect(row("B").getByText("Online")).toBeTruthy();
    await emit(bridge, "device:online", { device_id: "a" });
    await emit(bridge, "device:offline", { device_id: "b" });
    expect(row("A").getByText("Online")).toBeTruthy();
    expect(row("B").getByText("Offline")).toBeTruthy();
  });

  it("labels the attestation as the phone's own report", async () => {
    core({ devices: [device({ attestation: { verdict: "passed", platform: "android", received_unix: 5 } })] });
    await show();
    expect(screen.getByText(new RegExp(`passed on android \\(${ATTESTATION_NOTE}\\)`))).toBeTruthy();
  });

  it("starts and stops the link, and says why when it failed", async () => {
    const { bridge } = core();
    await show();
    expect(screen.getByText("Off")).toBeTruthy();
    await click("Start");
    expect(screen.getByText("On, waiting for a phone")).toBeTruthy();
    await click("Stop");
    expect(screen.getByText("Off")).toBeTruthy();
    await emit(bridge, "bridge_status:changed", { state: "failed", peer_display_name: null, peers: [] });
    expect(screen.getByText(LINK_FAILED)).toBeTruthy();
    expect(bridge.commands()).toEqual(expect.arrayContaining(["start_bridge", "stop_bridge"]));
  });

  it("renames, removes after asking, forgets all after asking, and unblocks", async () => {
    const { bridge, state } = core({ devices: [device(), device({ id: "dev-2", display_name: "Work" })], blocked: ["0A:0B:0C:0D"] });
    await show();
    const first = within(screen.getByRole("listitem", { name: "Anna's phone" }));
    await click("Rename", first);
    fireEvent.change(first.getByLabelText("New name"), { target: { value: "Anna" } });
    await click("Save name", first);
    expect(bridge.calls.find((c) => c.cmd === "rename_paired_peer")?.args).toEqual({ deviceId: "dev-1", newName: "Anna" });
    expect(screen.getByRole("listitem", { name: "Anna" })).toBeTruthy();

    const work = within(screen.getByRole("listitem", { name: "Work" }));
    await click("Remove", work);
    expect(work.getByText("Remove Work? It can pair again with a new code.")).toBeTruthy();
    expect(bridge.commands()).not.toContain("remove_paired_device");
    await click("Remove phone", work);
    expect(state.devices.map((d) => d.id)).toEqual(["dev-1"]);

    await click("Forget all");
    expect(bridge.commands()).not.toContain("reset_paired_devices");
    await click("Forget all phones");
    expect(screen.getByText("No phones paired yet")).toBeTruthy();

    await click("Unblock 0A:0B:0C:0D");
    expect(bridge.calls.find((c) => c.cmd === "unrevoke_peer")?.args).toEqual({ fingerprint: "0A:0B:0C:0D" });
    expect(screen.getByText("No blocked keys")).toBeTruthy();
  });

  it("gives the sentence of each refusal", async () => {
    const { bridge } = core({ devices: [device()] });
    bridge.answer("rename_paired_peer", reject({ kind: "invalid_input" }));
    bridge.answer("remove_paired_device", reject({ kind: "storage_error" }));
    await show();
    const row = within(screen.getByRole("listitem", { name: "Anna's phone" }));
    await click("Rename", row);
    fireEvent.change(row.getByLabelText("New name"), { target: { value: "   " } });
    await click("Save name", row);
    expect(screen.getByText("That value isn't accepted.")).toBeTruthy();
    await click("Cancel", row);
    await click("Remove", row);
    await click("Remove phone", row);
    expect(screen.getByText("The system keyring couldn't be read or written.")).toBeTruthy();
  });

  it("shows a list that can't be read as the keyring's sentence, and a shell string as the internal one", async () => {
    const { bridge } = core();
    bridge.answer("list_paired_devices", reject({ kind: "storage_error" }));
    await show();
    const pairedCard = () => within(screen.getByRole("region", { name: "Paired phones" }));
    expect(pairedCard().getByText("The system keyring couldn't be read or written.")).toBeTruthy();
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    bridge.answer("list_paired_devices", reject("command list_paired_devices missing required key x"));
    await emit(bridge, "device:online", { device_id: "x" });
    expect(pairedCard().getByText("Something went wrong inside the app; details are in the log.")).toBeTruthy();
    spy.mockRestore();
  });

  it("keeps the newest list when an older answer arrives late", async () => {
    const { bridge } = core();
    await show();
    const older = deferred<PairedDevice[]>();
    const newer = deferred<PairedDevice[]>();
    const answers = [older, newer];
    bridge.answer("list_paired_devices", () => answers.shift()!.promise);
    await emit(bridge, "device:online", { device_id: "x" });
    await emit(bridge, "device:offline", { device_id: "x" });
    await act(async () => {
      newer.resolve([device({ display_name: "Newer" })]);
      await flush();
      older.resolve([device({ display_name: "Older" })]);
      await flush();
    });
    expect(screen.getByText("Newer")).toBeTruthy();
    expect(screen.queryByText("Older")).toBeNull();
  });
});

describe("Pairing readiness", () => {
  beforeEach(() => resetEventStoreForTests());

  // What the core's status says, and what stands in place of Pair.
  const blocked = [
    { reason: "keyring_locked", why: /keyring is locked/, fix: /Unlock the keyring.*restart Quorva/ },
    { reason: "keyring_unavailable", why: /keyring couldn't be read/, fix: /keyring service is running.*restart Quorva/ },
    { reason: "link_failed", why: /phone link couldn't start/, fix: /another port or bind address/ },
    { reason: "a_reason_from_a_newer_core", why: /can't pair with this computer right now/, fix: /Restart Quorva/ },
  ];

  it.each(blocked)("shows why and what to do instead of Pair when $reason, and never makes a code", async ({ reason, why, fix }) => {
    const { bridge } = core({ pairing: { available: false, reason } });
    await show();
    const note = within(screen.getByRole("status", { name: "Pairing unavailable" }));
    expect(note.getByText(why)).toBeTruthy();
    expect(note.getByText(fix)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Pair" })).toBeNull();
    // "Pair another device" from the tray opens no dialog either.
    await act(async () => {
      requestPairing();
      await flush();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.commands()).not.toContain("generate_pairing_qr");
  });

  // Pair on Home or the tray asks before the page is shown; the page then holds only the last link event,
  // which leaves the readiness out. No code is made until the core's answer says one could pair.
  it.each([
    { pairing: { available: false, reason: "keyring_locked" }, opens: false },
    { pairing: { available: false, reason: "link_failed" }, opens: false },
    { pairing: { available: true, reason: null }, opens: true },
  ])("a request made before the page knows opens the dialog only when a phone can pair ($pairing.reason)", async ({ pairing, opens }) => {
    const { bridge } = core({ pairing });
    const status = deferred<unknown>();
    bridge.answer("bridge_status", () => status.promise);
    await act(async () => {
      bridge.emit("bridge_status:changed", { state: "waiting_for_peer", peer_display_name: null, peers: [] });
      await flush();
    });
    requestPairing();
    await show();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.commands()).not.toContain("generate_pairing_qr");

    await act(async () => {
      status.resolve({ state: pairing.reason === "link_failed" ? "failed" : "waiting_for_peer", peer_display_name: null, peers: [], pairing });
      await flush();
    });
    expect(screen.queryByRole("dialog") !== null).toBe(opens);
    expect(bridge.commands().includes("generate_pairing_qr")).toBe(opens);
    expect(screen.queryByRole("status", { name: "Pairing unavailable" }) !== null).toBe(!opens);
    if (opens) return;
    // The request is spent: the link coming back later opens nothing by itself.
    await emit(bridge, "bridge_status:changed", { state: "waiting_for_peer", peer_display_name: null, peers: [] });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("says how to keep pairings while the desktop has no default keyring, and still offers Pair", async () => {
    const { bridge } = core({ pairing: { available: true, reason: null, notice: "keyring_missing" } });
    await show();
    const note = within(screen.getByRole("note", { name: "Pairings not kept" }));
    expect(note.getByText(/no default keyring yet.*pair again after this computer restarts/)).toBeTruthy();
    expect(note.getByText(/Passwords and Keys app \(Seahorse\).*set it as the default, then restart Quorva/)).toBeTruthy();
    await click("Pair");
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(bridge.commands()).toContain("generate_pairing_qr");
  });

  it("drops the keyring note once the core has a keyring, and never shows it for an older core", async () => {
    const { state } = core({ pairing: { available: true, reason: null, notice: "keyring_missing" } });
    const { unmount } = render(<PhonesPage />);
    await act(flush);
    expect(screen.getByRole("note", { name: "Pairings not kept" })).toBeTruthy();
    unmount();
    for (const pairing of [{ available: true, reason: null, notice: null }, { available: true, reason: null }]) {
      (state.link as Record<string, unknown>).pairing = pairing;
      const shown = render(<PhonesPage />);
      await act(flush);
      expect(screen.queryByRole("note", { name: "Pairings not kept" })).toBeNull();
      shown.unmount();
    }
  });

  it("offers Pair when the core says a phone can pair, and when an older core says nothing", async () => {
    for (const pairing of [{ available: true, reason: null }, undefined]) {
      core({ pairing });
      const { unmount } = render(<PhonesPage />);
      await act(flush);
      expect(screen.getByRole("button", { name: "Pair" })).toBeTruthy();
      expect(screen.queryByRole("status", { name: "Pairing unavailable" })).toBeNull();
      unmount();
    }
  });

  it("keeps a locked keyring's note across link events, which leave the readiness out", async () => {
    const { bridge } = core({ pairing: { available: false, reason: "keyring_locked" } });
    await show();
    await emit(bridge, "bridge_status:changed", { state: "waiting_for_peer", peer_display_name: null, peers: [] });
    expect(within(screen.getByRole("status", { name: "Pairing unavailable" })).getByText(/keyring is locked/)).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Phone link" })).getByText(/keyring is locked/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Pair" })).toBeNull();
  });

  // A link that runs but that no phone can get through says so in Home's words, where it would say it waits.
  it.each([
    { pairing: { available: false, reason: "keyring_locked", notice: null }, state: "waiting_for_peer", words: /^The system keyring is locked/ },
    { pairing: { available: false, reason: "keyring_unavailable", notice: null }, state: "waiting_for_peer", words: /^The system keyring couldn't be read/ },
    { pairing: { available: false, reason: "keyring_locked", notice: null }, state: "idle", words: "Off" },
    { pairing: { available: true, reason: null, notice: "keyring_missing" }, state: "waiting_for_peer", words: "On, waiting for a phone" },
    { pairing: { available: true, reason: null, notice: null }, state: "waiting_for_peer", words: "On, waiting for a phone" },
  ])("the Phone link card with $pairing.reason $pairing.notice while $state reads $words", async ({ pairing, state, words }) => {
    core({ pairing, state });
    await show();
    const linkCard = within(screen.getByRole("region", { name: "Phone link" }));
    expect(linkCard.getByText(words)).toBeTruthy();
    if (words instanceof RegExp) expect(linkCard.queryByText("On, waiting for a phone")).toBeNull();
  });

  // The keyring the lists live in can't be used: the page's reason stands alone, and the Blocked keys card
  // says why it has no list; any other failure of the lists is said in both cards.
  it.each([
    { reason: "keyring_locked", failure: { kind: "storage_error" }, paired: null, keys: "Blocked keys can't be read while the keyring is locked." },
    { reason: "keyring_unavailable", failure: { kind: "storage_error" }, paired: null, keys: "Blocked keys can't be read while the keyring can't be reached." },
    { reason: null, failure: { kind: "storage_error" }, paired: "The system keyring couldn't be read or written.", keys: "The system keyring couldn't be read or written." },
    { reason: "keyring_locked", failure: { kind: "io_error" }, paired: /Files couldn't be read/, keys: /Files couldn't be read/ },
  ])("with the lists unreadable ($failure.kind) and readiness $reason, each card says one thing", async ({ reason, failure, paired, keys }) => {
    const { bridge } = core({ pairing: reason ? { available: false, reason } : { available: true, reason: null } });
    bridge.answer("list_revoked_peers", reject(failure));
    await show();
    const pairedCard = within(screen.getByRole("region", { name: "Paired phones" }));
    const keysCard = within(screen.getByRole("region", { name: "Blocked keys" }));
    if (paired === null) {
      expect(pairedCard.queryByText("The system keyring couldn't be read or written.")).toBeNull();
      expect(pairedCard.getByRole("status", { name: "Pairing unavailable" })).toBeTruthy();
    } else {
      expect(pairedCard.getByText(paired)).toBeTruthy();
    }
    expect(keysCard.getByText(keys)).toBeTruthy();
    expect(keysCard.queryByText("No blocked keys")).toBeNull();
    expect(keysCard.queryByText(/Loading/)).toBeNull();
  });

  it("hides Pair while the link has failed and brings it back once the link runs", async () => {
    const { bridge } = core({ pairing: { available: true, reason: null } });
    await show();
    await emit(bridge, "bridge_status:changed", { state: "failed", peer_display_name: null, peers: [] });
    expect(screen.getByText(/phone link couldn't start, so a phone can't reach/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Pair" })).toBeNull();
    await emit(bridge, "bridge_status:changed", { state: "waiting_for_peer", peer_display_name: null, peers: [] });
    expect(screen.getByRole("button", { name: "Pair" })).toBeTruthy();
  });
});

describe("Pairing dialog", () => {
  beforeEach(() => resetEventStoreForTests());
  afterEach(() => vi.useRealTimers());

  async function openDialog() {
    await click("Pair");
  }

  it("draws the code, the desktop fingerprint and a countdown that ends in a new code", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(new Date("2026-05-01T10:00:00Z"));
    const { bridge } = core();
    await show();
    await openDialog();
    const canvas = dialog().getByRole("img", { name: "Pairing QR code" });
    expect(Number(canvas.getAttribute("data-modules"))).toBe(qrModules(PAYLOAD).size);
    // Whole pixels per module and four modules of margin on each side.
    const { size, dark } = qrModules(PAYLOAD);
    const px = Number(canvas.getAttribute("width"));
    expect(px % (size + 8)).toBe(0);
    const scale = px / (size + 8);
    // White first over the whole canvas, then each dark module in black, shifted by the margin.
    expect(drawn[0]).toEqual({ style: "#ffffff", rect: [0, 0, px, px] });
    const black = new Set(drawn.slice(1).map((d) => (d.style === "#000000" ? d.rect.join(",") : "?")));
    const expected = new Set<string>();
    for (let r = 0; r < size; r++)
      for (let c = 0; c < size; c++) if (dark(r, c)) expected.add([(c + 4) * scale, (r + 4) * scale, scale, scale].join(","));
    expect(black).toEqual(expected);
    expect(dialog().getByText(FINGERPRINT)).toBeTruthy();
    expect(dialog().getByText("Code valid for 60 s")).toBeTruthy();
    // The code's address does not change the line: it follows the settings and the link alone.
    expect(screen.getByText("Address: port 11434 on all addresses")).toBeTruthy();

    await act(async () => {
      vi.advanceTimersByTime(59_000);
      await flush();
    });
    expect(dialog().getByText("Code valid for 1 s")).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(1_000);
      await flush();
    });
    expect(dialog().getByText("Code expired")).toBeTruthy();
    expect(dialog().queryByRole("img")).toBeNull();
    await click("New code", dialog());
    expect(bridge.commands().filter((c) => c === "generate_pairing_qr")).toHaveLength(2);
    expect(dialog().getByText("Code valid for 60 s")).toBeTruthy();
  });

  it("takes its code back when the page closes it because pairing became unavailable, but not after a pairing", async () => {
    const { bridge } = core();
    await show();
    await openDialog();
    expect(bridge.commands()).not.toContain("cancel_pairing");
    await emit(bridge, "bridge_status:changed", { state: "failed", peer_display_name: null, peers: [] });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.commands().filter((c) => c === "cancel_pairing")).toHaveLength(1);

    // Paired, then closed: nothing to take back.
    await emit(bridge, "bridge_status:changed", { state: "waiting_for_peer", peer_display_name: null, peers: [] });
    await openDialog();
    await emit(bridge, "pairing:done", { device_id: "p1" });
    await emit(bridge, "bridge_status:changed", { state: "failed", peer_display_name: null, peers: [] });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.commands().filter((c) => c === "cancel_pairing")).toHaveLength(1);
  });

  it("follows the phone: found, compare, confirm, done", async () => {
    const { bridge } = core();
    await show();
    await openDialog();
    await emit(bridge, "pairing:handshake_started", { peer_addr: "192.168.1.30:50000" });
    expect(dialog().getByText("Phone found")).toBeTruthy();
    await emit(bridge, "pairing:fingerprint_ready", { device_id: "new-1", display_name: null, fingerprint: FINGERPRINT });
    expect(dialog().getByText(`Check that your phone shows`, { exact: false }).textContent).toBe(
      `Check that your phone shows ${FINGERPRINT}`,
    );
    await click("Matches", dialog());
    expect(bridge.calls.find((c) => c.cmd === "confirm_pairing")?.args).toEqual({ deviceId: "new-1", initiatorMessageB64: "" });
    expect(dialog().getByText("Paired. The phone is ready to use.")).toBeTruthy();
    await click("Close", dialog());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.commands()).toContain("cancel_pairing");
  });

  it("counts a confirmation the phone made first as paired", async () => {
    const { bridge, state } = core();
    bridge.answer("confirm_pairing", reject({ kind: "pairing_expired" }));
    await show();
    await openDialog();
    await emit(bridge, "pairing:fingerprint_ready", { device_id: "new-1", display_name: null, fingerprint: FINGERPRINT });
    state.devices.push(device({ id: "new-1" }));
    await click("Matches", dialog());
    expect(dialog().getByText("Paired. The phone is ready to use.")).toBeTruthy();
  });

  it("says the code expired when the phone is not listed", async () => {
    const { bridge } = core();
    bridge.answer("confirm_pairing", reject({ kind: "pairing_expired" }));
    await show();
    await openDialog();
    await emit(bridge, "pairing:fingerprint_ready", { device_id: "new-1", display_name: null, fingerprint: FINGERPRINT });
    await click("Matches", dialog());
    expect(dialog().getByText("This code expired or was used; make a new one.")).toBeTruthy();
  });

  it("rejects a phone whose fingerprint doesn't match", async () => {
    const { bridge } = core();
    await show();
    await openDialog();
    await emit(bridge, "pairing:fingerprint_ready", { device_id: "new-1", display_name: null, fingerprint: FINGERPRINT });
    await click("Doesn't match", dialog());
    expect(bridge.calls.find((c) => c.cmd === "abort_pairing")?.args).toEqual({ deviceId: "new-1" });
    expect(dialog().getByText("The codes didn't match.")).toBeTruthy();
  });

  it.each([
    ["qr_already_consumed", "The phone couldn't be paired; make a new code."],
    ["peer_revoked", "This phone was removed; pair it again."],
    ["too_many_paired_devices", "Too many phones are paired; remove a phone first."],
    ["fingerprint_mismatch", "The codes didn't match."],
    ["cancelled", "Cancelled."],
    ["something_new", "The operation failed. (something_new)"],
  ])("says what pairing:failed %s means", async (reason, sentence) => {
    const { bridge } = core();
    await show();
    await openDialog();
    await emit(bridge, "pairing:failed", { reason });
    expect(dialog().getByText(sentence)).toBeTruthy();
    expect(dialog().getByRole("button", { name: "New code" })).toBeTruthy();
  });

  // The core reports a failure only for the phone it said was found: while the code is valid the dialog
  // waits for a phone again, says why until the next phone is found, and that phone can still pair.
  it("waits for a phone again, with the reason, when the phone found couldn't pair", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
    const { bridge } = core();
    await show();
    await openDialog();
    await emit(bridge, "pairing:handshake_started", { peer_addr: "127.1.0.1:40000" });
    expect(dialog().getByText("Phone found")).toBeTruthy();
    await emit(bridge, "pairing:failed", { reason: "handshake_failed" });
    expect(dialog().queryByText("Phone found")).toBeNull();
    expect(dialog().getByRole("img", { name: "Pairing QR code" })).toBeTruthy();
    expect(dialog().getByText("Code valid for 60 s")).toBeTruthy();
    expect(dialog().getByRole("status").textContent).toBe(FOUND_PHONE_FAILED);
    expect(dialog().queryByText("The phone couldn't be paired; make a new code.")).toBeNull();
    // The reason stays while the dialog waits.
    await act(async () => {
      vi.advanceTimersByTime(7_000);
      await flush();
    });
    expect(dialog().getByRole("status").textContent).toBe(FOUND_PHONE_FAILED);
    expect(dialog().getByText("Code valid for 53 s")).toBeTruthy();

    // The next phone found replaces it, and pairs.
    await emit(bridge, "pairing:handshake_started", { peer_addr: "127.1.0.2:40000" });
    expect(dialog().getByText("Phone found")).toBeTruthy();
    expect(dialog().queryByRole("status")).toBeNull();
    await emit(bridge, "pairing:fingerprint_ready", { device_id: "new-1", display_name: null, fingerprint: FINGERPRINT });
    await click("Matches", dialog());
    expect(dialog().getByText("Paired. The phone is ready to use.")).toBeTruthy();
  });

  it("says a failure once the code has expired", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const { bridge } = core();
    await show();
    await openDialog();
    await act(async () => {
      vi.advanceTimersByTime(61_000);
      await flush();
    });
    await emit(bridge, "pairing:failed", { reason: "handshake_failed" });
    expect(dialog().getByText("The phone couldn't be paired; make a new code.")).toBeTruthy();
    expect(dialog().queryByRole("img")).toBeNull();
  });

  // A second phone trying the used code, or a stray connection, after a phone paired: the comparison stays,
  // then "Paired".
  it("keeps the fingerprint comparison and the success through later failures", async () => {
    const { bridge, state } = core();
    await show();
    await openDialog();
    await emit(bridge, "pairing:fingerprint_ready", { device_id: "new-1", display_name: null, fingerprint: FINGERPRINT });
    state.devices.push(device({ id: "new-1" }));
    for (const reason of ["qr_already_consumed", "handshake_failed", "peer_revoked"])
      await emit(bridge, "pairing:failed", { reason });
    expect(dialog().getByText(`Check that your phone shows`, { exact: false }).textContent).toBe(
      `Check that your phone shows ${FINGERPRINT}`,
    );
    await click("Matches", dialog());
    await emit(bridge, "pairing:failed", { reason: "qr_already_consumed" });
    expect(dialog().getByText("Paired. The phone is ready to use.")).toBeTruthy();
  });

  // A stranger that knows only the desktop's key gets as far as a comparison; the core takes it back when
  // the stranger cannot prove the code, and offers the code again.
  it.each([
    [true, "handshake_failed"],
    [true, "qr_already_consumed"],
    [false, "handshake_failed"],
  ])("leaves the comparison of a phone the core took back (code valid: %s, %s)", async (valid, reason) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const { bridge } = core();
    await show();
    await openDialog();
    await emit(bridge, "pairing:fingerprint_ready", { device_id: "stranger", display_name: null, fingerprint: "00:11:22:33" });
    if (!valid)
      await act(async () => {
        vi.advanceTimersByTime(61_000);
        await flush();
      });
    await emit(bridge, "pairing:failed", { reason });
    expect(dialog().queryByText("Matches")).toBeNull();
    if (valid) {
      expect(dialog().getByRole("img", { name: "Pairing QR code" })).toBeTruthy();
      expect(dialog().getByRole("status").textContent).toBe(FOUND_PHONE_FAILED);
    } else {
      expect(dialog().getByText("The phone couldn't be paired; make a new code.")).toBeTruthy();
    }
  });

  it("leaves the comparison of a phone taken back when the failure follows in the same moment", async () => {
    const { bridge } = core();
    await show();
    await openDialog();
    await act(async () => {
      bridge.emit("pairing:fingerprint_ready", { device_id: "stranger", display_name: null, fingerprint: "00:11:22:33" });
      bridge.emit("pairing:failed", { reason: "handshake_failed" });
      await flush();
    });
    await act(async () => {
      await flush();
    });
    expect(dialog().queryByText("Matches")).toBeNull();
    expect(dialog().getByRole("img", { name: "Pairing QR code" })).toBeTruthy();
  });

  // Escape is Close in every state the dialog can be in, the expired code included: the dialog goes and the
  // core's pending code is given up, once.
  it.each<[string, (bridge: FakeBridge) => void, (bridge: FakeBridge) => Promise<void>, RegExp]>([
    ["making a code", (b) => b.answer("generate_pairing_qr", () => new Promise(() => undefined)), async () => undefined, /Making a code/],
    ["the code", () => undefined, async () => undefined, /Code valid for 60 s/],
    [
      "Code expired",
      () => undefined,
      async () => {
        await act(async () => {
          vi.advanceTimersByTime(60_000);
          await flush();
        });
      },
      /Code expired/,
    ],
    [
      "the comparison",
      () => undefined,
      (b) => emit(b, "pairing:fingerprint_ready", { device_id: "new-1", display_name: null, fingerprint: "EE:EE:EE:EE" }),
      /Check that your phone shows/,
    ],
    ["a failure", (b) => b.answer("generate_pairing_qr", reject({ kind: "io_error" })), async () => undefined, /Files couldn't be read/],
    ["Paired", () => undefined, (b) => emit(b, "pairing:done", { device_id: "new-1" }), /Paired\. The phone is ready/],
  ])("closes on Escape while it shows %s", async (_, answers, reach, shown) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const { bridge } = core();
    answers(bridge);
    await show();
    await openDialog();
    await reach(bridge);
    expect(dialog().getByText(shown)).toBeTruthy();
    await act(async () => {
      fireEvent.keyDown(document.body, { key: "Escape" });
      await flush();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.commands().filter((c) => c === "cancel_pairing")).toHaveLength(1);
    // Later keys reach nothing.
    await act(async () => {
      fireEvent.keyDown(document.body, { key: "Escape" });
      await flush();
    });
    expect(bridge.commands().filter((c) => c === "cancel_pairing")).toHaveLength(1);
  });

  it("says why no code could be made", async () => {
    const { bridge } = core();
    bridge.answer("generate_pairing_qr", reject({ kind: "io_error" }));
    await show();
    await openDialog();
    expect(dialog().getByText("Files couldn't be read or written; check the folder and its permissions.")).toBeTruthy();
  });

  it("shows only the newest code when an older one arrives late", async () => {
    const { bridge } = core();
    const codes = [deferred<unknown>(), deferred<unknown>()];
    const waiting = [...codes];
    bridge.answer("generate_pairing_qr", () => waiting.shift()!.promise);
    bridge.answer("confirm_pairing", reject({ kind: "pairing_expired" }));
    await show();
    await openDialog();
    await emit(bridge, "pairing:failed", { reason: "qr_already_consumed" });
    await click("New code", dialog());
    const now = Math.floor(Date.now() / 1000);
    await act(async () => {
      codes[1]!.resolve({ payload: PAYLOAD, expires_at_unix: now + 60, ttl_seconds: 60, fingerprint: "NE:WE:R0:00" });
      await flush();
      codes[0]!.resolve({ payload: PAYLOAD, expires_at_unix: now + 60, ttl_seconds: 60, fingerprint: "OL:DE:R0:00" });
      await flush();
    });
    expect(dialog().getByText("NE:WE:R0:00")).toBeTruthy();
    expect(dialog().queryByText("OL:DE:R0:00")).toBeNull();
  });
});

describe("the address line", () => {
  it.each<[string | null, string]>([
    [null, "Address: port 11436 on all addresses"],
    ["", "Address: port 11436 on all addresses"],
    [" 192.168.1.20 ", "Address: port 11436 on 192.168.1.20"],
  ])("bind %j: %s", (bind, line) => {
    expect(addressLine({ port: 11436, bind })).toBe(line);
  });

  it("reads the same whether or not a pairing code was out when the page opened", async () => {
    const lines: string[] = [];
    for (const codeOut of [false, true]) {
      resetEventStoreForTests();
      const { bridge } = core();
      if (codeOut) {
        startEventStore();
        bridge.emit("pairing:waiting", { payload: payloadFor({ lan_host: "10.0.0.2", port: 5 }), fingerprint: "F", expires_at_unix: 1, ttl_seconds: 60 });
      }
      const { unmount } = render(<PhonesPage />);
      await act(flush);
      lines.push(screen.getByText(/port \d+ on/).textContent ?? "");
      unmount();
    }
    expect(lines[1]).toBe(lines[0]);
  });
});
